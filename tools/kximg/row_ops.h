// The loops that move one row of samples between layouts: interleaved
// pixels and channel rows, bytes and 16-bit samples, RGBA and RGB. Rows of
// bytes between pixels and channels take the shared pixel kernels; the rest
// are plain loops over non-aliasing rows so that the compiler vectorizes
// them. They sit on the path of every row of every conversion.
#ifndef KXIMG_ROW_OPS_H
#define KXIMG_ROW_OPS_H

#include <cstddef>
#include <cstdint>

#include "pix_kernels.h"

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

// Channel rows and pixels of any sample type, one pixel a step. The rows
// are parameters of their own so that the compiler knows they are apart.
template <int Ch, typename In, typename Out>
inline void merge(const In *__restrict r, const In *__restrict g, const In *__restrict b,
                  const In *__restrict a, Out *__restrict out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        out[Ch * x] = Out(r[x]);
        out[Ch * x + 1] = Out(g[x]);
        out[Ch * x + 2] = Out(b[x]);
        if constexpr (Ch == 4) out[Ch * x + 3] = Out(a[x]);
    }
}

template <int Ch, typename In, typename Out>
inline void split(const In *__restrict in, Out *__restrict r, Out *__restrict g, Out *__restrict b,
                  Out *__restrict a, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        r[x] = Out(in[Ch * x]);
        g[x] = Out(in[Ch * x + 1]);
        b[x] = Out(in[Ch * x + 2]);
        if constexpr (Ch == 4) a[x] = Out(in[Ch * x + 3]);
    }
}

}  // namespace detail

/// Ch channel rows (Ch 3 or 4) to width interleaved pixels; rows of bytes
/// go through the pixel kernels.
template <int Ch, typename In, typename Out>
inline void interleave(const In *const *planes, Out *out, size_t width) {
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1) {
        pix::interleave8(pix::kernels(), Ch, out, planes, width);
    } else {
        const In *a = Ch == 4 ? planes[3] : nullptr;
        detail::merge<Ch>(planes[0], planes[1], planes[2], a, out, width);
    }
}

/// width interleaved pixels of Ch channels to Ch channel rows.
template <int Ch, typename In, typename Out>
inline void deinterleave(const In *in, Out *const *planes, size_t width) {
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1) {
        pix::split8(pix::kernels(), Ch, in, planes, 0, width);
    } else {
        Out *a = Ch == 4 ? planes[3] : nullptr;
        detail::split<Ch>(in, planes[0], planes[1], planes[2], a, width);
    }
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
