// The scanline offset index: one walk over the tile data, decoding no pixel,
// that records where every stored scanline starts, so that the decoder can
// go straight to any scanline afterwards.
#include "pxr.h"
#include "pxr_scan.h"

namespace {

using pxr::Cursor;
using pxr::Fault;

// Pixels produced by n run entries of entry_bytes each (a repeat byte first).
int64_t run_pixels(const uint8_t *body, int n, int entry_bytes) {
    int64_t pixels = 0;
    for (int i = 0; i < n; ++i) pixels += int64_t(body[size_t(i) * size_t(entry_bytes)]) + 1;
    return pixels;
}

// Steps over the packets of one stored scanline.
Fault walk_scanline(pxr_state *st, Cursor &c, const pxr::BlockEdge &edge, uint8_t *scratch) {
    const int ps = st->pixel_size;
    int64_t pixels = 0;
    while (pixels < st->width) {
        int n, kind;
        if (!pxr::read_head(c, edge, n, kind)) return c.fault();
        bool ok = true;
        switch (kind) {
            case pxr::kSkip:
                ok = c.skip(edge.next(c.pos()) - c.pos());
                break;
            case pxr::kDump:
                ok = c.skip(int64_t(n) * ps);
                pixels += n;
                break;
            case pxr::kDumpConstLast:
                ok = c.skip(int64_t(n) * (ps - 1) + 1);
                pixels += n;
                break;
            case pxr::kRun:
            case pxr::kRunConstLast: {
                // more entries than pixels cannot belong to one scanline
                if (n > st->width) return Fault::kPacket;
                if (kind == pxr::kRunConstLast && !c.skip(1)) return c.fault();
                const int entry = kind == pxr::kRun ? ps + 1 : ps;
                const size_t len = size_t(n) * size_t(entry);
                if (const uint8_t *w = c.window(len)) {
                    pixels += run_pixels(w, n, entry);
                    c.consume(len);
                } else {
                    ok = c.read(scratch, len);
                    if (ok) pixels += run_pixels(scratch, n, entry);
                }
                break;
            }
            default:
                return Fault::kPacket;
        }
        if (!ok) return c.fault();
    }
    return Fault::kNone;
}

}  // namespace

Fault pxr::build_index(pxr_state *st) {
    const size_t height = size_t(st->height > 0 ? st->height : 0);
    // the open refused sizes that overflow, so these products are exact
    const size_t scratch_len = size_t(st->width) * size_t(st->pixel_size + 1);
    auto *scratch = static_cast<uint8_t *>(ERR_malloc(scratch_len));
    auto *offsets = static_cast<int64_t *>(ERR_malloc((height ? height : 1) * sizeof(int64_t)));
    if (!scratch || !offsets) {
        if (scratch) ERR_free(scratch);
        if (offsets) ERR_free(offsets);
        return Fault::kNoMemory;
    }
    for (size_t k = 0; k < height; ++k) offsets[k] = kPxrNoOffset;
    st->scan_offsets = offsets;  // from here on it stays, whatever the walk finds

    Cursor c(st->file, -1);
    Fault why = Fault::kNone;
    if (!c.seek(st->tile_offset)) {
        why = c.fault();
    } else if (height > 0) {
        offsets[0] = st->tile_offset;
        if (!st->encoded) {
            // raw scanlines have one length; the file's length is the decoder's business
            for (size_t k = 1; k < height; ++k) offsets[k] = st->tile_offset + int64_t(k) * st->line_size;
        } else {
            const pxr::BlockEdge edge(st->block_size);
            for (size_t k = 1; k < height && why == Fault::kNone; ++k) {
                why = walk_scanline(st, c, edge, scratch);
                if (why == Fault::kNone) offsets[k] = c.pos();
            }
        }
        if (why == Fault::kNone && !c.seek(offsets[0])) why = c.fault();
    }
    ERR_free(scratch);
    // after a failure the stream stands wherever the walk stopped
    st->read_pos = why == Fault::kNone ? c.pos() : -1;
    return why;
}

extern "C" int pxr_set_scan_fseek(pxr_state *st) {
    const Fault why = pxr::build_index(st);
    return tav__err = why == Fault::kNone ? TAV_OK : why == Fault::kNoMemory ? TAV_ENOMEM : TAV_EREAD;
}
