// Scanline encoders of the writer: interleave the host's channel rows into
// the line buffer, cut the line into dump and run packets and write them,
// keeping every packet that fits into a block inside one block. Where the
// machine has SSE2 (every x86-64) the interleaving takes sixteen pixels a
// step and the packet edges are found 64 bytes of the line at a time; the
// plain loops do the same work elsewhere and for the last pixels of a line.
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pxr.h"

namespace {

using pxr::kBlockSize;

constexpr uint8_t kZeroBlock[kBlockSize] = {};

// The stream and its position, tracked here so that the block rule needs no
// position query per packet.
struct Sink {
    FILE *f;
    int64_t pos;
};

// Zero bytes up to the next boundary when a packet of s bytes and one spare
// byte do not fit into the rest of the block.
bool pad_for(Sink &out, int64_t s) {
    const int64_t r = out.pos % kBlockSize;
    if (r + s + 1 <= kBlockSize) return true;
    const size_t n = size_t(kBlockSize - r);
    if (fwrite_unlocked(kZeroBlock, 1, n, out.f) != n) return false;
    out.pos += int64_t(n);
    return true;
}

// One packet: the head (and a run's repeat byte) through the stream buffer,
// then the pixels with one block write straight from the line buffer.
bool put_packet(Sink &out, const uint8_t *pixels, int npix, size_t pixel_bytes, uint8_t first, uint8_t second,
                int repeat) {
    const size_t body = (repeat >= 0 ? 1 : size_t(npix)) * pixel_bytes;
    const int64_t s = 2 + (repeat >= 0 ? 1 : 0) + int64_t(body);
    if (!pad_for(out, s)) return false;
    putc_unlocked(first, out.f);
    putc_unlocked(second, out.f);
    if (repeat >= 0) putc_unlocked(repeat, out.f);
    if (fwrite_unlocked(pixels, 1, body, out.f) != body) return false;
    out.pos += s;
    return true;
}

// Neighbour comparison: pixel a against the pixel right after it, with one
// masked wide load. The pixel is 3 or 4 samples of 1 or 2 bytes; the line
// buffer has kPxrLineSlack spare bytes so that the load may run past the last pixel.
template <size_t PB>
struct Neighbour {
    static_assert(PB == 3 || PB == 4 || PB == 6 || PB == 8);
    static bool equal(const uint8_t *a) {
        if constexpr (PB == 3 || PB == 4) {
            uint32_t x, y;
            memcpy(&x, a, 4);
            memcpy(&y, a + PB, 4);
            return ((x ^ y) & (PB == 3 ? 0x00FFFFFFu : 0xFFFFFFFFu)) == 0;
        } else {
            uint64_t x, y;
            memcpy(&x, a, 8);
            memcpy(&y, a + PB, 8);
            return ((x ^ y) & (PB == 6 ? 0x0000FFFFFFFFFFFFull : ~0ull)) == 0;
        }
    }
};

#if defined(__SSE2__)
// 64 bytes of the line against the 64 bytes one pixel further on. Bit j * PB
// of the result is set when pixel j equals pixel j + 1, for the kSpan pixels
// that lie wholly inside the 64 bytes; every other bit is clear.
template <size_t PB>
struct Matches {
    static constexpr size_t kBytes = 64;
    static constexpr int kSpan = int(kBytes / PB);
    static constexpr uint64_t starts() {
        uint64_t m = 0;
        for (int j = 0; j < kSpan; ++j) m |= uint64_t(1) << (size_t(j) * PB);
        return m;
    }
    static uint64_t at(const uint8_t *a) {
        auto same16 = [a](size_t off) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + off));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + off + PB));
            return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))) << off;
        };
        // bit i: byte i equals byte i + PB
        const uint64_t bytes = same16(0) | same16(16) | same16(32) | same16(48);
        // bit i: bytes i .. i + PB - 1 all equal their counterparts, from
        // runs of doubling length
        const uint64_t two = bytes & bytes >> 1;
        const uint64_t four = two & two >> 2;
        uint64_t all;
        if constexpr (PB == 3)
            all = two & bytes >> 2;
        else if constexpr (PB == 4)
            all = four;
        else if constexpr (PB == 6)
            all = four & two >> 4;
        else
            all = four & four >> 4;
        return all & starts();
    }
};
#endif

// The first pixel p from `from` on, below `to`, for which "pixel p equals
// pixel p + 1" is `equal`; `to` when there is none. Pixel `to` must lie in
// the line. Runs end at the first false, dumps at the first true.
template <size_t PB>
int find_edge(const uint8_t *line, size_t line_bytes, int from, int to, bool equal) {
    int p = from;
#if defined(__SSE2__)
    using M = Matches<PB>;
    // the wide loads stay inside the line: no slack byte is looked at
    const int wide_end = line_bytes >= M::kBytes + PB ? int((line_bytes - M::kBytes - PB) / PB) + 1 : 0;
    const int wide_to = to < wide_end ? to : wide_end;
    const uint64_t flip = equal ? 0 : M::starts();
    for (; p < wide_to; p += M::kSpan) {
        const uint64_t m = M::at(line + size_t(p) * PB) ^ flip;
        if (m) {
            p += int(unsigned(__builtin_ctzll(m)) / PB);
            return p < to ? p : to;
        }
    }
    if (p >= to) return to;
#else
    (void)line_bytes;
#endif
    for (; p < to; ++p)
        if (Neighbour<PB>::equal(line + size_t(p) * PB) == equal) return p;
    return to;
}

// Cuts one interleaved line of width pixels of PB bytes into packets.
template <size_t PB>
bool cut_line(Sink &out, const uint8_t *line, int width) {
    constexpr size_t pb = PB;
    const size_t line_bytes = size_t(width) * pb;
    const int last = width - 1;
    int b = 0;
    while (b < width) {
        const uint8_t *at = line + size_t(b) * pb;
        if (b == last)
            return put_packet(out, at, 1, pb, pxr::head_first(1), pxr::head_second(pxr::kDump, 1), -1);
        if (Neighbour<PB>::equal(at)) {
            // pixels b .. e, all equal, at most 256 and not past the line: e is
            // the first pixel that differs from the next one, or the limit
            const int limit = last - b < pxr::kMaxRepeat ? last : b + pxr::kMaxRepeat;
            const int n = find_edge<PB>(line, line_bytes, b + 1, limit, false) - b + 1;
            if (!put_packet(out, at, n, pb, pxr::head_first(1), pxr::head_second(pxr::kRun, 1), n - 1))
                return false;
            b += n;
            continue;
        }
        // a dump stops in front of a pixel that starts a run, and never takes
        // the last pixel, which goes on its own
        const int stop = last - b < pxr::kMaxPacketCount ? last : b + pxr::kMaxPacketCount;
        const int n = find_edge<PB>(line, line_bytes, b + 1, stop, true) - b;
        if (!put_packet(out, at, n, pb, pxr::head_first(n), pxr::head_second(pxr::kDump, n), -1))
            return false;
        b += n;
    }
    return true;
}

// pb: 3 or 4 samples of 1 or 2 bytes, all the writer open makes
bool cut_any(Sink &out, const uint8_t *line, int width, size_t pb) {
    switch (pb) {
        case 3:
            return cut_line<3>(out, line, width);
        case 4:
            return cut_line<4>(out, line, width);
        case 6:
            return cut_line<6>(out, line, width);
        case 8:
            return cut_line<8>(out, line, width);
        default:
            return false;
    }
}

#if defined(__SSE2__)
inline __m128i load16(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}
inline void store16(void *p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

// Two 64-bit lanes of six pixel bytes each (bytes 6 and 7 zero) stored as 12
// bytes in a row; the 16-byte store leaves 4 bytes of no meaning behind,
// which the next store or the line buffer's slack takes.
inline void store_two_sixes(uint8_t *dst, __m128i v) {
    store16(dst,
            _mm_or_si128(_mm_move_epi64(v), _mm_slli_si128(_mm_unpackhi_epi64(v, _mm_setzero_si128()), 6)));
}

// Four pixels as r g b 0 in 32-bit lanes: squeeze each lane pair to six bytes.
inline void store_four_rgb(uint8_t *dst, __m128i q) {
    const __m128i low3 = _mm_set1_epi64x(0x0000000000FFFFFFll);
    const __m128i next3 = _mm_set1_epi64x(0x0000FFFFFF000000ll);
    store_two_sixes(dst, _mm_or_si128(_mm_and_si128(q, low3), _mm_and_si128(_mm_srli_epi64(q, 8), next3)));
}

// Sixteen pixels a step: bytes of the rows paired, then the pairs paired.
inline int interleave8_wide(uint8_t *line, const uint8_t *const *rows, int width, int ps) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i r = load16(rows[0] + x), g = load16(rows[1] + x), b = load16(rows[2] + x);
        const __m128i m = ps == 4 ? load16(rows[3] + x) : zero;
        const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
        const __m128i bm_lo = _mm_unpacklo_epi8(b, m), bm_hi = _mm_unpackhi_epi8(b, m);
        const __m128i q0 = _mm_unpacklo_epi16(rg_lo, bm_lo), q1 = _mm_unpackhi_epi16(rg_lo, bm_lo);
        const __m128i q2 = _mm_unpacklo_epi16(rg_hi, bm_hi), q3 = _mm_unpackhi_epi16(rg_hi, bm_hi);
        if (ps == 4) {
            uint8_t *o = line + 4 * size_t(x);
            store16(o, q0);
            store16(o + 16, q1);
            store16(o + 32, q2);
            store16(o + 48, q3);
        } else {
            uint8_t *o = line + 3 * size_t(x);
            store_four_rgb(o, q0);
            store_four_rgb(o + 12, q1);
            store_four_rgb(o + 24, q2);
            store_four_rgb(o + 36, q3);
        }
    }
    return x;
}

// Eight pixels a step, each 16-bit sample turned most significant byte first.
inline __m128i swap_bytes16(__m128i v) {
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

inline int interleave16_wide(uint8_t *line, const uint16_t *const *rows, int width, int ps) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i r = swap_bytes16(load16(rows[0] + x)), g = swap_bytes16(load16(rows[1] + x));
        const __m128i b = swap_bytes16(load16(rows[2] + x));
        const __m128i m = ps == 4 ? swap_bytes16(load16(rows[3] + x)) : zero;
        const __m128i rg_lo = _mm_unpacklo_epi16(r, g), rg_hi = _mm_unpackhi_epi16(r, g);
        const __m128i bm_lo = _mm_unpacklo_epi16(b, m), bm_hi = _mm_unpackhi_epi16(b, m);
        // one pixel per 64-bit lane
        const __m128i p01 = _mm_unpacklo_epi32(rg_lo, bm_lo), p23 = _mm_unpackhi_epi32(rg_lo, bm_lo);
        const __m128i p45 = _mm_unpacklo_epi32(rg_hi, bm_hi), p67 = _mm_unpackhi_epi32(rg_hi, bm_hi);
        if (ps == 4) {
            uint8_t *o = line + 8 * size_t(x);
            store16(o, p01);
            store16(o + 16, p23);
            store16(o + 32, p45);
            store16(o + 48, p67);
        } else {
            uint8_t *o = line + 6 * size_t(x);
            store_two_sixes(o, p01);
            store_two_sixes(o + 12, p23);
            store_two_sixes(o + 24, p45);
            store_two_sixes(o + 36, p67);
        }
    }
    return x;
}
#endif

// A sample as the line buffer holds it: 8-bit ones unchanged, 16-bit ones
// most significant byte first, as the file holds them: the block writes then
// go out unchanged on every machine, and equal words stay equal byte pairs
// for the comparisons.
inline uint8_t stored(uint8_t v) {
    return v;
}
inline uint16_t stored(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    return v;
}

// Pixels of PS (3 or 4) samples interleaved in one pass over the line, all
// channels of a pixel together: many a step where the wide loops serve, one
// at a time after.
template <int PS, class T>
void interleave(uint8_t *line, const T *const *rows, int width) {
    static_assert(PS == 3 || PS == 4);
    int x0 = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 1)
        x0 = interleave8_wide(line, rows, width, PS);
    else
        x0 = interleave16_wide(line, rows, width, PS);
#endif
    auto *out = reinterpret_cast<T *>(line);  // line_buf comes from malloc: aligned for words
    if constexpr (PS == 3) {
        const T *r = rows[0], *g = rows[1], *b = rows[2];
        for (int x = x0; x < width; ++x) {
            out[3 * size_t(x)] = stored(r[x]);
            out[3 * size_t(x) + 1] = stored(g[x]);
            out[3 * size_t(x) + 2] = stored(b[x]);
        }
    } else {
        const T *r = rows[0], *g = rows[1], *b = rows[2], *m = rows[3];
        for (int x = x0; x < width; ++x) {
            out[4 * size_t(x)] = stored(r[x]);
            out[4 * size_t(x) + 1] = stored(g[x]);
            out[4 * size_t(x) + 2] = stored(b[x]);
            out[4 * size_t(x) + 3] = stored(m[x]);
        }
    }
}

// The caller's rows, of 8-bit (T uint8_t) or 16-bit samples, into the line.
template <class T>
void interleave_any(uint8_t *line, const void *const *in, int width, int ps) {
    const auto *r = reinterpret_cast<const T *const *>(in);
    if (ps == 3)
        interleave<3>(line, r, width);
    else
        interleave<4>(line, r, width);
}

kx_int32 write_failed(kx_int32 y) {
    const int e = errno ? errno : EIO;
    return pxr_error(TAV_EWRITE, PXR_MSG(bad_write_scan), int(y), strerror(e));
}

// The common path of both encoders; is_short selects 16-bit rows.
kx_int32 write_scanline(pxr_state *st, kx_int32 y, void *rows, bool is_short) {
    const int64_t k = TAV_stored_index(st->orientation, st->y_bottom, st->y_top, y);
    if (k != st->cur_line || k >= st->height) return pxr_error(TAV_ESCAN, PXR_MSG(bad_scan), int(y));
    const int ps = st->pixel_size;
    if (!st->file || !st->line_buf || !rows || (ps != 3 && ps != 4)) return write_failed(y);

    // our own copy of the caller's row pointers; the caller's array is left alone
    const void *in[pxr::kMaxPixelSize];
    memcpy(in, rows, sizeof(void *) * size_t(ps));
    auto *line = static_cast<uint8_t *>(st->line_buf);
    if (is_short)
        interleave_any<uint16_t>(line, in, st->width, ps);
    else
        interleave_any<uint8_t>(line, in, st->width, ps);

    // once per line: the block rule counts from the true position, whatever
    // happened to the stream before this call
    errno = 0;
    Sink out{st->file, int64_t(ftello(st->file))};
    if (out.pos < 0) return write_failed(y);
    if (!cut_any(out, line, st->width, size_t(ps) * (is_short ? 2 : 1))) return write_failed(y);
    // a head byte or padding lost to a failing flush marks the stream
    if (ferror_unlocked(st->file)) return write_failed(y);

    ++st->cur_line;
    return TAV_OK;
}

}  // namespace

extern "C" {

int pix_eql(const kx_byte *p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != p[n + i]) return 0;
    return 1;
}

int pix_eql_s(const uint16_t *p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != p[n + i]) return 0;
    return 1;
}

kx_int32 pxr_scan_write(pxr_state *state, kx_int32 y, void *rows) {
    return tav__err = write_scanline(state, y, rows, false);
}

kx_int32 pxr_scan_write_short(pxr_state *state, kx_int32 y, void *rows) {
    return tav__err = write_scanline(state, y, rows, true);
}

}  // extern "C"
