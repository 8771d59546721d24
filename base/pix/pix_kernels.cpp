// Which table a process uses: the highest level both built and run by this
// CPU, decided once.
#include "pix_impl.h"

#if defined(KX_PIX_X86)
#include <cpuid.h>
#endif

namespace pix {

namespace {

#if defined(KX_PIX_X86)
// What the levels need, asked of the CPU once: three cpuid leaves and the
// register state the system saves. The compiler's own feature test reads
// every leaf it knows at load time, and under a hypervisor each cpuid is a
// trap of some microseconds, which a short conversion feels.
struct Features {
    bool sse2 = false, ssse3 = false, avx2 = false;
};

Features probe() {
    Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid would ask for the highest leaf again before every leaf
    __cpuid(0, a, b, c, d);
    const unsigned max_leaf = a;
    if (max_leaf < 1) return f;
    __cpuid(1, a, b, c, d);
    f.sse2 = (d & bit_SSE2) != 0;
    f.ssse3 = (c & bit_SSSE3) != 0;
    // AVX registers are usable only when the system saves them (XCR0 bits 1 and 2)
    const bool osxsave = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0;
    unsigned xcr0 = 0;
    if (osxsave) {
        unsigned hi = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
    }
    if (osxsave && (xcr0 & 6) == 6 && max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (b & bit_AVX2) != 0;
    }
    return f;
}
#endif

bool cpu_has(Level level) {
#if defined(KX_PIX_X86)
    static const Features f = probe();
    switch (level) {
        case Level::kScalar:
            return true;
        case Level::kSse2:
            return f.sse2;
        case Level::kSsse3:
            return f.ssse3;
        case Level::kAvx2:
            return f.avx2;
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
