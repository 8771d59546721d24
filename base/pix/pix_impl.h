// Between the kernel files: the reference loops (also the tails of the wide
// kernels), the reference table and the x86 tables that pix_kernels.cpp
// picks from.
#ifndef PIX_IMPL_H
#define PIX_IMPL_H

#include <cstring>

#include "pix_kernels.h"

namespace pix::impl {

// Pixels [from, n) of each layout, one pixel a step.
template <int C>
void interleave8_from(uint8_t *out, const uint8_t *const *rows, size_t from, size_t n) {
    for (size_t x = from; x < n; ++x)
        for (int c = 0; c < C; ++c) out[x * C + size_t(c)] = rows[c][x];
}

template <int C>
void interleave16be_from(uint8_t *out, const uint16_t *const *rows, size_t from, size_t n) {
    for (size_t x = from; x < n; ++x)
        for (int c = 0; c < C; ++c) {
            const uint16_t v = rows[c][x];
            out[2 * (x * C + size_t(c))] = uint8_t(v >> 8);
            out[2 * (x * C + size_t(c)) + 1] = uint8_t(v);
        }
}

template <int C>
void split8_from(const uint8_t *in, uint8_t *const *rows, size_t x, size_t from, size_t n) {
    for (size_t i = from; i < n; ++i)
        for (int c = 0; c < C; ++c) rows[c][x + i] = in[i * C + size_t(c)];
}

// Sets the neighbour bits of pixels [from, n - 1); the others are left alone.
template <size_t B>
void equal_bits_from(const uint8_t *line, size_t n, uint64_t *bits, size_t from) {
    for (size_t p = from; p + 1 < n; ++p)
        if (memcmp(line + p * B, line + (p + 1) * B, B) == 0) bits[p / 64] |= uint64_t(1) << (p % 64);
}

// The reference kernels themselves, for the tables of every level.
template <int C>
void interleave8_ref(uint8_t *out, const uint8_t *const *rows, size_t n) {
    interleave8_from<C>(out, rows, 0, n);
}
template <int C>
void interleave16be_ref(uint8_t *out, const uint16_t *const *rows, size_t n) {
    interleave16be_from<C>(out, rows, 0, n);
}
template <int C>
void split8_ref(const uint8_t *in, uint8_t *const *rows, size_t x, size_t n) {
    split8_from<C>(in, rows, x, 0, n);
}
template <size_t B>
void equal_bits_ref(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    equal_bits_from<B>(line, n, bits, 0);
}

extern const Kernels kScalar;
#if defined(KX_PIX_X86)
// Each starts from the table below it and replaces what it does better.
extern const Kernels kSse2;
extern const Kernels kSsse3;
extern const Kernels kAvx2;
#endif

}  // namespace pix::impl

#endif
