// 12-bit files: the index walk and the decoder for pixels of 16-bit words.
// The writer makes dumps and one-entry runs only, and 12-bit files are rare
// beside 8-bit ones, so both go packet by packet through the reader, with
// the same block rule and the same limits as the 8-bit path: a scanline
// ends with the packet that brings it to the width, and a packet that would
// take it past the width fails to decode.
#include "pxr_twelve.h"

namespace pxr {

namespace {

constexpr uint16_t be16_at(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// The bytes of a 12-bit pixel of ps samples.
constexpr size_t pixel_bytes(int ps) {
    return 2 * size_t(ps);
}

// The pixels made by n run entries of entry bytes each, a repeat byte first.
int64_t run_pixels(const uint8_t *body, int n, size_t entry) {
    int64_t pixels = 0;
    for (int i = 0; i < n; ++i) pixels += int64_t(body[size_t(i) * entry]) + 1;
    return pixels;
}

// The longest packet bodies, 4096 pixels or run entries, lie in the reader's
// buffer whole: a 12-bit packet is always taken from there.
static_assert(size_t(kMaxPacketCount) * (1 + 2 * kMaxPixelSize) <= kIoBufSize);

struct Rows16 {
    uint16_t *at[kMaxPixelSize];
    int ps;
};

// n pixels of big-endian words at src into the rows from pixel x.
void split(const uint8_t *src, const Rows16 &rows, int x, int n) {
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < rows.ps; ++c, src += 2) rows.at[c][x + i] = be16_at(src);
}

}  // namespace

Fault index_12bit(pxr_state *st, int64_t *offsets, Reader &in) {
    const BlockEdge edge(st->block_size);
    const size_t pb = pixel_bytes(st->pixel_size);
    int64_t pixels = 0;  // made of the scanline being walked
    size_t k = 1;
    while (k < size_t(st->height)) {
        int n, kind;
        if (!read_head(in, edge, n, kind)) return in.fault();
        switch (kind) {
            case kSkip:
                in.seek(edge.next(in.pos()));
                continue;
            case kDump:
                in.skip(int64_t(n) * int64_t(pb));
                pixels += n;
                break;
            case kRun: {
                // more entries than pixels cannot belong to one scanline
                if (n > st->width) return Fault::kPacket;
                const size_t len = size_t(n) * (1 + pb);
                const uint8_t *body = in.window(len);
                if (!body) return in.fault();
                pixels += run_pixels(body, n, 1 + pb);
                in.consume(len);
                break;
            }
            default:
                return Fault::kPacket;
        }
        if (pixels >= st->width) {
            offsets[k++] = in.pos();
            pixels = 0;
        }
    }
    return Fault::kNone;
}

Fault decode_12bit(pxr_state *st, Reader &in) {
    const int width = st->width;
    const size_t pb = pixel_bytes(st->pixel_size);
    Rows16 rows{{}, st->pixel_size};
    for (int c = 0; c < st->pixel_size; ++c) rows.at[c] = reinterpret_cast<uint16_t *>(st->row_ptrs[c]);
    const BlockEdge edge(st->block_size);
    int pixels = 0;
    while (pixels < width) {
        int n, kind;
        if (!read_head(in, edge, n, kind)) return in.fault();
        switch (kind) {
            case kSkip:
                in.seek(edge.next(in.pos()));
                break;
            case kDump: {
                if (n > width - pixels) return Fault::kDecode;
                const size_t len = size_t(n) * pb;
                const uint8_t *body = in.window(len);
                if (!body) return in.fault();
                split(body, rows, pixels, n);
                in.consume(len);
                pixels += n;
                break;
            }
            case kRun: {
                const size_t entry = 1 + pb, len = size_t(n) * entry;
                const uint8_t *body = in.window(len);
                if (!body) return in.fault();
                for (int i = 0; i < n; ++i, body += entry) {
                    const int times = body[0] + 1;
                    if (times > width - pixels) return Fault::kDecode;
                    for (int c = 0; c < rows.ps; ++c) {
                        const uint16_t v = be16_at(body + 1 + 2 * c);
                        for (int t = 0; t < times; ++t) rows.at[c][pixels + t] = v;
                    }
                    pixels += times;
                }
                in.consume(len);
                break;
            }
            default:
                return Fault::kPacket;
        }
    }
    return Fault::kNone;
}

}  // namespace pxr
