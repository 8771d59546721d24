// The reader open: finds and opens a Pixar picture file, checks its header,
// describes the image to the host and prepares the buffers that decoding
// needs. No picture data is read here; the offset index is built on the
// first scanline request.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_checked.h"
#include "kx_dst.h"
#include "kx_error.h"
#include "kx_fmt.h"
#include "pxr.h"
#include "pxr_header.h"

namespace {

// The header fields the reader uses, as read (16-bit fields signed).
struct Header {
    uint32_t magic = 0;
    float gamma = 1.0f;
    int tile_height = 0, tile_width = 0;
    int pic_format = 0, pic_storage = 0;
    int blocking = 0, x_offset = 0, y_offset = 0;
    uint32_t tile_ptr = 0;
};

// The reason text of a failed header read: the system's, or ours when the
// file simply ended.
kx_int32 header_unreadable(const image_object *obj, bool ended) {
    const int err = errno;
    const char *why = ended ? pxr_literal(TAV_LIT_PXR_READ_EOF, TAV_LITERAL_STR_PXR_READ_EOF) : strerror(err);
    return PXR_FAIL(TAV_EREAD, bad_read, obj->name, why);
}

// The header fields, checked before anything is sized from them; the
// reader starts at the first stored scanline. The header is read with one
// pread from the start of the file, as every scanline is read after it, and
// its fields are taken in the file's order: a file cut short fails at the
// first field it lacks, after the checks of the fields before it.
kx_int32 read_header(const image_object *obj, pxr_state *st, Header &h) {
    using namespace pxr;
    uint8_t head[kReadHeaderEnd];
    bool ended;
    errno = 0;
    const size_t got = pread_full(fileno(st->file), head, sizeof head, 0, sizeof head, ended);
    auto holds = [got](long end) { return got >= size_t(end); };
    if (!holds(kOffMagic + 4)) return header_unreadable(obj, ended);
    h.magic = u32le_at(head + kOffMagic);
    if (h.magic != kMagic)
        return PXR_FAIL(TAV_EREAD, pxr_bad_magic, obj->name, unsigned(h.magic), unsigned(kMagic));
    // pic_version, the label and hdr_spare
    if (!holds(kOffHdrSpare + 4)) return header_unreadable(obj, ended);
    // the number the label's pattern reaches, whatever it is; else 1.0
    const LabelGamma gamma = label_gamma(reinterpret_cast<const char *>(head + kOffLabel), kLabelLen);
    h.gamma = gamma.scanned ? gamma.number : 1.0f;
    // pic_height and pic_width are not used
    if (!holds(kOffPicStorage + 2)) return header_unreadable(obj, ended);
    h.tile_height = s16le_at(head + kOffTileHeight);
    h.tile_width = s16le_at(head + kOffTileWidth);
    h.pic_format = s16le_at(head + kOffPicFormat);
    h.pic_storage = s16le_at(head + kOffPicStorage);
    // 12-bit files only when the host asks for 12-bit samples, and only as
    // the writer makes them: packet-encoded
    st->twelve_bit = h.pic_storage == kStorage12Bit && obj->info->chan_width == 12;
    if (h.pic_storage == (kStorage12Bit | kStorageRawBit) && obj->info->chan_width == 12)
        return PXR_FAIL(TAV_EREAD, pxr_raw_12_bit, obj->name);
    if ((h.pic_storage & ~kStorageRawBit) != 0 && !st->twelve_bit)
        return PXR_FAIL(TAV_EREAD, pxr_not_8_bit, obj->name);
    // reserved_430 is not used
    if (!holds(kOffYOffset + 2)) return header_unreadable(obj, ended);
    h.blocking = s16le_at(head + kOffBlocking);
    h.x_offset = s16le_at(head + kOffXOffset);
    h.y_offset = s16le_at(head + kOffYOffset);
    if (!holds(kOffTilePtr + 4)) return header_unreadable(obj, ended);
    h.tile_ptr = u32le_at(head + kOffTilePtr);

    st->encoded = !storage_is_raw(h.pic_storage);
    // sizes that no buffer can be made for, and a block size the block rule would divide by
    if (h.tile_width < 1 || h.tile_height < 1)
        return PXR_FAIL(TAV_EREAD, pxr_bad_tile_size, obj->name, h.tile_width, h.tile_height);
    if (st->encoded && h.blocking < 1) return PXR_FAIL(TAV_EREAD, pxr_bad_blocking, obj->name, h.blocking);
    st->block_size = h.blocking;
    st->tile_offset = h.tile_ptr;
    // the reader starts there; a bad offset shows on the first scanline request
    st->read_pos = st->tile_offset;
    return TAV_OK;
}

// The stream of the file a reader open of obj reads. A FIFO found on the
// way is not waited on: it is refused as a pipe on standard input is, where
// the header's pread fails, and no other place is tried for it.
kx_int32 open_file(image_object *obj, pxr_state *st) {
    errno = 0;
    bool refused = false;
    if (pxr::reads_standard_input(obj)) {
        st->file = stdin;
    } else {
        int fd = -1;
        pxr::open_reader_path(obj, [&](const char *path) {
            fd = pxr::open_seekable(path, refused);
            return fd >= 0 || refused;
        });
        if (fd >= 0 && !(st->file = fdopen(fd, "r"))) {
            const int err = errno;
            close(fd);
            errno = err;
        }
    }
    // the host's name for the file, which is what its user gave
    if (refused) return PXR_FAIL(TAV_EREAD, bad_read, obj->name, strerror(ESPIPE));
    if (!st->file) return PXR_FAIL(TAV_EOPEN, bad_file_open, obj->name, strerror(errno));
    // nothing is read through the stream: the header and the scanlines go
    // through pread on its descriptor
    st->owns_file = st->file != stdin;
    return TAV_OK;
}

// The entry of the host's resolution table for the image's size: one whose
// name starts with the key first, then a Pixar one, then any. Each pass is a
// walk of its own through the host's one cursor, restarted by FMT_init, which
// is all of the table a host has to offer.
const resolution_entry *find_resolution(const image_object *obj, const image_info *ii) {
    const char *key = obj->key ? obj->key : "";
    const size_t key_len = strlen(key);
    for (int pass = 1; pass <= 3; ++pass) {
        FMT_init(tav__msg_cat);
        while (const resolution_entry *e = FMT_info()) {
            if (e->width != ii->image_width || e->height != ii->image_height || !e->name) continue;
            if (pass == 1 && strncmp(e->name, key, key_len) != 0) continue;
            if (pass == 2 && strncmp(e->name, "pixar", 5) != 0) continue;
            return e;
        }
    }
    return nullptr;
}

// The aspect of the image from the host's resolution table; else the pixel ratio.
void find_aspect(image_object *obj, image_info *ii) {
    if (const resolution_entry *e = find_resolution(obj, ii)) {
        ii->aspect_name = DST_ds_copy(e->name);
        ii->aspect = e->aspect;
        return;
    }
    ii->aspect_name = DST_ds_copy(pxr_literal(TAV_LIT_ASPECT_unknown, TAV_LITERAL_STR_ASPECT_unknown));
    ii->aspect = float(ii->image_width) / float(ii->image_height);
}

// The labels are the catalog's texts: the file's own label only carries its gamma.
void fill_labels(image_object *obj, bool encoded) {
    obj->description = DST_ds_copy(pxr_literal(TAV_LIT_DESC_unknown, TAV_LITERAL_STR_DESC_unknown));
    obj->program = DST_ds_copy(pxr_literal(TAV_LIT_PROG_unknown, TAV_LITERAL_STR_PROG_unknown));
    obj->machine = DST_ds_copy(pxr_literal(TAV_LIT_MACHINE_unknown, TAV_LITERAL_STR_MACHINE_unknown));
    obj->user = DST_ds_copy(pxr_literal(TAV_LIT_USER_unknown, TAV_LITERAL_STR_USER_unknown));
    obj->date = DST_ds_copy(pxr_literal(TAV_LIT_DATE_unknown, TAV_LITERAL_STR_DATE_unknown));
    obj->time = DST_ds_copy(pxr_literal(TAV_LIT_TIME_unknown, TAV_LITERAL_STR_TIME_unknown));
    obj->filter = DST_ds_copy(pxr_literal(TAV_LIT_FILTER_unknown, TAV_LITERAL_STR_FILTER_unknown));
    obj->compression = DST_ds_copy(
        encoded ? pxr_literal(TAV_LIT_COMPRESSION_TYPE_RLE, TAV_LITERAL_STR_COMPRESSION_TYPE_RLE)
                : pxr_literal(TAV_LIT_COMPRESSION_TYPE_RAW, TAV_LITERAL_STR_COMPRESSION_TYPE_RAW));
}

// What the host learns of the picture. The file carries no chromaticities:
// the host is given those of broadcast video, which these pictures were
// made for.
void describe(image_object *obj, const pxr_state *st, const Header &h) {
    image_info *ii = obj->info;
    ii->image_window = {h.x_offset, h.x_offset + h.tile_width - 1, h.y_offset,
                        h.y_offset + h.tile_height - 1};
    ii->active_window = ii->image_window;
    ii->chan_count = 3;
    ii->matte_count = h.pic_format & pxr::kFormatMatteBit;
    ii->info_kind = 1;
    ii->gamma = h.gamma;
    obj->chroma_red = {0.67f, 0.33f, 0.0f};
    obj->chroma_green = {0.21f, 0.71f, 0.08f};
    obj->chroma_blue = {0.14f, 0.08f, 0.78f};
    obj->chroma_white = {0.31f, 0.316f, 0.374f};
    fill_labels(obj, st->encoded);
    const tav_window &w = ii->image_window;
    ii->image_width = w.x_max - w.x_min + 1;
    ii->image_height = w.y_max - w.y_min + 1;
    find_aspect(obj, ii);
    ii->format_type = DST_ds_copy(TAV_LITERAL_HARD_FORMAT_TYPE_RGB);
}

// The scanline geometry of the state, refused when the decoder could not
// move such pixels or no line buffer could be sized for them.
kx_int32 lay_out_lines(image_object *obj, pxr_state *st, const Header &h) {
    image_info *ii = obj->info;
    const long pixel_size = long(ii->aux_count) + ii->chan_count + ii->matte_count;
    if (pixel_size > pxr::kMaxPixelSize)
        return PXR_FAIL(TAV_EFORMAT, pxr_too_many_chans, obj->name, int(pixel_size));
    if (pixel_size < ii->chan_count)
        return PXR_FAIL(TAV_EFORMAT, pxr_too_few_chans, obj->name, int(pixel_size));
    const tav_window &w = ii->image_window;
    st->pixel_size = kx_int32(pixel_size);
    st->width = ii->image_width;
    st->height = ii->image_height;
    st->y_top = w.y_max;
    st->y_bottom = w.y_min;
    st->cur_line = w.y_min;
    st->sample_bytes = ii->chan_width == 12 ? 2 : 1;
    uint64_t line_bytes;
    if (!kx::checked_product({uint64_t(st->width), uint64_t(st->pixel_size), uint64_t(st->sample_bytes)},
                             line_bytes) ||
        line_bytes > uint64_t(INT32_MAX))
        return PXR_FAIL(TAV_EREAD, pxr_bad_tile_size, obj->name, h.tile_width, h.tile_height);
    st->line_size = st->width * st->pixel_size;
    // the file carries no orientation: it is the host's for the key
    ii->orientation = TAV_find(obj->key)->orientation;
    st->orientation = ii->orientation;
    return TAV_OK;
}

// The line buffer and the channel rows, all rows in one block.
kx_int32 allocate_rows(pxr_state *st) {
    const size_t line_bytes = size_t(st->line_size) * size_t(st->sample_bytes);
    st->line_buf = ERR_malloc(line_bytes);
    if (!st->line_buf) return TAV_ENOMEM;
    st->row_ptrs = static_cast<kx_byte **>(ERR_malloc(size_t(st->pixel_size) * sizeof(kx_byte *)));
    if (!st->row_ptrs) return TAV_ENOMEM;
    st->row_ptrs[0] = nullptr;
    auto *rows = static_cast<kx_byte *>(ERR_malloc(line_bytes));
    if (!rows) return TAV_ENOMEM;
    const size_t row_bytes = size_t(st->width) * size_t(st->sample_bytes);
    for (int c = 0; c < st->pixel_size; ++c) st->row_ptrs[c] = rows + size_t(c) * row_bytes;
    return TAV_OK;
}

kx_int32 open_for_reading(image_object *obj, pxr_state *st) {
    obj->image_count = 1;
    obj->info = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
    if (!obj->info) return TAV_ENOMEM;
    tav__init_ifd(obj);
    obj->scan_func = pxr_scan_read;
    obj->close_func = pxr_close;
    Header h;
    kx_int32 status = open_file(obj, st);
    if (status == TAV_OK) status = read_header(obj, st, h);
    if (status != TAV_OK) return status;
    describe(obj, st, h);
    status = lay_out_lines(obj, st, h);
    if (status != TAV_OK) return status;
    return allocate_rows(st);
}

}  // namespace

extern "C" int TAV_pxr_r_open(image_object *obj) {
    pxr_state *st = pxr_new_state(obj, 'r');
    const kx_int32 status = st ? open_for_reading(obj, st) : TAV_ENOMEM;
    if (status == TAV_OK) return 1;
    // what the open took for the file goes; the state, the image information
    // and the labels stay with the object for the host to release
    if (st) pxr_release(st);
    tav__err = status;
    return 0;
}
