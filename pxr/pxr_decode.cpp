// The reader's scanline function: finds a stored scanline through the offset
// index and decodes its packets (or its raw bytes) into one row per channel.
// Pixel bodies go from the stream buffer straight into the rows; the
// interleaved line buffer only takes a body that the buffer does not hold
// whole, so that it is still read with one call.
#include <cerrno>
#include <cstring>

#include "pix_kernels.h"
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

// The channel rows of the scanline being decoded, copied out of the state
// so that stores into them do not force the pointers to be reloaded, and
// the kernels that split pixels into them.
struct Rows {
    uint8_t *at[pxr::kMaxPixelSize];
    const pix::Kernels *kernels;
};

// Pixels [x, x + n) of k samples each, interleaved at src, into rows
// 0..k-1. The open allows three or four samples a pixel, so const_last
// pixels have two or three; any other count takes the plain loop.
void split_any(const uint8_t *src, const Rows &rows, int k, int x, int n) {
    if (k >= 2 && k <= 4) {
        pix::split8(*rows.kernels, k, src, rows.at, size_t(x), size_t(n));
        return;
    }
    for (int i = 0; i < n; ++i, src += k)
        for (int c = 0; c < k; ++c) rows.at[c][x + i] = src[c];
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

    Rows rows{{}, &pix::kernels()};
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
