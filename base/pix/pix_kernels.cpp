// Which table a process uses: the highest level both built and run by this
// CPU, decided once.
#include "pix_impl.h"

namespace pix {

namespace {

bool cpu_has(Level level) {
#if defined(KX_PIX_X86)
    __builtin_cpu_init();
    switch (level) {
        case Level::kScalar:
            return true;
        case Level::kSse2:
            return __builtin_cpu_supports("sse2");
        case Level::kSsse3:
            return __builtin_cpu_supports("ssse3");
        case Level::kAvx2:
            return __builtin_cpu_supports("avx2");
    }
    return false;
#else
    return level == Level::kScalar;
#endif
}

const Kernels *built(Level level) {
    switch (level) {
        case Level::kScalar:
            return &impl::kScalar;
#if defined(KX_PIX_X86)
        case Level::kSse2:
            return &impl::kSse2;
        case Level::kSsse3:
            return &impl::kSsse3;
        case Level::kAvx2:
            return &impl::kAvx2;
#endif
        default:
            return nullptr;
    }
}

}  // namespace

const Kernels *kernels_at(Level level) {
    const Kernels *k = built(level);
    return k && cpu_has(level) ? k : nullptr;
}

const Kernels &kernels() {
    static const Kernels *const best = [] {
        for (int l = kLevels - 1; l > 0; --l)
            if (const Kernels *k = kernels_at(Level(l))) return k;
        return &impl::kScalar;
    }();
    return *best;
}

const char *level_name(Level level) {
    switch (level) {
        case Level::kScalar:
            return "scalar";
        case Level::kSse2:
            return "sse2";
        case Level::kSsse3:
            return "ssse3";
        case Level::kAvx2:
            return "avx2";
    }
    return "?";
}

}  // namespace pix
