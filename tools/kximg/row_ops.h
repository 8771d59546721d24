// The loops that move one row of samples between layouts: interleaved
// pixels and channel rows, bytes and 16-bit samples, RGBA and RGB. Each is a
// plain loop over non-aliasing rows so that the compiler vectorizes it; they
// sit on the path of every row of every conversion.
#ifndef KXIMG_ROW_OPS_H
#define KXIMG_ROW_OPS_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kximg::rows {

/// The largest of n samples (0 for none).
template <typename T>
inline unsigned largest(const T *__restrict in, size_t n) {
    T m = 0;
    for (size_t i = 0; i < n; ++i) m = in[i] > m ? in[i] : m;
    return m;
}

/// The index of the first of n samples above maxval, or -1. The scan for
/// the maximum runs first so that a clean row costs one vector pass.
template <typename T>
inline long first_above(const T *in, size_t n, unsigned maxval) {
    if (largest(in, n) <= maxval) return -1;
    for (size_t i = 0; i < n; ++i)
        if (in[i] > maxval) return long(i);
    return -1;
}

/// Bytes to 16-bit samples, value for value.
inline void widen(const uint8_t *__restrict in, uint16_t *__restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
}

/// 16-bit samples of at most 255 to bytes.
inline void narrow(const uint16_t *__restrict in, uint8_t *__restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i]);
}

/// Big-endian 16-bit stored samples (PNM, PNG) to 16-bit samples.
inline void from_be16(const uint8_t *__restrict in, uint16_t *__restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(in[2 * i] << 8 | in[2 * i + 1]);
}

/// 16-bit samples to big-endian stored samples.
inline void to_be16(const uint16_t *__restrict in, uint8_t *__restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = uint8_t(in[i] >> 8);
        out[2 * i + 1] = uint8_t(in[i]);
    }
}

namespace detail {

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}

// Channel rows and pixels of any sample type, one pixel a step. The rows
// are parameters of their own so that the compiler knows they are apart.
template <int Ch, typename In, typename Out>
inline void merge(const In *__restrict r, const In *__restrict g, const In *__restrict b,
                  const In *__restrict a, Out *__restrict out, size_t from, size_t width) {
    for (size_t x = from; x < width; ++x) {
        out[Ch * x] = Out(r[x]);
        out[Ch * x + 1] = Out(g[x]);
        out[Ch * x + 2] = Out(b[x]);
        if constexpr (Ch == 4) out[Ch * x + 3] = Out(a[x]);
    }
}

template <int Ch, typename In, typename Out>
inline void split(const In *__restrict in, Out *__restrict r, Out *__restrict g, Out *__restrict b,
                  Out *__restrict a, size_t from, size_t width) {
    for (size_t x = from; x < width; ++x) {
        r[x] = Out(in[Ch * x]);
        g[x] = Out(in[Ch * x + 1]);
        b[x] = Out(in[Ch * x + 2]);
        if constexpr (Ch == 4) a[x] = Out(in[Ch * x + 3]);
    }
}

// Bytes four pixels a step in 32-bit words: a 4x4 (RGBA) or 4x3 (RGB)
// transpose of bytes by shifts and masks, the same code on every compiler
// and without the byte shuffles that baseline x86-64 lacks. Little-endian
// words: byte 0 is the lowest.
template <int Ch>
inline size_t merge8_words(const uint8_t *__restrict r, const uint8_t *__restrict g,
                           const uint8_t *__restrict b, const uint8_t *__restrict a, uint8_t *__restrict out,
                           size_t width) {
    size_t x = 0;
    for (; x + 4 <= width; x += 4, out += 4 * Ch) {
        const uint32_t R = load32(r + x), G = load32(g + x), B = load32(b + x);
        if constexpr (Ch == 4) {
            const uint32_t A = load32(a + x);
            const uint32_t rb01 = (R & 0xffff) | B << 16, rb23 = R >> 16 | (B & 0xffff0000);
            const uint32_t ga01 = (G & 0xffff) | A << 16, ga23 = G >> 16 | (A & 0xffff0000);
            store32(out, (rb01 & 0x00ff00ff) | (ga01 & 0x00ff00ff) << 8);
            store32(out + 4, (rb01 >> 8 & 0x00ff00ff) | (ga01 & 0xff00ff00));
            store32(out + 8, (rb23 & 0x00ff00ff) | (ga23 & 0x00ff00ff) << 8);
            store32(out + 12, (rb23 >> 8 & 0x00ff00ff) | (ga23 & 0xff00ff00));
        } else {
            // R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3
            store32(out, (R & 0xff) | (G & 0xff) << 8 | (B & 0xff) << 16 | (R & 0xff00) << 16);
            store32(out + 4, (G >> 8 & 0xff) | (B & 0xff00) | (R & 0xff0000) | (G & 0xff0000) << 8);
            store32(out + 8, (B >> 16 & 0xff) | (R >> 16 & 0xff00) | (G >> 8 & 0xff0000) | (B & 0xff000000));
        }
    }
    return x;
}

template <int Ch>
inline size_t split8_words(const uint8_t *__restrict in, uint8_t *__restrict r, uint8_t *__restrict g,
                           uint8_t *__restrict b, uint8_t *__restrict a, size_t width) {
    size_t x = 0;
    for (; x + 4 <= width; x += 4, in += 4 * Ch) {
        const uint32_t p0 = load32(in), p1 = load32(in + 4), p2 = load32(in + 8);
        if constexpr (Ch == 4) {
            const uint32_t p3 = load32(in + 12);
            const uint32_t rb01 = (p0 & 0x00ff00ff) | (p1 & 0x00ff00ff) << 8;  // R0 R1 B0 B1
            const uint32_t ga01 = (p0 >> 8 & 0x00ff00ff) | (p1 & 0xff00ff00);  // G0 G1 A0 A1
            const uint32_t rb23 = (p2 & 0x00ff00ff) | (p3 & 0x00ff00ff) << 8;
            const uint32_t ga23 = (p2 >> 8 & 0x00ff00ff) | (p3 & 0xff00ff00);
            store32(r + x, (rb01 & 0xffff) | rb23 << 16);
            store32(b + x, rb01 >> 16 | (rb23 & 0xffff0000));
            store32(g + x, (ga01 & 0xffff) | ga23 << 16);
            store32(a + x, ga01 >> 16 | (ga23 & 0xffff0000));
        } else {
            store32(r + x, (p0 & 0xff) | (p0 >> 16 & 0xff00) | (p1 & 0xff0000) | (p2 << 16 & 0xff000000));
            store32(g + x,
                    (p0 >> 8 & 0xff) | (p1 << 8 & 0xff00) | (p1 >> 8 & 0xff0000) | (p2 << 8 & 0xff000000));
            store32(b + x, (p0 >> 16 & 0xff) | (p1 & 0xff00) | (p2 << 16 & 0xff0000) | (p2 & 0xff000000));
        }
    }
    return x;
}

}  // namespace detail

/// Ch channel rows (Ch 3 or 4) to width interleaved pixels.
template <int Ch, typename In, typename Out>
inline void interleave(const In *const *planes, Out *out, size_t width) {
    const In *a = Ch == 4 ? planes[3] : nullptr;
    size_t done = 0;
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1 && std::endian::native == std::endian::little)
        done = detail::merge8_words<Ch>(planes[0], planes[1], planes[2], a, out, width);
    detail::merge<Ch>(planes[0], planes[1], planes[2], a, out, done, width);
}

/// width interleaved pixels of Ch channels to Ch channel rows.
template <int Ch, typename In, typename Out>
inline void deinterleave(const In *in, Out *const *planes, size_t width) {
    Out *a = Ch == 4 ? planes[3] : nullptr;
    size_t done = 0;
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1 && std::endian::native == std::endian::little)
        done = detail::split8_words<Ch>(in, planes[0], planes[1], planes[2], a, width);
    detail::split<Ch>(in, planes[0], planes[1], planes[2], a, done, width);
}

/// RGBA pixels to RGB in place: every pixel moves down, never over one not
/// yet read, so the loop runs front to back.
template <typename T>
inline void drop_alpha_in_place(T *p, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        p[3 * x] = p[4 * x];
        p[3 * x + 1] = p[4 * x + 1];
        p[3 * x + 2] = p[4 * x + 2];
    }
}

/// RGBA pixels to RGB in another row.
template <typename T>
inline void drop_alpha(const T *__restrict in, T *__restrict out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        out[3 * x] = in[4 * x];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x + 2];
    }
}

}  // namespace kximg::rows

#endif
