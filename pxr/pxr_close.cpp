// Close of both directions: finishes a written file (pads its last block and
// writes the tile length), then releases the stream and the buffers and hands
// the object back to the host.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "pxr.h"

namespace {

// Pads the tile data to a whole block and stores its length in tile_len.
bool finish_written_file(pxr_state *st) {
    FILE *f = st->file;
    off_t pos = ftello(f);
    if (pos < 0) return false;
    long r = long(pos % pxr::kBlockSize);
    if (r != 0) {
        for (long i = r; i < pxr::kBlockSize; ++i) putc_unlocked(0, f);
        pos += pxr::kBlockSize - r;
    }
    st->tile_length = pos - pxr::kHeaderSize;
    if (st->tile_length < 0) st->tile_length = 0;  // closed before any scanline
    if (fseeko(f, pxr::kOffTileLen, SEEK_SET) != 0) return false;
    if (!pxr::put_u32le(f, uint32_t(st->tile_length))) return false;
    // standard output stays open: what the program writes to it next must
    // follow the picture, not overwrite its header
    if (!st->owns_file && fseeko(f, pos, SEEK_SET) != 0) return false;
    // a full disk shows up only when the buffer goes out: a file whose last
    // bytes were lost must not be reported as finished
    return fflush(f) == 0 && !ferror(f);
}

}  // namespace

pxr_state *pxr_new_state(image_object *object, char mode) {
    object->data = static_cast<pxr_state **>(ERR_malloc(sizeof(pxr_state *)));
    if (!object->data) return nullptr;
    *object->data = nullptr;
    auto *st = static_cast<pxr_state *>(ERR_malloc(sizeof(pxr_state)));
    if (!st) return nullptr;
    // every pointer null, every count 0; io_buf is filled by what reads or writes through it
    memset(static_cast<void *>(st), 0, offsetof(pxr_state, io_buf));
    st->mode = mode;
    *object->data = st;
    return st;
}

void pxr_release(pxr_state *st) {
    if (st->file && st->owns_file) fclose(st->file);
    st->file = nullptr;
    if (st->row_ptrs) {
        if (st->row_ptrs[0]) ERR_free(st->row_ptrs[0]);
        ERR_free(st->row_ptrs);
        st->row_ptrs = nullptr;
    }
    if (st->line_buf) ERR_free(st->line_buf);
    st->line_buf = nullptr;
    if (st->scan_offsets) ERR_free(st->scan_offsets);
    st->scan_offsets = nullptr;
}

extern "C" kx_int32 pxr_close(image_object *object) {
    pxr_state *st = object->data ? *object->data : nullptr;
    if (st) {
        // a file that cannot be finished keeps its stream and buffers: the
        // host decides what happens to it
        if (st->mode == 'w' && st->file && !finish_written_file(st))
            return tav__err = PXR_FAIL(TAV_EWRITE, bad_write, object->name, strerror(errno));
        pxr_release(st);
    }
    tav__free_obj(object);
    return 1;
}
