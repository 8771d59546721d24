// The reader's scanline function: finds a stored scanline through the offset
// index, decodes its packets (or reads its raw bytes) into the interleaved
// line buffer and splits it into one row per channel.
#include <cerrno>
#include <cstring>
#include <nl_types.h>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_error.h"
#include "pxr.h"
#include "pxr_scan.h"

namespace {

using pxr::Cursor;

constexpr int kError = 3;

// The system's text, or ours when no system error stands behind the failure.
const char *reason(pxr::Fault why, int err) {
    switch (why) {
    case pxr::kFaultEof:
        return catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PXR_READ_EOF, TAV_LITERAL_STR_PXR_READ_EOF);
    case pxr::kFaultPacket:
        return catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PXR_READ_BAD_PACKET,
                       TAV_LITERAL_STR_PXR_READ_BAD_PACKET);
    case pxr::kFaultUnindexed:
        return catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PXR_READ_UNINDEXED,
                       TAV_LITERAL_STR_PXR_READ_UNINDEXED);
    case pxr::kFaultSystem:
        break;
    }
    return strerror(err);
}

kx_int32 fail_read(pxr_state *st, kx_int32 y, pxr::Fault why) {
    int err = errno;
    st->read_pos = -1;
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_read_scan, kError, err_tav_STR_bad_read_scan,
                   int(y), reason(why, err));
    return tav__err = TAV_EREAD;
}

kx_int32 fail_decode(pxr_state *st, kx_int32 y) {
    st->read_pos = -1;
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_decode, kError, err_tav_STR_bad_decode, int(y));
    return tav__err = TAV_EDECODE;
}

// Stores the pixel of ps bytes at src `times` times from dst.
inline void fill(uint8_t *dst, const uint8_t *src, int ps, int times) {
    if (ps == 4) {
        uint32_t v;
        memcpy(&v, src, 4);
        for (int i = 0; i < times; ++i) memcpy(dst + size_t(i) * 4, &v, 4);
    } else if (ps == 3) {
        const uint8_t a = src[0], b = src[1], c = src[2];
        for (int i = 0; i < times; ++i, dst += 3) {
            dst[0] = a;
            dst[1] = b;
            dst[2] = c;
        }
    } else {
        for (int i = 0; i < times; ++i) memcpy(dst + size_t(i) * size_t(ps), src, size_t(ps));
    }
}

// Where the bytes of a run packet come from: the stream buffer when the
// whole body is there, else the stream one byte at a time.
struct MemorySource {
    const uint8_t *p;
    bool get(uint8_t *dst, int n) {
        memcpy(dst, p, size_t(n));
        p += n;
        return true;
    }
};
struct StreamSource {
    Cursor &c;
    bool get(uint8_t *dst, int n) {
        for (int i = 0; i < n; ++i) {
            int b = c.get();
            if (b < 0) return false;
            dst[i] = uint8_t(b);
        }
        return true;
    }
};

enum class Step { kOk, kRead, kDecode };

// n run entries: a repeat byte, then `stored` samples of a pixel whose last
// sample, when const_last, is L instead.
template <class Source>
Step decode_run(Source src, uint8_t *line, int64_t &pixels, int width, int ps, int n, bool const_last, uint8_t L) {
    const int stored = const_last ? ps - 1 : ps;
    uint8_t entry[1 + pxr::kMaxPixelSize];
    entry[1 + ps - 1] = L;
    for (int i = 0; i < n; ++i) {
        if (!src.get(entry, 1 + stored)) return Step::kRead;
        const int times = entry[0] + 1;
        if (pixels + times > width) return Step::kDecode;
        fill(line + pixels * ps, entry + 1, ps, times);
        pixels += times;
    }
    return Step::kOk;
}

// Decodes the packets of one scanline into the line buffer.
Step decode_packets(pxr_state *st, Cursor &c) {
    const int ps = st->pixel_size;
    const int width = st->width;
    auto *line = static_cast<uint8_t *>(st->line_buf);
    const pxr::BlockEdge edge(st->block_size);
    int64_t pixels = 0;
    while (pixels < width) {
        int n, kind;
        if (!pxr::read_head(c, edge, n, kind)) return Step::kRead;
        switch (kind) {
        case pxr::kSkip:
            if (!c.skip(edge.next(c.pos()) - c.pos())) return Step::kRead;
            break;
        case pxr::kDump:
            if (pixels + n > width) return Step::kDecode;
            if (!c.read(line + pixels * ps, size_t(n) * size_t(ps))) return Step::kRead;
            pixels += n;
            break;
        case pxr::kDumpConstLast: {
            int L = c.get();
            if (L < 0) return Step::kRead;
            if (pixels + n > width) return Step::kDecode;
            // one read of the short pixels, then spread them out from the
            // last one down, so that no pixel is overwritten before it moves
            uint8_t *at = line + pixels * ps;
            const int stored = ps - 1;
            if (!c.read(at, size_t(n) * size_t(stored))) return Step::kRead;
            for (int i = n - 1; i >= 0; --i) {
                uint8_t *dst = at + size_t(i) * size_t(ps);
                memmove(dst, at + size_t(i) * size_t(stored), size_t(stored));
                dst[stored] = uint8_t(L);
            }
            pixels += n;
            break;
        }
        case pxr::kRun:
        case pxr::kRunConstLast: {
            const bool const_last = kind == pxr::kRunConstLast;
            uint8_t L = 0;
            if (const_last) {
                int b = c.get();
                if (b < 0) return Step::kRead;
                L = uint8_t(b);
            }
            const size_t len = size_t(n) * size_t(const_last ? ps : ps + 1);
            Step s;
            if (const uint8_t *w = c.window(len)) {
                s = decode_run(MemorySource{w}, line, pixels, width, ps, n, const_last, L);
                if (s == Step::kOk) c.consume(len);
            } else {
                s = decode_run(StreamSource{c}, line, pixels, width, ps, n, const_last, L);
            }
            if (s != Step::kOk) return s;
            break;
        }
        default:
            c.set_fault(pxr::kFaultPacket);
            return Step::kRead;
        }
    }
    return Step::kOk;
}

#if defined(__x86_64__)
// Sixteen pixels at a time with byte shuffles: the split is most of the
// decoder's time once packets are read with one call each.
struct ShuffleMasks {
    alignas(16) int8_t m[4][4][16];  // [channel][source register][byte]
};
constexpr ShuffleMasks make_masks(int ps) {
    ShuffleMasks s{};
    for (int c = 0; c < ps; ++c)
        for (int r = 0; r < ps; ++r)
            for (int i = 0; i < 16; ++i) {
                int at = i * ps + c - 16 * r;  // byte of pixel i, channel c, in register r
                s.m[c][r][i] = int8_t(at >= 0 && at < 16 ? at : -128);
            }
    return s;
}
constexpr ShuffleMasks kMasks3 = make_masks(3);
constexpr ShuffleMasks kMasks4 = make_masks(4);

typedef long long v2di __attribute__((vector_size(16)));
typedef char v16qi __attribute__((vector_size(16)));

template <int PS>
__attribute__((target("ssse3"))) int split_ssse3(const uint8_t *line, kx_byte *const *rows, int width) {
    const ShuffleMasks &mk = PS == 3 ? kMasks3 : kMasks4;
    int x = 0;
    for (; x + 16 <= width; x += 16, line += 16 * PS) {
        v16qi in[PS];
        for (int r = 0; r < PS; ++r) memcpy(&in[r], line + 16 * r, 16);
        for (int c = 0; c < PS; ++c) {
            v16qi acc = {};
            for (int r = 0; r < PS; ++r) {
                v16qi m;
                memcpy(&m, mk.m[c][r], 16);
                acc |= (v16qi)__builtin_ia32_pshufb128(in[r], m);
            }
            memcpy(rows[c] + x, &acc, 16);
        }
    }
    return x;
}
#endif

// Channel c of pixel x goes to byte x of row c.
void split(pxr_state *st) {
    const auto *line = static_cast<const uint8_t *>(st->line_buf);
    const int width = st->width;
    kx_byte **rows = st->row_ptrs;
    const int ps = st->pixel_size;
    int x = 0;
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3 && ps == 3) x = split_ssse3<3>(line, rows, width);
    if (ssse3 && ps == 4) x = split_ssse3<4>(line, rows, width);
#endif
    line += size_t(x) * size_t(ps);
    for (; x < width; ++x, line += ps)
        for (int ch = 0; ch < ps; ++ch) rows[ch][x] = line[ch];
}

}  // namespace

extern "C" kx_int32 pxr_scan_read(pxr_state *st, kx_int32 y, void *rows_out) {
    // the host numbers scanlines y_bottom..y_top; the index counts them from 0
    if (y < st->y_bottom || y > st->y_top) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_scan, kError, err_tav_STR_bad_scan, int(y));
        return tav__err = TAV_ESCAN;
    }
    const kx_int32 k = st->orientation == 2 ? st->y_top - y : y - st->y_bottom;

    if (!st->scan_offsets && pxr_set_scan_fseek(st) != TAV_OK)
        return fail_read(st, y, pxr::Fault(st->read_fault));
    const int64_t at = st->scan_offsets[k];
    if (at == kPxrNoOffset) return fail_read(st, y, pxr::kFaultUnindexed);

    // in-order reading lands where the last scanline ended: no seek at all
    Cursor c(st->file, st->read_pos);
    if (st->read_pos < 0 || at < st->read_pos) {
        if (!c.seek(at)) return fail_read(st, y, c.fault());
    } else if (at > st->read_pos) {
        if (!c.skip(at - st->read_pos)) return fail_read(st, y, c.fault());
    }
    st->cur_line = k;

    if (!st->encoded) {
        if (!c.read(st->line_buf, size_t(st->line_size))) return fail_read(st, y, c.fault());
    } else {
        switch (decode_packets(st, c)) {
        case Step::kOk:
            break;
        case Step::kRead:
            return fail_read(st, y, c.fault());
        case Step::kDecode:
            return fail_decode(st, y);
        }
    }
    st->read_pos = c.pos();
    split(st);
    *static_cast<kx_byte ***>(rows_out) = st->row_ptrs;
    return tav__err = TAV_OK;
}
