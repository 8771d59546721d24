// Scanline encoders of the writer: interleave the host's channel rows into
// the line buffer, cut the line into dump and run packets and write them,
// keeping every packet that fits into a block inside one block.
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "pxr.h"

namespace {

using pxr::kBlockSize;

constexpr int kSeverityError = 3;
constexpr uint8_t kZeroBlock[kBlockSize] = {};

// The stream and its position, tracked here so that the block rule needs no
// position query per packet.
struct Sink {
    FILE *f;
    int64_t pos;
    int sample_bytes;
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
bool put_packet(Sink &out, const uint8_t *pixels, int npix, int samples_per_pixel, size_t pixel_bytes,
                uint8_t first, uint8_t second, int repeat) {
    const size_t body_pixels = repeat >= 0 ? 1 : size_t(npix);
    const int64_t s = 2 + (repeat >= 0 ? 1 : 0) + int64_t(body_pixels * pixel_bytes);
    if (!pad_for(out, s)) return false;
    putc_unlocked(first, out.f);
    putc_unlocked(second, out.f);
    if (repeat >= 0) putc_unlocked(repeat, out.f);
    const size_t samples = body_pixels * size_t(samples_per_pixel);
    if (fwrite_unlocked(pixels, size_t(out.sample_bytes), samples, out.f) != samples) return false;
    out.pos += s;
    return true;
}

// Neighbour comparison: pixel a against the pixel right after it. Pixel
// sizes known at compile time compare with one masked wide load; the line
// buffer has kPxrLineSlack spare bytes so that the load may run past the last pixel.
template <size_t PB>
struct Neighbour {
    static bool equal(const uint8_t *a, size_t pb) {
        if constexpr (PB == 3 || PB == 4) {
            uint32_t x, y;
            memcpy(&x, a, 4);
            memcpy(&y, a + PB, 4);
            return ((x ^ y) & (PB == 3 ? 0x00FFFFFFu : 0xFFFFFFFFu)) == 0;
        } else if constexpr (PB == 6 || PB == 8) {
            uint64_t x, y;
            memcpy(&x, a, 8);
            memcpy(&y, a + PB, 8);
            return ((x ^ y) & (PB == 6 ? 0x0000FFFFFFFFFFFFull : ~0ull)) == 0;
        } else {
            return memcmp(a, a + pb, pb) == 0;
        }
    }
};

// Number of pixels from a on that equal pixel a, at most limit: the bytes of
// a run equal the same bytes one pixel further on, so the first byte that
// differs from its counterpart pb bytes ahead ends the run.
inline int run_length(const uint8_t *a, size_t pb, int limit) {
    const size_t span = size_t(limit - 1) * pb;  // bytes compared at most
    size_t i = 0;
    for (; i + 8 <= span; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, a + i + pb, 8);
        if (x != y) {
            const uint64_t d = x ^ y;  // the first differing byte is the lowest-addressed one
            i += size_t(std::endian::native == std::endian::little ? __builtin_ctzll(d) >> 3 : __builtin_clzll(d) >> 3);
            return int(i / pb) + 1;
        }
    }
    for (; i < span; ++i)
        if (a[i] != a[i + pb]) break;
    return int(i / pb) + 1;
}

// Cuts one interleaved line of width pixels into packets. PB is the pixel's
// size in bytes when known at compile time (0: pb at run time).
template <size_t PB>
bool cut_line(Sink &out, const uint8_t *line, int width, int samples_per_pixel, size_t pb_runtime) {
    const size_t pb = PB ? PB : pb_runtime;
    auto same_as_next = [&](int p) { return Neighbour<PB>::equal(line + size_t(p) * pb, pb); };
    const int last = width - 1;
    int b = 0;
    while (b < width) {
        const uint8_t *at = line + size_t(b) * pb;
        if (b == last)
            return put_packet(out, at, 1, samples_per_pixel, pb, pxr::head_first(1),
                              pxr::head_second(pxr::kDump, 1), -1);
        if (same_as_next(b)) {
            // pixels b .. b + n - 1, all equal, at most 256 and not past the line
            const int limit = width - b < pxr::kMaxRepeat + 1 ? width - b : pxr::kMaxRepeat + 1;
            const int n = run_length(at, pb, limit);
            if (!put_packet(out, at, n, samples_per_pixel, pb, pxr::head_first(1), pxr::head_second(pxr::kRun, 1),
                            n - 1))
                return false;
            b += n;
            continue;
        }
        // a dump stops in front of a pixel that starts a run, and never takes
        // the last pixel, which goes on its own
        const int stop = last - b < pxr::kMaxPacketCount ? last : b + pxr::kMaxPacketCount;
        int p = b + 1;
        while (p < stop && !same_as_next(p)) ++p;
        const int n = p - b;
        if (!put_packet(out, at, n, samples_per_pixel, pb, pxr::head_first(n), pxr::head_second(pxr::kDump, n),
                        -1))
            return false;
        b += n;
    }
    return true;
}

bool cut_any(Sink &out, const uint8_t *line, int width, int ps) {
    const size_t pb = size_t(ps) * size_t(out.sample_bytes);
    switch (pb) {
    case 3: return cut_line<3>(out, line, width, ps, pb);
    case 4: return cut_line<4>(out, line, width, ps, pb);
    case 6: return cut_line<6>(out, line, width, ps, pb);
    case 8: return cut_line<8>(out, line, width, ps, pb);
    default: return cut_line<0>(out, line, width, ps, pb);
    }
}

// Pixels interleaved, 8-bit samples copied unchanged; one pass over the
// line, all channels of a pixel together.
template <int PS>
void interleave8(uint8_t *line, const uint8_t *const *rows, int width, int ps_runtime) {
    if constexpr (PS == 3) {
        const uint8_t *r = rows[0], *g = rows[1], *b = rows[2];
        for (int x = 0; x < width; ++x) {
            line[3 * size_t(x)] = r[x];
            line[3 * size_t(x) + 1] = g[x];
            line[3 * size_t(x) + 2] = b[x];
        }
    } else if constexpr (PS == 4) {
        const uint8_t *r = rows[0], *g = rows[1], *b = rows[2], *m = rows[3];
        for (int x = 0; x < width; ++x) {
            line[4 * size_t(x)] = r[x];
            line[4 * size_t(x) + 1] = g[x];
            line[4 * size_t(x) + 2] = b[x];
            line[4 * size_t(x) + 3] = m[x];
        }
    } else {
        for (int c = 0; c < ps_runtime; ++c)
            for (int x = 0; x < width; ++x) line[size_t(x) * size_t(ps_runtime) + size_t(c)] = rows[c][x];
    }
}

// 16-bit samples stored in the line buffer most significant byte first, as
// the file holds them: the block writes then go out unchanged on every
// machine, and equal words stay equal byte pairs for the comparisons.
inline uint16_t to_big_endian(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    return v;
}

template <int PS>
void interleave16(uint8_t *line, const uint16_t *const *rows, int width, int ps_runtime) {
    auto *out = reinterpret_cast<uint16_t *>(line);  // line_buf comes from malloc: aligned for words
    if constexpr (PS == 3) {
        const uint16_t *r = rows[0], *g = rows[1], *b = rows[2];
        for (int x = 0; x < width; ++x) {
            out[3 * size_t(x)] = to_big_endian(r[x]);
            out[3 * size_t(x) + 1] = to_big_endian(g[x]);
            out[3 * size_t(x) + 2] = to_big_endian(b[x]);
        }
    } else if constexpr (PS == 4) {
        const uint16_t *r = rows[0], *g = rows[1], *b = rows[2], *m = rows[3];
        for (int x = 0; x < width; ++x) {
            out[4 * size_t(x)] = to_big_endian(r[x]);
            out[4 * size_t(x) + 1] = to_big_endian(g[x]);
            out[4 * size_t(x) + 2] = to_big_endian(b[x]);
            out[4 * size_t(x) + 3] = to_big_endian(m[x]);
        }
    } else {
        for (int c = 0; c < ps_runtime; ++c)
            for (int x = 0; x < width; ++x)
                out[size_t(x) * size_t(ps_runtime) + size_t(c)] = to_big_endian(rows[c][x]);
    }
}

kx_int32 fail_write(kx_int32 y) {
    int e = errno ? errno : EIO;
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_write_scan, kSeverityError,
                   err_tav_STR_bad_write_scan, int(y), strerror(e));
    return tav__err = TAV_EWRITE;
}

// The common path of both encoders; short selects 16-bit rows.
kx_int32 scan_write(pxr_state *st, kx_int32 y, void *rows, bool is_short) {
    // stored index counted from 0 over the window, in either orientation
    const int64_t k = st->orientation == 2 ? int64_t(st->y_top) - y : int64_t(y) - st->y_bottom;
    if (k != st->cur_line || k >= st->height) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_scan, kSeverityError, err_tav_STR_bad_scan,
                       int(y));
        return tav__err = TAV_ESCAN;
    }
    const int ps = st->pixel_size;
    if (!st->file || !st->line_buf || !rows || ps < 1 || ps > pxr::kMaxPixelSize) return fail_write(y);

    // our own copy of the caller's row pointers; the caller's array is left alone
    const void *in[pxr::kMaxPixelSize];
    memcpy(in, rows, sizeof(void *) * size_t(ps));
    auto *line = static_cast<uint8_t *>(st->line_buf);
    if (is_short) {
        const auto *r = reinterpret_cast<const uint16_t *const *>(in);
        if (ps == 3) interleave16<3>(line, r, st->width, ps);
        else if (ps == 4) interleave16<4>(line, r, st->width, ps);
        else interleave16<0>(line, r, st->width, ps);
    } else {
        const auto *r = reinterpret_cast<const uint8_t *const *>(in);
        if (ps == 3) interleave8<3>(line, r, st->width, ps);
        else if (ps == 4) interleave8<4>(line, r, st->width, ps);
        else interleave8<0>(line, r, st->width, ps);
    }

    // once per line: the block rule counts from the true position, whatever
    // happened to the stream before this call
    errno = 0;
    Sink out{st->file, int64_t(ftello(st->file)), is_short ? 2 : 1};
    if (out.pos < 0) return fail_write(y);
    if (!cut_any(out, line, st->width, ps)) return fail_write(y);
    // a head byte or padding lost to a failing flush marks the stream
    if (ferror_unlocked(st->file)) return fail_write(y);

    ++st->cur_line;
    return tav__err = TAV_OK;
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

kx_int32 pxr_scan_write(pxr_state *state, kx_int32 y, void *rows) { return scan_write(state, y, rows, false); }

kx_int32 pxr_scan_write_short(pxr_state *state, kx_int32 y, void *rows) {
    return scan_write(state, y, rows, true);
}

}  // extern "C"
