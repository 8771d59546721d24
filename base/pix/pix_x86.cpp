// The wide kernels of x86-64, one target attribute per function so that the
// file builds for the baseline and each level runs only where the CPU has it
// (pix_kernels.cpp checks). Each kernel takes whole groups of pixels and
// hands the rest to the reference loop; no load or store leaves the bytes
// its arguments describe, so callers need no slack.
#include <immintrin.h>

#include "pix_impl.h"

namespace pix::impl {
namespace {

#define PIX_SSE2 __attribute__((target("sse2")))
#define PIX_SSSE3 __attribute__((target("ssse3")))
#define PIX_AVX2 __attribute__((target("avx2")))

PIX_SSE2 inline __m128i load16(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}
PIX_SSE2 inline void store16(void *p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}
PIX_AVX2 inline __m256i load32(const void *p) {
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}
PIX_AVX2 inline void store32(void *p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i *>(p), v);
}
// 16 bytes from lo in the low lane, 16 from hi in the high lane.
PIX_AVX2 inline __m256i load2x16(const uint8_t *lo, const uint8_t *hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(lo)), load16(hi), 1);
}

// ---- byte shuffle tables

// Splitting: byte i of channel c's plane takes byte 3i + c of the 48 bytes of
// sixteen pixels, found in register r of three, or zero when it lies in
// another register. [channel][register][byte]
struct Masks {
    alignas(16) int8_t m[3][3][16];
};
constexpr Masks make_split3() {
    Masks s{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 16; ++i) {
                const int at = i * 3 + c - 16 * r;
                s.m[c][r][i] = int8_t(at >= 0 && at < 16 ? at : -128);
            }
    return s;
}
constexpr Masks kSplit3 = make_split3();

// Interleaving: byte j of output register k (of three) takes the sample of
// channel c when it is that channel's, else zero. `wide`: 16-bit samples
// (eight pixels of six bytes), most significant byte first. [k][channel][byte]
constexpr Masks make_join3(bool wide) {
    Masks s{};
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 16; ++j) {
                const int o = 16 * k + j;
                int from = -128;
                if (!wide && o % 3 == c) from = o / 3;
                if (wide && o % 6 / 2 == c) from = 2 * (o / 6) + (o % 2 == 0 ? 1 : 0);
                s.m[k][c][j] = int8_t(from);
            }
    return s;
}
constexpr Masks kJoin3 = make_join3(false);
constexpr Masks kJoin3Wide = make_join3(true);

// Four pixels of four samples regrouped channel by channel: rrrr gggg bbbb aaaa.
struct Mask {
    alignas(16) int8_t m[16];
};
constexpr Mask make_group4() {
    Mask s{};
    for (int j = 0; j < 16; ++j) s.m[j] = int8_t((j % 4) * 4 + j / 4);
    return s;
}
constexpr Mask kGroup4 = make_group4();

// Two pixels of six bytes spread over two 8-byte lanes, the top two bytes zero.
constexpr Mask make_spread6() {
    Mask s{};
    for (int j = 0; j < 16; ++j) s.m[j] = int8_t(j % 8 < 6 ? j / 8 * 6 + j % 8 : -128);
    return s;
}
constexpr Mask kSpread6 = make_spread6();

PIX_SSSE3 inline __m128i mask(const int8_t *m) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
}
PIX_AVX2 inline __m256i mask2(const int8_t *m) {
    return _mm256_broadcastsi128_si256(mask(m));
}

// The OR of three shuffles: one output register from three inputs.
PIX_SSSE3 inline __m128i gather3(__m128i a, __m128i b, __m128i d, const int8_t (*m)[16]) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, mask(m[0])), _mm_shuffle_epi8(b, mask(m[1]))),
                        _mm_shuffle_epi8(d, mask(m[2])));
}
PIX_AVX2 inline __m256i gather3x2(__m256i a, __m256i b, __m256i d, const int8_t (*m)[16]) {
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a, mask2(m[0])), _mm256_shuffle_epi8(b, mask2(m[1]))),
        _mm256_shuffle_epi8(d, mask2(m[2])));
}

// ---- interleave

// Four pixels as r g b 0 in 32-bit lanes, squeezed to twelve bytes; the
// 16-byte store leaves four bytes behind that the next store overwrites.
PIX_SSE2 inline void store_four_rgb(uint8_t *dst, __m128i q) {
    const __m128i low3 = _mm_set1_epi64x(0x0000000000FFFFFFll);
    const __m128i next3 = _mm_set1_epi64x(0x0000FFFFFF000000ll);
    const __m128i v = _mm_or_si128(_mm_and_si128(q, low3), _mm_and_si128(_mm_srli_epi64(q, 8), next3));
    store16(dst,
            _mm_or_si128(_mm_move_epi64(v), _mm_slli_si128(_mm_unpackhi_epi64(v, _mm_setzero_si128()), 6)));
}

// Sixteen pixels a step: bytes of the rows paired, then the pairs paired.
template <int C>
PIX_SSE2 void interleave8_sse2(uint8_t *out, const uint8_t *const *rows, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    size_t x = 0;
    // three channels: the last store reaches four bytes past its group
    for (; x + 16 + (C == 3 ? 2 : 0) <= n; x += 16) {
        const __m128i r = load16(rows[0] + x), g = load16(rows[1] + x), b = load16(rows[2] + x);
        const __m128i m = C == 4 ? load16(rows[3] + x) : zero;
        const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
        const __m128i bm_lo = _mm_unpacklo_epi8(b, m), bm_hi = _mm_unpackhi_epi8(b, m);
        const __m128i q0 = _mm_unpacklo_epi16(rg_lo, bm_lo), q1 = _mm_unpackhi_epi16(rg_lo, bm_lo);
        const __m128i q2 = _mm_unpacklo_epi16(rg_hi, bm_hi), q3 = _mm_unpackhi_epi16(rg_hi, bm_hi);
        uint8_t *o = out + C * x;
        if constexpr (C == 4) {
            store16(o, q0);
            store16(o + 16, q1);
            store16(o + 32, q2);
            store16(o + 48, q3);
        } else {
            store_four_rgb(o, q0);
            store_four_rgb(o + 12, q1);
            store_four_rgb(o + 24, q2);
            store_four_rgb(o + 36, q3);
        }
    }
    interleave8_from<C>(out, rows, x, n);
}

// Sixteen pixels of three bytes, each output register shuffled from the rows.
PIX_SSSE3 void interleave8_3_ssse3(uint8_t *out, const uint8_t *const *rows, size_t n) {
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i r = load16(rows[0] + x), g = load16(rows[1] + x), b = load16(rows[2] + x);
        for (int k = 0; k < 3; ++k) store16(out + 3 * x + 16 * k, gather3(r, g, b, kJoin3.m[k]));
    }
    interleave8_from<3>(out, rows, x, n);
}

// Thirty-two pixels: each lane does sixteen, then the halves are put in order.
PIX_AVX2 void interleave8_3_avx2(uint8_t *out, const uint8_t *const *rows, size_t n) {
    size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i r = load32(rows[0] + x), g = load32(rows[1] + x), b = load32(rows[2] + x);
        __m256i k[3];
        for (int j = 0; j < 3; ++j) k[j] = gather3x2(r, g, b, kJoin3.m[j]);
        uint8_t *o = out + 3 * x;
        store32(o, _mm256_permute2x128_si256(k[0], k[1], 0x20));
        store32(o + 32, _mm256_permute2x128_si256(k[2], k[0], 0x30));
        store32(o + 64, _mm256_permute2x128_si256(k[1], k[2], 0x31));
    }
    interleave8_from<3>(out, rows, x, n);
}

PIX_AVX2 void interleave8_4_avx2(uint8_t *out, const uint8_t *const *rows, size_t n) {
    size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i r = load32(rows[0] + x), g = load32(rows[1] + x);
        const __m256i b = load32(rows[2] + x), m = load32(rows[3] + x);
        const __m256i rg_lo = _mm256_unpacklo_epi8(r, g), rg_hi = _mm256_unpackhi_epi8(r, g);
        const __m256i bm_lo = _mm256_unpacklo_epi8(b, m), bm_hi = _mm256_unpackhi_epi8(b, m);
        // lanes hold pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31
        const __m256i q0 = _mm256_unpacklo_epi16(rg_lo, bm_lo), q1 = _mm256_unpackhi_epi16(rg_lo, bm_lo);
        const __m256i q2 = _mm256_unpacklo_epi16(rg_hi, bm_hi), q3 = _mm256_unpackhi_epi16(rg_hi, bm_hi);
        uint8_t *o = out + 4 * x;
        store32(o, _mm256_permute2x128_si256(q0, q1, 0x20));
        store32(o + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
        store32(o + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
        store32(o + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
    }
    interleave8_from<4>(out, rows, x, n);
}

PIX_SSE2 inline __m128i swap_bytes16(__m128i v) {
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Two 64-bit lanes of six pixel bytes each stored as twelve bytes in a row;
// the 16-byte store leaves four bytes behind that the next store overwrites.
PIX_SSE2 inline void store_two_sixes(uint8_t *dst, __m128i v) {
    store16(dst,
            _mm_or_si128(_mm_move_epi64(v), _mm_slli_si128(_mm_unpackhi_epi64(v, _mm_setzero_si128()), 6)));
}

// Eight pixels a step, each sample turned most significant byte first.
template <int C>
PIX_SSE2 void interleave16be_sse2(uint8_t *out, const uint16_t *const *rows, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 8 + (C == 3 ? 1 : 0) <= n; x += 8) {
        const __m128i r = swap_bytes16(load16(rows[0] + x)), g = swap_bytes16(load16(rows[1] + x));
        const __m128i b = swap_bytes16(load16(rows[2] + x));
        const __m128i m = C == 4 ? swap_bytes16(load16(rows[3] + x)) : zero;
        const __m128i rg_lo = _mm_unpacklo_epi16(r, g), rg_hi = _mm_unpackhi_epi16(r, g);
        const __m128i bm_lo = _mm_unpacklo_epi16(b, m), bm_hi = _mm_unpackhi_epi16(b, m);
        // one pixel per 64-bit lane
        const __m128i p01 = _mm_unpacklo_epi32(rg_lo, bm_lo), p23 = _mm_unpackhi_epi32(rg_lo, bm_lo);
        const __m128i p45 = _mm_unpacklo_epi32(rg_hi, bm_hi), p67 = _mm_unpackhi_epi32(rg_hi, bm_hi);
        uint8_t *o = out + 2 * C * x;
        if constexpr (C == 4) {
            store16(o, p01);
            store16(o + 16, p23);
            store16(o + 32, p45);
            store16(o + 48, p67);
        } else {
            store_two_sixes(o, p01);
            store_two_sixes(o + 12, p23);
            store_two_sixes(o + 24, p45);
            store_two_sixes(o + 36, p67);
        }
    }
    interleave16be_from<C>(out, rows, x, n);
}

// Eight pixels of three 16-bit samples: the byte order turns in the shuffle.
PIX_SSSE3 void interleave16be_3_ssse3(uint8_t *out, const uint16_t *const *rows, size_t n) {
    size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i r = load16(rows[0] + x), g = load16(rows[1] + x), b = load16(rows[2] + x);
        uint8_t *o = out + 6 * x;
        for (int k = 0; k < 3; ++k) store16(o + 16 * k, gather3(r, g, b, kJoin3Wide.m[k]));
    }
    interleave16be_from<3>(out, rows, x, n);
}

// ---- split

// Sixteen pixels of two bytes: even bytes to row 0, odd bytes to row 1.
PIX_SSE2 void split8_2_sse2(const uint8_t *in, uint8_t *const *rows, size_t x, size_t n) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = load16(in + 2 * i), b = load16(in + 2 * i + 16);
        store16(rows[0] + x + i, _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
        store16(rows[1] + x + i, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
    split8_from<2>(in, rows, x, i, n);
}

PIX_SSSE3 void split8_3_ssse3(const uint8_t *in, uint8_t *const *rows, size_t x, size_t n) {
    uint8_t *r0 = rows[0] + x, *r1 = rows[1] + x, *r2 = rows[2] + x;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8_t *s = in + 3 * i;
        const __m128i a = load16(s), b = load16(s + 16), d = load16(s + 32);
        store16(r0 + i, gather3(a, b, d, kSplit3.m[0]));
        store16(r1 + i, gather3(a, b, d, kSplit3.m[1]));
        store16(r2 + i, gather3(a, b, d, kSplit3.m[2]));
    }
    split8_from<3>(in, rows, x, i, n);
}

// Sixteen pixels of four bytes: regroup each register, then transpose the
// 4 x 4 matrix of 32-bit groups.
PIX_SSSE3 void split8_4_ssse3(const uint8_t *in, uint8_t *const *rows, size_t x, size_t n) {
    const __m128i m = mask(kGroup4.m);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8_t *s = in + 4 * i;
        const __m128i q0 = _mm_shuffle_epi8(load16(s), m), q1 = _mm_shuffle_epi8(load16(s + 16), m);
        const __m128i q2 = _mm_shuffle_epi8(load16(s + 32), m), q3 = _mm_shuffle_epi8(load16(s + 48), m);
        const __m128i t0 = _mm_unpacklo_epi32(q0, q1), t1 = _mm_unpackhi_epi32(q0, q1);
        const __m128i t2 = _mm_unpacklo_epi32(q2, q3), t3 = _mm_unpackhi_epi32(q2, q3);
        store16(rows[0] + x + i, _mm_unpacklo_epi64(t0, t2));
        store16(rows[1] + x + i, _mm_unpackhi_epi64(t0, t2));
        store16(rows[2] + x + i, _mm_unpacklo_epi64(t1, t3));
        store16(rows[3] + x + i, _mm_unpackhi_epi64(t1, t3));
    }
    split8_from<4>(in, rows, x, i, n);
}

// The same with 32 pixels a step: the low lanes work on the first sixteen
// pixels, the high lanes on the next sixteen, so the two halves of a result
// are 32 consecutive bytes of a row.
PIX_AVX2 void split8_3_avx2(const uint8_t *in, uint8_t *const *rows, size_t x, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8_t *s = in + 3 * i;
        const __m256i a = load2x16(s, s + 48), b = load2x16(s + 16, s + 64), d = load2x16(s + 32, s + 80);
        store32(rows[0] + x + i, gather3x2(a, b, d, kSplit3.m[0]));
        store32(rows[1] + x + i, gather3x2(a, b, d, kSplit3.m[1]));
        store32(rows[2] + x + i, gather3x2(a, b, d, kSplit3.m[2]));
    }
    split8_3_ssse3(in + 3 * i, rows, x + i, n - i);
}

PIX_AVX2 void split8_4_avx2(const uint8_t *in, uint8_t *const *rows, size_t x, size_t n) {
    const __m256i m = mask2(kGroup4.m);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8_t *s = in + 4 * i;
        const __m256i q0 = _mm256_shuffle_epi8(load2x16(s, s + 64), m);
        const __m256i q1 = _mm256_shuffle_epi8(load2x16(s + 16, s + 80), m);
        const __m256i q2 = _mm256_shuffle_epi8(load2x16(s + 32, s + 96), m);
        const __m256i q3 = _mm256_shuffle_epi8(load2x16(s + 48, s + 112), m);
        const __m256i t0 = _mm256_unpacklo_epi32(q0, q1), t1 = _mm256_unpackhi_epi32(q0, q1);
        const __m256i t2 = _mm256_unpacklo_epi32(q2, q3), t3 = _mm256_unpackhi_epi32(q2, q3);
        store32(rows[0] + x + i, _mm256_unpacklo_epi64(t0, t2));
        store32(rows[1] + x + i, _mm256_unpackhi_epi64(t0, t2));
        store32(rows[2] + x + i, _mm256_unpacklo_epi64(t1, t3));
        store32(rows[3] + x + i, _mm256_unpackhi_epi64(t1, t3));
    }
    split8_4_ssse3(in + 4 * i, rows, x + i, n - i);
}

// ---- neighbour equality
//
// Groups of `group` pixels whose bits land in one word: the group divides
// 64 and every group starts at a multiple of it. A group at p compares the
// bytes from p * pixel_bytes with those one pixel on, so it needs pixel
// p + group to exist and its `loaded` bytes from (p + 1) * pixel_bytes to
// lie in the line.

inline bool group_fits(size_t p, size_t n, size_t pixel_bytes, size_t group, size_t loaded) {
    return p + group < n && (p + 1) * pixel_bytes + loaded <= n * pixel_bytes;
}
inline void put_group(uint64_t *bits, size_t p, uint64_t group) {
    bits[p / 64] |= group << (p % 64);
}

PIX_SSE2 void equal_bits4_sse2(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    size_t p = 0;
    for (; group_fits(p, n, 4, 16, 64); p += 16) {
        const uint8_t *a = line + 4 * p;
        uint64_t g = 0;
        for (int j = 0; j < 4; ++j) {
            const __m128i e = _mm_cmpeq_epi32(load16(a + 16 * j), load16(a + 16 * j + 4));
            g |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(e))) << (4 * j);
        }
        put_group(bits, p, g);
    }
    equal_bits_from<4>(line, n, bits, p);
}

PIX_SSE2 void equal_bits8_sse2(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    size_t p = 0;
    for (; group_fits(p, n, 8, 8, 64); p += 8) {
        const uint8_t *a = line + 8 * p;
        uint64_t g = 0;
        for (int j = 0; j < 4; ++j) {
            const __m128i e = _mm_cmpeq_epi32(load16(a + 16 * j), load16(a + 16 * j + 8));
            // both halves of a pixel equal
            const __m128i both = _mm_and_si128(e, _mm_shuffle_epi32(e, 0xB1));
            g |= uint64_t(_mm_movemask_pd(_mm_castsi128_pd(both))) << (2 * j);
        }
        put_group(bits, p, g);
    }
    equal_bits_from<8>(line, n, bits, p);
}

// Sixteen pixels of three bytes: the differences split into three planes
// like pixels are, and a pixel is equal where all three are zero.
PIX_SSSE3 void equal_bits3_ssse3(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    size_t p = 0;
    for (; group_fits(p, n, 3, 16, 48); p += 16) {
        const uint8_t *a = line + 3 * p;
        const __m128i z0 = _mm_xor_si128(load16(a), load16(a + 3));
        const __m128i z1 = _mm_xor_si128(load16(a + 16), load16(a + 19));
        const __m128i z2 = _mm_xor_si128(load16(a + 32), load16(a + 35));
        const __m128i any =
            _mm_or_si128(_mm_or_si128(gather3(z0, z1, z2, kSplit3.m[0]), gather3(z0, z1, z2, kSplit3.m[1])),
                         gather3(z0, z1, z2, kSplit3.m[2]));
        put_group(bits, p, uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())))));
    }
    equal_bits_from<3>(line, n, bits, p);
}

// Four pixels of six bytes, each widened to eight with zeros.
PIX_SSSE3 void equal_bits6_ssse3(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    const __m128i spread = mask(kSpread6.m);
    size_t p = 0;
    for (; group_fits(p, n, 6, 4, 28); p += 4) {
        const uint8_t *a = line + 6 * p;
        uint64_t g = 0;
        for (int j = 0; j < 2; ++j) {
            const __m128i z = _mm_xor_si128(load16(a + 12 * j), load16(a + 12 * j + 6));
            const __m128i e = _mm_cmpeq_epi32(_mm_shuffle_epi8(z, spread), _mm_setzero_si128());
            const __m128i both = _mm_and_si128(e, _mm_shuffle_epi32(e, 0xB1));
            g |= uint64_t(_mm_movemask_pd(_mm_castsi128_pd(both))) << (2 * j);
        }
        put_group(bits, p, g);
    }
    equal_bits_from<6>(line, n, bits, p);
}

PIX_AVX2 void equal_bits3_avx2(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    size_t p = 0;
    for (; group_fits(p, n, 3, 32, 96); p += 32) {
        const uint8_t *a = line + 3 * p, *b = a + 3;
        const __m256i z0 = _mm256_xor_si256(load2x16(a, a + 48), load2x16(b, b + 48));
        const __m256i z1 = _mm256_xor_si256(load2x16(a + 16, a + 64), load2x16(b + 16, b + 64));
        const __m256i z2 = _mm256_xor_si256(load2x16(a + 32, a + 80), load2x16(b + 32, b + 80));
        const __m256i any = _mm256_or_si256(
            _mm256_or_si256(gather3x2(z0, z1, z2, kSplit3.m[0]), gather3x2(z0, z1, z2, kSplit3.m[1])),
            gather3x2(z0, z1, z2, kSplit3.m[2]));
        const __m256i e = _mm256_cmpeq_epi8(any, _mm256_setzero_si256());
        put_group(bits, p, uint64_t(uint32_t(_mm256_movemask_epi8(e))));
    }
    equal_bits_from<3>(line, n, bits, p);
}

PIX_AVX2 void equal_bits4_avx2(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    size_t p = 0;
    for (; group_fits(p, n, 4, 32, 128); p += 32) {
        const uint8_t *a = line + 4 * p;
        uint64_t g = 0;
        for (int j = 0; j < 4; ++j) {
            const __m256i e = _mm256_cmpeq_epi32(load32(a + 32 * j), load32(a + 32 * j + 4));
            g |= uint64_t(uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(e)))) << (8 * j);
        }
        put_group(bits, p, g);
    }
    equal_bits_from<4>(line, n, bits, p);
}

PIX_AVX2 void equal_bits6_avx2(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    const __m256i spread = mask2(kSpread6.m);
    size_t p = 0;
    for (; group_fits(p, n, 6, 8, 52); p += 8) {
        const uint8_t *a = line + 6 * p;
        uint64_t g = 0;
        for (int j = 0; j < 2; ++j) {
            const uint8_t *s = a + 24 * j;
            const __m256i z = _mm256_xor_si256(load2x16(s, s + 12), load2x16(s + 6, s + 18));
            const __m256i e = _mm256_cmpeq_epi64(_mm256_shuffle_epi8(z, spread), _mm256_setzero_si256());
            g |= uint64_t(uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(e)))) << (4 * j);
        }
        put_group(bits, p, g);
    }
    equal_bits_from<6>(line, n, bits, p);
}

PIX_AVX2 void equal_bits8_avx2(const uint8_t *line, size_t n, uint64_t *bits) {
    memset(bits, 0, equal_words(n) * sizeof(uint64_t));
    size_t p = 0;
    for (; group_fits(p, n, 8, 16, 128); p += 16) {
        const uint8_t *a = line + 8 * p;
        uint64_t g = 0;
        for (int j = 0; j < 4; ++j) {
            const __m256i e = _mm256_cmpeq_epi64(load32(a + 32 * j), load32(a + 32 * j + 8));
            g |= uint64_t(uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(e)))) << (4 * j);
        }
        put_group(bits, p, g);
    }
    equal_bits_from<8>(line, n, bits, p);
}

}  // namespace

const Kernels kSse2 = {
    Level::kSse2,
    {interleave8_sse2<3>, interleave8_sse2<4>},
    {interleave16be_sse2<3>, interleave16be_sse2<4>},
    {split8_2_sse2, split8_ref<3>, split8_ref<4>},
    {equal_bits_ref<3>, equal_bits4_sse2, equal_bits_ref<6>, equal_bits8_sse2},
};

const Kernels kSsse3 = {
    Level::kSsse3,
    {interleave8_3_ssse3, interleave8_sse2<4>},
    {interleave16be_3_ssse3, interleave16be_sse2<4>},
    {split8_2_sse2, split8_3_ssse3, split8_4_ssse3},
    {equal_bits3_ssse3, equal_bits4_sse2, equal_bits6_ssse3, equal_bits8_sse2},
};

const Kernels kAvx2 = {
    Level::kAvx2,
    {interleave8_3_avx2, interleave8_4_avx2},
    {interleave16be_3_ssse3, interleave16be_sse2<4>},
    {split8_2_sse2, split8_3_avx2, split8_4_avx2},
    {equal_bits3_avx2, equal_bits4_avx2, equal_bits6_avx2, equal_bits8_avx2},
};

}  // namespace pix::impl
