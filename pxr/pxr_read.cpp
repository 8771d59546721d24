// The reader open: finds and opens a Pixar picture file, checks its header,
// describes the image to the host and prepares the buffers that decoding
// needs. No picture data is read here; the offset index is built on the
// first scanline request.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_dst.h"
#include "kx_error.h"
#include "kx_fmt.h"
#include "pxr.h"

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

enum class HeaderStep { kOk, kRead, kMagic, kStorage };

// The gamma of a label this system wrote, else 1.0.
float label_gamma(const char (&label)[pxr::kLabelLen]) {
    char text[pxr::kLabelLen + 1];
    memcpy(text, label, sizeof label);
    text[pxr::kLabelLen] = '\0';
    float gamma = 1.0f;
    const char *prefix = TAV_LITERAL_HARD_PXR_LABEL_PREFIX;
    if (strncmp(text, prefix, strlen(prefix)) == 0) {
        float g;
        if (sscanf(text, TAV_LITERAL_HARD_PXR_LABEL_GAMMA, &g) == 1) gamma = g;
    }
    return gamma;
}

HeaderStep read_header(FILE *f, Header &h) {
    using namespace pxr;
    unsigned ignored;
    uint32_t spare;
    if (!get_u32le(f, h.magic)) return HeaderStep::kRead;
    if (h.magic != kMagic) return HeaderStep::kMagic;
    char label[kLabelLen];
    if (!get_u16le(f, ignored) || fread(label, 1, sizeof label, f) != sizeof label) return HeaderStep::kRead;
    h.gamma = label_gamma(label);
    if (!get_u32le(f, spare)) return HeaderStep::kRead;
    int pic_height, pic_width, reserved;
    if (fseeko(f, kOffPicHeight, SEEK_SET) != 0 || !get_s16le(f, pic_height) || !get_s16le(f, pic_width) ||
        !get_s16le(f, h.tile_height) || !get_s16le(f, h.tile_width) || !get_s16le(f, h.pic_format) ||
        !get_s16le(f, h.pic_storage))
        return HeaderStep::kRead;
    if ((h.pic_storage & ~kStorageRawBit) != 0) return HeaderStep::kStorage;
    if (!get_s16le(f, h.blocking) || !get_s16le(f, reserved) || !get_s16le(f, h.x_offset) ||
        !get_s16le(f, h.y_offset))
        return HeaderStep::kRead;
    if (fseeko(f, kOffTilePtr, SEEK_SET) != 0 || !get_u32le(f, h.tile_ptr)) return HeaderStep::kRead;
    return HeaderStep::kOk;
}

FILE *open_stream(image_object *obj) {
    if (strcmp(obj->name, TAV_LITERAL_HARD_DEV_STDIN) == 0) return stdin;
    if (obj->name_is_path) return fopen(obj->name, "r");
    if (FILE *f = fopen(tav__build_handle(nullptr, obj->name, obj->handle_extra), "r")) return f;
    return fopen(tav__build_handle(getenv(TAV_LITERAL_HARD_ENV_IMG_DIR), obj->name, obj->handle_extra), "r");
}

// The aspect of the image from the host's resolution table: an entry of the
// key's own first, then a Pixar one, then any; else the pixel ratio.
void find_aspect(image_object *obj, image_info *ii) {
    const char *key = obj->key ? obj->key : "";
    const size_t key_len = strlen(key);
    for (int pass = 1; pass <= 3; ++pass) {
        FMT_init(tav__msg_cat);
        while (const resolution_entry *e = FMT_info()) {
            if (e->width != ii->image_width || e->height != ii->image_height || !e->name) continue;
            if (pass == 1 && strncmp(e->name, key, key_len) != 0) continue;
            if (pass == 2 && strncmp(e->name, "pixar", 5) != 0) continue;
            ii->aspect_name = DST_ds_copy(e->name);
            ii->aspect = e->aspect;
            return;
        }
    }
    ii->aspect_name = DST_ds_copy(pxr_literal(TAV_LIT_ASPECT_unknown, TAV_LITERAL_STR_ASPECT_unknown));
    ii->aspect = float(ii->image_width) / float(ii->image_height);
}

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

// a * b * c as a byte count, false when it does not fit
bool product(size_t a, size_t b, size_t c, size_t &out) {
    size_t ab;
    return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, &out);
}

// Gives back what a failed open had taken for the file; the state itself,
// the image information and the labels stay with the object for the host.
int fail(pxr_state *st, kx_int32 status) {
    pxr_release(st);
    tav__err = status;
    return 0;
}

int fail_read(image_object *obj, pxr_state *st) {
    int err = errno;
    const char *why = st->file && !ferror(st->file) && feof(st->file)
                          ? pxr_literal(TAV_LIT_PXR_READ_EOF, TAV_LITERAL_STR_PXR_READ_EOF)
                          : strerror(err);
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_read, kPxrError, err_tav_STR_bad_read,
                   obj->name, why);
    return fail(st, TAV_EREAD);
}

}  // namespace

extern "C" int TAV_pxr_r_open(image_object *obj) {
    // 1. the cell and the state
    obj->data = static_cast<pxr_state **>(ERR_malloc(sizeof(pxr_state *)));
    if (!obj->data) return tav__err = TAV_ENOMEM, 0;
    *obj->data = nullptr;
    auto *st = static_cast<pxr_state *>(ERR_malloc(sizeof(pxr_state)));
    if (!st) return tav__err = TAV_ENOMEM, 0;
    // everything but the stream buffer, which is the stream's to fill
    memset(static_cast<void *>(st), 0, offsetof(pxr_state, io_buf));
    st->mode = 'r';
    st->read_pos = -1;
    *obj->data = st;
    obj->image_count = 1;

    // 2. the image information, with the host's initial values
    obj->info = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
    if (!obj->info) return fail(st, TAV_ENOMEM);
    tav__init_ifd(obj);
    image_info *ii = obj->info;

    // 3. the functions
    obj->scan_func = pxr_scan_read;
    obj->close_func = pxr_close;

    // 4. the stream
    errno = 0;
    st->file = open_stream(obj);
    if (!st->file) {
        int err = errno;
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_file_open, kPxrError,
                       err_tav_STR_bad_file_open, obj->name, strerror(err));
        return fail(st, TAV_EOPEN);
    }
    st->owns_file = st->file != stdin;
    if (st->owns_file) setvbuf(st->file, st->io_buf, _IOFBF, sizeof st->io_buf);

    // 5. the header
    Header h;
    switch (read_header(st->file, h)) {
        case HeaderStep::kOk:
            break;
        case HeaderStep::kRead:
            return fail_read(obj, st);
        case HeaderStep::kMagic:
            ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_magic, kPxrError,
                           err_tav_STR_pxr_bad_magic, obj->name, unsigned(h.magic), unsigned(pxr::kMagic));
            return fail(st, TAV_EREAD);
        case HeaderStep::kStorage:
            ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_not_8_bit, kPxrError,
                           err_tav_STR_pxr_not_8_bit, obj->name);
            return fail(st, TAV_EREAD);
    }
    st->encoded = (h.pic_storage & pxr::kStorageRawBit) == 0;
    // sizes that no buffer can be made for, and a block size the block rule would divide by
    if (h.tile_width < 1 || h.tile_height < 1) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_tile_size, kPxrError,
                       err_tav_STR_pxr_bad_tile_size, obj->name, h.tile_width, h.tile_height);
        return fail(st, TAV_EREAD);
    }
    if (st->encoded && h.blocking < 1) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_blocking, kPxrError,
                       err_tav_STR_pxr_bad_blocking, obj->name, h.blocking);
        return fail(st, TAV_EREAD);
    }
    st->block_size = h.blocking;
    st->tile_offset = h.tile_ptr;
    // a bad offset shows on the first scanline request
    (void)fseeko(st->file, off_t(st->tile_offset), SEEK_SET);

    // 6. to 11. the description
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

    // 12. the state; the decoder moves at most four samples a pixel
    const long pixel_size = long(ii->aux_count) + ii->chan_count + ii->matte_count;
    if (pixel_size > pxr::kMaxPixelSize) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_too_many_chans, kPxrError,
                       err_tav_STR_pxr_too_many_chans, obj->name, int(pixel_size));
        return fail(st, TAV_EFORMAT);
    }
    if (pixel_size < ii->chan_count) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_too_few_chans, kPxrError,
                       err_tav_STR_pxr_too_few_chans, obj->name, int(pixel_size));
        return fail(st, TAV_EFORMAT);
    }
    st->pixel_size = kx_int32(pixel_size);
    st->width = ii->image_width;
    st->height = ii->image_height;
    st->y_top = w.y_max;
    st->y_bottom = w.y_min;
    st->cur_line = w.y_min;
    st->sample_bytes = ii->chan_width == 12 ? 2 : 1;
    size_t line_bytes;
    if (!product(size_t(st->width), size_t(st->pixel_size), size_t(st->sample_bytes), line_bytes) ||
        line_bytes > size_t(INT32_MAX)) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_tile_size, kPxrError,
                       err_tav_STR_pxr_bad_tile_size, obj->name, h.tile_width, h.tile_height);
        return fail(st, TAV_EREAD);
    }
    st->line_size = st->width * st->pixel_size;

    // 13. the orientation is the host's for the key; the file carries none
    ii->orientation = TAV_find(obj->key)->orientation;
    st->orientation = ii->orientation;

    // 14. the line buffer and the channel rows, all rows in one block
    st->line_buf = ERR_malloc(line_bytes);
    if (!st->line_buf) return fail(st, TAV_ENOMEM);
    st->row_ptrs = static_cast<kx_byte **>(ERR_malloc(size_t(st->pixel_size) * sizeof(kx_byte *)));
    if (!st->row_ptrs) return fail(st, TAV_ENOMEM);
    st->row_ptrs[0] = nullptr;
    auto *rows = static_cast<kx_byte *>(ERR_malloc(line_bytes));
    if (!rows) return fail(st, TAV_ENOMEM);
    const size_t row_bytes = size_t(st->width) * size_t(st->sample_bytes);
    for (int c = 0; c < st->pixel_size; ++c) st->row_ptrs[c] = rows + size_t(c) * row_bytes;
    return 1;
}
