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
#include "pxr_twelve.h"

namespace {

using pxr::Fault;
using pxr::Reader;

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
    if (why == Fault::kDecode) return PXR_FAIL(TAV_EDECODE, bad_decode, int(y));
    return PXR_FAIL(TAV_EREAD, bad_read_scan, int(y), reason(why, err));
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
    Reader &in;
    uint8_t entry[1 + pxr::kMaxPixelSize];
    const uint8_t *next(int n) {
        for (int i = 0; i < n; ++i) {
            int b = in.get();
            if (b < 0) return nullptr;
            entry[i] = uint8_t(b);
        }
        return entry;
    }
    Fault fault() const { return in.fault(); }
};

// n run entries: a repeat byte, then `stored` samples of a pixel; when the
// packet is const_last, the last channel (row `stored`) is the packet's
// constant byte throughout and is filled once for the whole packet.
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
const uint8_t *dump_body(Reader &in, uint8_t *line, int x, int n, int bytes) {
    const size_t len = size_t(n) * size_t(bytes);
    if (len <= pxr::kIoBufSize) {
        const uint8_t *w = in.window(len);
        if (w) in.consume(len);
        return w;
    }
    uint8_t *at = line + size_t(x) * size_t(bytes);
    return in.read(at, len) ? at : nullptr;
}

// Sixteen copies of v: rows that have room for them take a run that short
// in two stores, whatever its length, and later packets overwrite the rest.
inline void fill16(uint8_t *dst, uint8_t v) {
    const uint64_t w = 0x0101010101010101ull * v;
    memcpy(dst, &w, 8);
    memcpy(dst + 8, &w, 8);
}

// Bytes after a head that the plain loop wants buffered: a head, the
// repeat byte and a pixel, or sixteen pixels for a short dump's split.
constexpr size_t kPlainAhead = 2 + 16 * pxr::kMaxPixelSize;

// The packets photographs are made of, plain dumps and one-entry runs,
// straight from the buffer while their bytes are there and their heads lie
// away from the block rule; stops at the first packet it leaves to the
// general loop (which also reports what is wrong with it). Short dumps and
// short runs write sixteen pixels where the row has room: the pixels past
// the packet are written again by the packets that follow.
template <int PS>
void decode_plain(Reader &in, const pxr::BlockEdge &edge, const Rows &rows, int width, int &pixels) {
    const uint8_t *p = in.at();
    const uint8_t *const end = p + in.buffered();
    int64_t pos = in.pos();
    const int64_t from = pos;
    while (pixels < width && size_t(end - p) >= kPlainAhead && !edge.splits_head(pos)) {
        const uint32_t head = pxr::head_word(p[0], p[1]);
        const bool room = pixels + 16 <= width;  // for a short dump's split
        if (pxr::word_kind(head) == pxr::kDump) {
            const int n = pxr::word_count(head);
            const size_t len = size_t(n) * PS;
            if (n > width - pixels || 2 + len > size_t(end - p)) break;
            split_any(p + 2, rows, PS, pixels, n < 16 && room ? 16 : n);
            pixels += n;
            p += 2 + len;
            pos += int64_t(2 + len);
        } else if (head == pxr::kOneEntryRunHead) {
            const int times = p[2] + 1;
            if (times > width - pixels) break;
            // sixteen at a time while the row has room for the last sixteen
            const int whole = (times + 15) & ~15;
            if (pixels + whole <= width) {
                for (int ch = 0; ch < PS; ++ch)
                    for (int i = 0; i < whole; i += 16) fill16(rows.at[ch] + pixels + i, p[3 + ch]);
            } else {
                for (int ch = 0; ch < PS; ++ch) fill_row(rows.at[ch] + pixels, p[3 + ch], times);
            }
            pixels += times;
            p += 3 + PS;
            pos += 3 + PS;
        } else {
            break;
        }
    }
    in.consume(size_t(pos - from));
}

// Decodes the packets of one scanline into the rows.
Fault decode_packets(pxr_state *st, Reader &in, const Rows &rows) {
    const int ps = st->pixel_size;
    const int width = st->width;
    auto *line = static_cast<uint8_t *>(st->line_buf);
    const pxr::BlockEdge edge(st->block_size);
    int pixels = 0;
    while (pixels < width) {
        if (ps == 3)
            decode_plain<3>(in, edge, rows, width, pixels);
        else if (ps == 4)
            decode_plain<4>(in, edge, rows, width, pixels);
        if (pixels >= width) break;
        int n, kind;
        if (!pxr::read_head(in, edge, n, kind)) return in.fault();
        switch (kind) {
            case pxr::kSkip:
                in.seek(edge.next(in.pos()));
                break;
            case pxr::kDump: {
                if (n > width - pixels) return Fault::kDecode;
                const uint8_t *body = dump_body(in, line, pixels, n, ps);
                if (!body) return in.fault();
                split_any(body, rows, ps, pixels, n);
                pixels += n;
                break;
            }
            case pxr::kDumpConstLast: {
                const int last_value = in.get();
                if (last_value < 0) return in.fault();
                if (n > width - pixels) return Fault::kDecode;
                const uint8_t *body = dump_body(in, line, pixels, n, ps - 1);
                if (!body) return in.fault();
                split_any(body, rows, ps - 1, pixels, n);
                memset(rows.at[ps - 1] + pixels, last_value, size_t(n));
                pixels += n;
                break;
            }
            case pxr::kRun:
            case pxr::kRunConstLast: {
                const bool const_last = kind == pxr::kRunConstLast;
                int last_value = 0;
                if (const_last && (last_value = in.get()) < 0) return in.fault();
                const int stored = const_last ? ps - 1 : ps;
                const int first = pixels;
                const size_t len = size_t(n) * size_t(stored + 1);
                Fault why;
                // a body the buffer cannot hold whole (or the end of the file)
                // is taken entry by entry
                const uint8_t *w = len <= pxr::kIoBufSize ? in.window(len) : nullptr;
                if (w) {
                    MemorySource src{w};
                    why = decode_run(src, rows, pixels, width, stored, n);
                    if (why == Fault::kNone) in.consume(len);
                } else {
                    StreamSource src{in, {}};
                    why = decode_run(src, rows, pixels, width, stored, n);
                }
                if (why != Fault::kNone) return why;
                if (const_last) memset(rows.at[ps - 1] + first, last_value, size_t(pixels - first));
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
Fault read_raw(pxr_state *st, Reader &in, const Rows &rows) {
    const uint8_t *body = dump_body(in, static_cast<uint8_t *>(st->line_buf), 0, st->width, st->pixel_size);
    if (!body) return in.fault();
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

    // where the scanline ends, when the index knows it, tells the reader
    // what to keep buffered when the host reads against the storage order
    const int64_t end = k + 1 < st->height ? st->scan_offsets[k + 1] : -1;
    Reader in(st);
    // a scanline next to the last one read (either way) is read with its
    // neighbours; one anywhere else, alone
    const kx_int32 from = st->cur_line;
    if (k == from + 1 || k == from - 1 || end < 0)
        in.seek(at, end);
    else
        in.seek_alone(at, end);
    st->cur_line = k;
    if (st->twelve_bit) return pxr::decode_12bit(st, in);

    Rows rows{{}, &pix::kernels()};
    for (int ch = 0; ch < st->pixel_size; ++ch) rows.at[ch] = st->row_ptrs[ch];
    return st->encoded ? decode_packets(st, in, rows) : read_raw(st, in, rows);
}

}  // namespace

extern "C" kx_int32 pxr_scan_read(pxr_state *st, kx_int32 y, void *rows_out) {
    // the host numbers scanlines y_bottom..y_top; the index counts them from 0
    if (y < st->y_bottom || y > st->y_top) return tav__err = PXR_FAIL(TAV_ESCAN, bad_scan, int(y));
    const auto k = kx_int32(TAV_stored_index(st->orientation, st->y_bottom, st->y_top, y));
    const Fault why = read_scanline(st, k);
    if (why != Fault::kNone) return tav__err = scan_failed(y, why);
    *static_cast<kx_byte ***>(rows_out) = st->row_ptrs;
    return tav__err = TAV_OK;
}
