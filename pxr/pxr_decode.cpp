// The reader's scanline function: finds a stored scanline through the offset
// index and decodes its packets (or its raw bytes) into one row per channel.
// Pixel bodies go from the stream buffer straight into the rows; the
// interleaved line buffer only takes a body that the buffer does not hold
// whole, so that it is still read with one call.
#include <cerrno>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pxr.h"
#include "pxr_scan.h"

namespace {

using pxr::Cursor;
using pxr::Fault;

// The system's text, or ours when no system error stands behind the failure.
const char *reason(Fault why, int err) {
    switch (why) {
        case Fault::kEof:
            return pxr_literal(TAV_LIT_PXR_READ_EOF, TAV_LITERAL_STR_PXR_READ_EOF);
        case Fault::kPacket:
            return pxr_literal(TAV_LIT_PXR_READ_BAD_PACKET, TAV_LITERAL_STR_PXR_READ_BAD_PACKET);
        case Fault::kUnindexed:
            return pxr_literal(TAV_LIT_PXR_READ_UNINDEXED, TAV_LITERAL_STR_PXR_READ_UNINDEXED);
        default:
            break;
    }
    return strerror(err);
}

// The one report of a scanline that could not be read, and its status.
kx_int32 scan_failed(kx_int32 y, Fault why) {
    const int err = errno;
    if (why == Fault::kDecode) return pxr_error(TAV_EDECODE, PXR_MSG(bad_decode), int(y));
    return pxr_error(TAV_EREAD, PXR_MSG(bad_read_scan), int(y), reason(why, err));
}

// ---- splitting interleaved pixels into channel rows
//
// Most of the decoder's time once packets are read with one call each: the
// pixels of a dump (or a raw scanline) go from the stream buffer straight
// into the rows, sixteen or thirty-two at a time with byte shuffles.

// The channel rows of the scanline being decoded, copied out of the state
// so that stores into them do not force the pointers to be reloaded.
struct Rows {
    uint8_t *at[pxr::kMaxPixelSize];
};

// Pixels [x, x + n) of K samples each, interleaved at src, one byte per row.
template <int K>
void split_scalar(const uint8_t *src, const Rows &rows, int x, int n) {
    uint8_t *r[K];
    for (int c = 0; c < K; ++c) r[c] = rows.at[c] + x;
    for (int i = 0; i < n; ++i, src += K)
        for (int c = 0; c < K; ++c) r[c][i] = src[c];
}

#if defined(__x86_64__)
// Byte i of the result for channel c takes the byte of pixel i, channel c,
// from register r of three (16 pixels in 48 bytes), or zero when pixel i's
// sample lies in another register.
struct Masks3 {
    alignas(16) int8_t m[3][3][16];  // [channel][source register][byte]
};
constexpr Masks3 make_masks3() {
    Masks3 s{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 16; ++i) {
                int at = i * 3 + c - 16 * r;
                s.m[c][r][i] = int8_t(at >= 0 && at < 16 ? at : -128);
            }
    return s;
}
constexpr Masks3 kMasks3 = make_masks3();
// Four pixels of four samples regrouped channel by channel: rrrr gggg bbbb aaaa.
struct Mask4 {
    alignas(16) int8_t m[16];
};
constexpr Mask4 make_mask4() {
    Mask4 s{};
    for (int j = 0; j < 16; ++j) s.m[j] = int8_t((j % 4) * 4 + j / 4);
    return s;
}
constexpr Mask4 kMask4 = make_mask4();

__attribute__((target("ssse3"))) inline __m128i mask3(int c, int r) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(kMasks3.m[c][r]));
}
__attribute__((target("ssse3"))) inline __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
__attribute__((target("ssse3"))) inline void store16(uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Sixteen pixels at a time; returns how many pixels it stored.
__attribute__((target("ssse3"))) int split3_ssse3(const uint8_t *src, uint8_t *r0, uint8_t *r1, uint8_t *r2,
                                                  int n) {
    const __m128i m00 = mask3(0, 0), m01 = mask3(0, 1), m02 = mask3(0, 2);
    const __m128i m10 = mask3(1, 0), m11 = mask3(1, 1), m12 = mask3(1, 2);
    const __m128i m20 = mask3(2, 0), m21 = mask3(2, 1), m22 = mask3(2, 2);
    int i = 0;
    for (; i + 16 <= n; i += 16, src += 48) {
        const __m128i a = load16(src), b = load16(src + 16), d = load16(src + 32);
        store16(r0 + i, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01)),
                                     _mm_shuffle_epi8(d, m02)));
        store16(r1 + i, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                     _mm_shuffle_epi8(d, m12)));
        store16(r2 + i, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m20), _mm_shuffle_epi8(b, m21)),
                                     _mm_shuffle_epi8(d, m22)));
    }
    return i;
}

// Sixteen pixels of four samples: regroup each register, then transpose
// the 4 x 4 matrix of 32-bit groups.
__attribute__((target("ssse3"))) int split4_ssse3(const uint8_t *src, uint8_t *r0, uint8_t *r1, uint8_t *r2,
                                                  uint8_t *r3, int n) {
    const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i *>(kMask4.m));
    int i = 0;
    for (; i + 16 <= n; i += 16, src += 64) {
        const __m128i q0 = _mm_shuffle_epi8(load16(src), m), q1 = _mm_shuffle_epi8(load16(src + 16), m);
        const __m128i q2 = _mm_shuffle_epi8(load16(src + 32), m), q3 = _mm_shuffle_epi8(load16(src + 48), m);
        const __m128i t0 = _mm_unpacklo_epi32(q0, q1), t1 = _mm_unpackhi_epi32(q0, q1);
        const __m128i t2 = _mm_unpacklo_epi32(q2, q3), t3 = _mm_unpackhi_epi32(q2, q3);
        store16(r0 + i, _mm_unpacklo_epi64(t0, t2));
        store16(r1 + i, _mm_unpackhi_epi64(t0, t2));
        store16(r2 + i, _mm_unpacklo_epi64(t1, t3));
        store16(r3 + i, _mm_unpackhi_epi64(t1, t3));
    }
    return i;
}

// The same with 32 pixels a step: the low half of every register works on
// the first sixteen pixels, the high half on the next sixteen, so the two
// halves of a result are 32 consecutive bytes of a row.
__attribute__((target("avx2"))) inline __m256i load2x16(const uint8_t *lo, const uint8_t *hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}
__attribute__((target("avx2"))) inline __m256i mask3x2(int c, int r) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(kMasks3.m[c][r])));
}
__attribute__((target("avx2"))) inline void store32(uint8_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

__attribute__((target("avx2"))) int split3_avx2(const uint8_t *src, uint8_t *r0, uint8_t *r1, uint8_t *r2,
                                                int n) {
    const __m256i m00 = mask3x2(0, 0), m01 = mask3x2(0, 1), m02 = mask3x2(0, 2);
    const __m256i m10 = mask3x2(1, 0), m11 = mask3x2(1, 1), m12 = mask3x2(1, 2);
    const __m256i m20 = mask3x2(2, 0), m21 = mask3x2(2, 1), m22 = mask3x2(2, 2);
    int i = 0;
    for (; i + 32 <= n; i += 32, src += 96) {
        const __m256i a = load2x16(src, src + 48), b = load2x16(src + 16, src + 64),
                      d = load2x16(src + 32, src + 80);
        store32(r0 + i,
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, m00), _mm256_shuffle_epi8(b, m01)),
                                _mm256_shuffle_epi8(d, m02)));
        store32(r1 + i,
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, m10), _mm256_shuffle_epi8(b, m11)),
                                _mm256_shuffle_epi8(d, m12)));
        store32(r2 + i,
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, m20), _mm256_shuffle_epi8(b, m21)),
                                _mm256_shuffle_epi8(d, m22)));
    }
    return i;
}

__attribute__((target("avx2"))) int split4_avx2(const uint8_t *src, uint8_t *r0, uint8_t *r1, uint8_t *r2,
                                                uint8_t *r3, int n) {
    const __m256i m =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(kMask4.m)));
    int i = 0;
    for (; i + 32 <= n; i += 32, src += 128) {
        const __m256i q0 = _mm256_shuffle_epi8(load2x16(src, src + 64), m);
        const __m256i q1 = _mm256_shuffle_epi8(load2x16(src + 16, src + 80), m);
        const __m256i q2 = _mm256_shuffle_epi8(load2x16(src + 32, src + 96), m);
        const __m256i q3 = _mm256_shuffle_epi8(load2x16(src + 48, src + 112), m);
        const __m256i t0 = _mm256_unpacklo_epi32(q0, q1), t1 = _mm256_unpackhi_epi32(q0, q1);
        const __m256i t2 = _mm256_unpacklo_epi32(q2, q3), t3 = _mm256_unpackhi_epi32(q2, q3);
        store32(r0 + i, _mm256_unpacklo_epi64(t0, t2));
        store32(r1 + i, _mm256_unpackhi_epi64(t0, t2));
        store32(r2 + i, _mm256_unpacklo_epi64(t1, t3));
        store32(r3 + i, _mm256_unpackhi_epi64(t1, t3));
    }
    return i;
}

enum class Simd { kNone, kSsse3, kAvx2 };
Simd simd() {
    static const Simd level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return Simd::kAvx2;
        if (__builtin_cpu_supports("ssse3")) return Simd::kSsse3;
        return Simd::kNone;
    }();
    return level;
}
#endif

// Pixels [x, x + n) of K samples each, interleaved at src, into rows 0..K-1.
template <int K>
void split(const uint8_t *src, const Rows &rows, int x, int n) {
    int done = 0;
#if defined(__x86_64__)
    if constexpr (K == 3 || K == 4) {
        if (n >= 16) {
            const Simd level = simd();
            uint8_t *const r0 = rows.at[0] + x, *const r1 = rows.at[1] + x, *const r2 = rows.at[2] + x;
            if constexpr (K == 3) {
                if (level == Simd::kAvx2) done = split3_avx2(src, r0, r1, r2, n);
                if (level != Simd::kNone)
                    done += split3_ssse3(src + size_t(done) * 3, r0 + done, r1 + done, r2 + done, n - done);
            } else {
                uint8_t *const r3 = rows.at[3] + x;
                if (level == Simd::kAvx2) done = split4_avx2(src, r0, r1, r2, r3, n);
                if (level != Simd::kNone)
                    done += split4_ssse3(src + size_t(done) * 4, r0 + done, r1 + done, r2 + done, r3 + done,
                                         n - done);
            }
        }
    }
#endif
    split_scalar<K>(src + size_t(done) * K, rows, x + done, n - done);
}

// Pixels of k samples (the open allows three or four a pixel, so short
// pixels have two or three; any other count takes the plain loop).
void split_any(const uint8_t *src, const Rows &rows, int k, int x, int n) {
    switch (k) {
        case 2:
            split<2>(src, rows, x, n);
            break;
        case 3:
            split<3>(src, rows, x, n);
            break;
        case 4:
            split<4>(src, rows, x, n);
            break;
        default:
            for (int i = 0; i < n; ++i, src += k)
                for (int c = 0; c < k; ++c) rows.at[c][x + i] = src[c];
    }
}

// n copies of v from dst: small runs with a few overlapping stores, long
// ones through memset.
inline void fill_row(uint8_t *dst, uint8_t v, int n) {
    if (n >= 16) {
        memset(dst, v, size_t(n));
    } else if (n >= 8) {
        const uint64_t w = 0x0101010101010101ull * v;
        memcpy(dst, &w, 8);
        memcpy(dst + n - 8, &w, 8);
    } else if (n >= 4) {
        const uint32_t w = 0x01010101u * v;
        memcpy(dst, &w, 4);
        memcpy(dst + n - 4, &w, 4);
    } else {
        dst[0] = v;
        dst[n - 1] = v;
        dst[n / 2] = v;
    }
}

// Where the entries of a run packet come from: the stream buffer when the
// whole body is there, else the stream one byte at a time.
struct MemorySource {
    const uint8_t *p;
    const uint8_t *next(int n) {
        const uint8_t *at = p;
        p += n;
        return at;
    }
    Fault fault() const { return Fault::kNone; }  // never fails: the body is all there
};
struct StreamSource {
    Cursor &c;
    uint8_t entry[1 + pxr::kMaxPixelSize];
    const uint8_t *next(int n) {
        for (int i = 0; i < n; ++i) {
            int b = c.get();
            if (b < 0) return nullptr;
            entry[i] = uint8_t(b);
        }
        return entry;
    }
    Fault fault() const { return c.fault(); }
};

// n run entries: a repeat byte, then `stored` samples of a pixel; when the
// packet is const_last, the last channel (row `stored`) is L throughout and
// is filled once for the whole packet.
template <class Source>
Fault decode_run(Source &src, const Rows &rows, int &pixels, int width, int stored, int n) {
    for (int i = 0; i < n; ++i) {
        const uint8_t *entry = src.next(1 + stored);
        if (!entry) return src.fault();
        const int times = entry[0] + 1;
        if (times > width - pixels) return Fault::kDecode;
        for (int c = 0; c < stored; ++c) fill_row(rows.at[c] + pixels, entry[1 + c], times);
        pixels += times;
    }
    return Fault::kNone;
}

// The body of a dump (bytes samples a pixel) into the rows: straight from
// the stream buffer when it is all there, else with one read into the line
// buffer at the pixels' place and split from there.
const uint8_t *dump_body(Cursor &c, uint8_t *line, int x, int n, int bytes) {
    const size_t len = size_t(n) * size_t(bytes);
    if (const uint8_t *w = c.window(len)) {
        c.consume(len);
        return w;
    }
    uint8_t *at = line + size_t(x) * size_t(bytes);
    return c.read(at, len) ? at : nullptr;
}

// Decodes the packets of one scanline into the rows.
Fault decode_packets(pxr_state *st, Cursor &c, const Rows &rows) {
    const int ps = st->pixel_size;
    const int width = st->width;
    auto *line = static_cast<uint8_t *>(st->line_buf);
    const pxr::BlockEdge edge(st->block_size);
    int pixels = 0;
    while (pixels < width) {
        int n, kind;
        if (!pxr::read_head(c, edge, n, kind)) return c.fault();
        switch (kind) {
            case pxr::kSkip:
                if (!c.skip(edge.next(c.pos()) - c.pos())) return c.fault();
                break;
            case pxr::kDump: {
                if (n > width - pixels) return Fault::kDecode;
                const uint8_t *body = dump_body(c, line, pixels, n, ps);
                if (!body) return c.fault();
                split_any(body, rows, ps, pixels, n);
                pixels += n;
                break;
            }
            case pxr::kDumpConstLast: {
                const int L = c.get();
                if (L < 0) return c.fault();
                if (n > width - pixels) return Fault::kDecode;
                const uint8_t *body = dump_body(c, line, pixels, n, ps - 1);
                if (!body) return c.fault();
                split_any(body, rows, ps - 1, pixels, n);
                memset(rows.at[ps - 1] + pixels, L, size_t(n));
                pixels += n;
                break;
            }
            case pxr::kRun:
            case pxr::kRunConstLast: {
                const bool const_last = kind == pxr::kRunConstLast;
                int L = 0;
                if (const_last && (L = c.get()) < 0) return c.fault();
                const int stored = const_last ? ps - 1 : ps;
                const int first = pixels;
                const size_t len = size_t(n) * size_t(stored + 1);
                Fault why;
                if (const uint8_t *w = c.window(len)) {
                    MemorySource src{w};
                    why = decode_run(src, rows, pixels, width, stored, n);
                    if (why == Fault::kNone) c.consume(len);
                } else {
                    StreamSource src{c, {}};
                    why = decode_run(src, rows, pixels, width, stored, n);
                }
                if (why != Fault::kNone) return why;
                if (const_last) memset(rows.at[ps - 1] + first, L, size_t(pixels - first));
                break;
            }
            default:
                return Fault::kPacket;
        }
    }
    return Fault::kNone;
}

// A raw scanline: from the stream buffer when it is all there, else read
// into the line buffer in one call.
Fault read_raw(pxr_state *st, Cursor &c, const Rows &rows) {
    const uint8_t *body = dump_body(c, static_cast<uint8_t *>(st->line_buf), 0, st->width, st->pixel_size);
    if (!body) return c.fault();
    split_any(body, rows, st->pixel_size, 0, st->width);
    return Fault::kNone;
}

// Stored scanline k into the rows, through the index (built on the first request).
Fault read_scanline(pxr_state *st, kx_int32 k) {
    // a failed build fails the request that made it, intact scanline or not;
    // the entries it recorded serve every later request
    if (!st->scan_offsets) {
        const Fault why = pxr::build_index(st);
        if (why != Fault::kNone) return why;
    }
    const int64_t at = st->scan_offsets[k];
    if (at == kPxrNoOffset) return Fault::kUnindexed;

    // in-order reading lands where the last scanline ended: no seek at all
    Cursor c(st->file, st->read_pos);
    if (st->read_pos < 0 || at < st->read_pos) {
        if (!c.seek(at)) return c.fault();
    } else if (at > st->read_pos) {
        if (!c.skip(at - st->read_pos)) return c.fault();
    }
    st->cur_line = k;

    Rows rows{};
    for (int ch = 0; ch < st->pixel_size; ++ch) rows.at[ch] = st->row_ptrs[ch];
    const Fault why = st->encoded ? decode_packets(st, c, rows) : read_raw(st, c, rows);
    if (why == Fault::kNone) st->read_pos = c.pos();
    return why;
}

}  // namespace

extern "C" kx_int32 pxr_scan_read(pxr_state *st, kx_int32 y, void *rows_out) {
    // the host numbers scanlines y_bottom..y_top; the index counts them from 0
    if (y < st->y_bottom || y > st->y_top) return tav__err = pxr_error(TAV_ESCAN, PXR_MSG(bad_scan), int(y));
    const auto k = kx_int32(TAV_stored_index(st->orientation, st->y_bottom, st->y_top, y));
    const Fault why = read_scanline(st, k);
    if (why != Fault::kNone) {
        st->read_pos = -1;  // wherever the failure left the stream
        return tav__err = scan_failed(y, why);
    }
    *static_cast<kx_byte ***>(rows_out) = st->row_ptrs;
    return tav__err = TAV_OK;
}
