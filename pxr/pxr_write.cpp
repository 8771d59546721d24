// Writer open: decides whether the host's image fits a Pixar picture file,
// creates the file, prepares the encoder's state and writes the header and
// tile table, leaving the stream at the first scanline (offset 8192).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_error.h"
#include "pxr.h"

namespace {

void refuse(const image_object *object, int number, const char *deftext) {
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, number, kPxrError, deftext, object->key);
    tav__err = TAV_EFORMAT;
}

bool width_ok(kx_int32 w) {
    return w == 8 || w == 12;
}

// A window side as the message prints it; the true size may not fit an int.
int side_for_report(int64_t n) {
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
}

// What the open did to the file system and the state, undone on failure.
void undo_open(pxr_state *st, const char *path, bool created_regular) {
    // only a file this open made may go; a FIFO or a device the name
    // happened to point at is left alone
    const bool made_file = st->file && st->owns_file && created_regular;
    pxr_release(st);
    if (made_file) remove(path);
    st->owns_file = 0;
}

// Header offsets, blocks and tile_ptr count from the start of the stream: a
// stream that stands elsewhere (standard output after other output) or that
// appends every write (">>") would take a picture whose seeks land elsewhere.
bool positionable_at_start(FILE *f) {
    const int flags = fcntl(fileno(f), F_GETFL);
    if (ftello(f) == 0 && flags >= 0 && (flags & O_APPEND) == 0) return true;
    errno = ESPIPE;
    return false;
}

// The header and tile table, field by field, least significant byte first.
bool write_header(FILE *f, const pxr_state *st, const image_info *ii) {
    using namespace pxr;
    if (!positionable_at_start(f)) return false;
    if (!put_u32le(f, kMagic) || !put_u16le(f, kPicVersion)) return false;

    char label[kLabelLen] = {};
    snprintf(label, sizeof label, TAV_LITERAL_HARD_PXR_LABEL_GAMMA, double(ii->gamma));
    if (fwrite_unlocked(label, 1, sizeof label, f) != sizeof label) return false;
    if (!put_u32le(f, 0)) return false;

    if (fseeko(f, kOffPicHeight, SEEK_SET) != 0) return false;
    const unsigned fields[] = {
        unsigned(st->height),  // pic_height
        unsigned(st->width),   // pic_width
        unsigned(st->height),  // tile_height
        unsigned(st->width),   // tile_width
        unsigned(st->pixel_size == 3 ? kFormatRgb : kFormatRgbMatte),
        unsigned(ii->chan_width == 12 ? kStorage12Bit : kStorage8Bit),
        unsigned(kBlockSize),  // blocking
        unsigned(kReserved430),
        0u,  // x_offset
        0u,  // y_offset
    };
    for (unsigned v : fields)
        if (!put_u16le(f, v & 0xFFFF)) return false;

    if (fseeko(f, kOffTilePtr, SEEK_SET) != 0) return false;
    if (!put_u32le(f, uint32_t(kHeaderSize))) return false;
    return fseeko(f, kHeaderSize, SEEK_SET) == 0;
}

}  // namespace

extern "C" int TAV_pxr_verify(image_object *object) {
    tav__err = TAV_OK;
    const image_info *ii = object->info;
    if (!ii) return tav__err = TAV_EFORMAT;

    if (object->image_count != 1) refuse(object, TAV_MSG_bad_image_ct, err_tav_STR_bad_image_ct);

    const char *fmt = ii->format_type ? ii->format_type : "";
    if (strcmp(fmt, TAV_LITERAL_HARD_FORMAT_TYPE_RGB) != 0) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_nosupp_format, kPxrError,
                       err_tav_STR_nosupp_format, object->key, fmt);
        tav__err = TAV_EFORMAT;
    }

    if (ii->chan_type != 1)
        refuse(object, TAV_MSG_nosupp_chan_type, err_tav_STR_nosupp_chan_type);
    else if (!width_ok(ii->chan_width))
        refuse(object, TAV_MSG_nosupp_chan_width, err_tav_STR_nosupp_chan_width);

    if (ii->matte_count == 0) {
        // nothing to check
    } else if (ii->matte_count >= 2) {
        refuse(object, TAV_MSG_nosupp_matte_multi, err_tav_STR_nosupp_matte_multi);
    } else if (ii->matte_type != 1) {
        refuse(object, TAV_MSG_nosupp_matte_type, err_tav_STR_nosupp_matte_type);
    } else if (!width_ok(ii->matte_width)) {
        refuse(object, TAV_MSG_nosupp_matte_width, err_tav_STR_nosupp_matte_width);
    }

    if (ii->aux_count != 0)
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_nosupp_aux_chan, kPxrWarning,
                       err_tav_STR_nosupp_aux_chan, object->key);

    // one sample width for the whole pixel, also when there is no matte
    if (ii->chan_width != ii->matte_width) tav__err = TAV_EFORMAT;

    // Readers take three colour channels and at most a matte: any other count
    // (or a negative one, which would shrink the pixel) reads back as another
    // picture.
    if (ii->chan_count != 3 || ii->matte_count < 0 || ii->aux_count < 0) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_chan_count, kPxrError,
                       err_tav_STR_pxr_bad_chan_count, object->key, int(ii->chan_count), int(ii->matte_count),
                       int(ii->aux_count));
        tav__err = TAV_EFORMAT;
    }

    // The 16-bit header fields are read back signed: a side outside 1..32767
    // would be stored as another size.
    const tav_window &w = ii->image_window;
    const int64_t width = int64_t(w.x_max) - w.x_min + 1;
    const int64_t height = int64_t(w.y_max) - w.y_min + 1;
    if (width < 1 || width > pxr::kMaxDimension || height < 1 || height > pxr::kMaxDimension) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_window, kPxrError,
                       err_tav_STR_pxr_bad_window, object->key, side_for_report(width),
                       side_for_report(height));
        tav__err = TAV_EFORMAT;
    }
    return tav__err;
}

extern "C" int TAV_pxr_w_open(image_object *object) {
    if (TAV_pxr_verify(object) != 0) return 0;
    const image_info *ii = object->info;

    object->data = static_cast<pxr_state **>(ERR_malloc(sizeof(pxr_state *)));
    if (!object->data) {
        tav__err = TAV_ENOMEM;
        return 0;
    }
    *object->data = nullptr;
    auto *st = static_cast<pxr_state *>(ERR_malloc(sizeof(pxr_state)));
    *object->data = st;
    if (!st) {
        tav__err = TAV_ENOMEM;
        return 0;
    }
    // every pointer null, every count 0: the state has no stream yet; the
    // stream buffer is the stream's to fill
    memset(static_cast<void *>(st), 0, offsetof(pxr_state, io_buf));

    const bool twelve_bit = ii->chan_width == 12;
    object->scan_func = twelve_bit ? pxr_scan_write_short : pxr_scan_write;
    object->close_func = pxr_close;

    const char *path = object->name;
    bool created_regular = false;
    if (strcmp(object->name, TAV_LITERAL_HARD_DEV_STDOUT) == 0) {
        st->file = stdout;
    } else {
        if (!object->name_is_path)
            path =
                tav__build_handle(getenv(TAV_LITERAL_HARD_ENV_IMG_DIR), object->name, object->handle_extra);
        st->file = fopen(path, "w");
        if (!st->file) {
            int e = errno;
            ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_file_open, kPxrError,
                           err_tav_STR_bad_file_open, path, strerror(e));
            tav__err = TAV_EOPEN;
            return 0;
        }
        st->owns_file = 1;
        struct stat sb;
        created_regular = fstat(fileno(st->file), &sb) == 0 && S_ISREG(sb.st_mode);
        setvbuf(st->file, st->io_buf, _IOFBF, sizeof st->io_buf);
    }

    const tav_window &w = ii->image_window;
    int ps = ii->chan_count + ii->matte_count + ii->aux_count;
    st->pixel_size = ps > pxr::kMaxPixelSize ? pxr::kMaxPixelSize : ps;
    st->width = w.x_max - w.x_min + 1;
    st->height = w.y_max - w.y_min + 1;
    st->y_top = w.y_max;
    st->y_bottom = w.y_min;
    // stored scanlines are counted from 0 whatever the window's y_min
    st->cur_line = 0;
    st->line_size = st->width * st->pixel_size;
    st->mode = 'w';
    st->orientation = ii->orientation;
    st->sample_bytes = twelve_bit ? 2 : 1;

    st->line_buf = ERR_malloc(size_t(st->line_size) * size_t(st->sample_bytes) + kPxrLineSlack);
    if (!st->line_buf) {
        undo_open(st, path, created_regular);
        tav__err = TAV_ENOMEM;
        return 0;
    }

    if (!write_header(st->file, st, ii)) {
        int e = errno;
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_write, kPxrError, err_tav_STR_bad_write,
                       object->name, strerror(e));
        undo_open(st, path, created_regular);
        tav__err = TAV_EWRITE;
        return 0;
    }
    tav__err = TAV_OK;
    return 1;
}
