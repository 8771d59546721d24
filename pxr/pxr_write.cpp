// Writer open: decides whether the host's image fits a Pixar picture file,
// creates the file, prepares the encoder's state and writes the header and
// tile table, leaving the stream at the first scanline (offset 8192).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_checked.h"
#include "pxr.h"

namespace {

bool width_ok(kx_int32 w) {
    return w == 8 || w == 12;
}

// A window side as the message prints it; the true size may not fit an int.
int side_for_report(int64_t n) {
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
}

// Where the open put its file, for undoing it.
struct Output {
    const char *path = nullptr;
    bool created_regular = false;
};

// What the open did to the file system and the state, undone on failure.
void undo_open(pxr_state *st, const Output &out) {
    // only a file this open made may go; a FIFO or a device the name
    // happened to point at is left alone
    const bool made_file = st->file && st->owns_file && out.created_regular;
    pxr_release(st);
    if (made_file) remove(out.path);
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
    // a picture whose gamma nobody knows says so: the bare prefix, which
    // reads back as 1.0 without claiming it
    if (ii->gamma > 0 && std::isfinite(ii->gamma))
        snprintf(label, sizeof label, TAV_LITERAL_HARD_PXR_LABEL_GAMMA, double(ii->gamma));
    else
        snprintf(label, sizeof label, "%s", TAV_LITERAL_HARD_PXR_LABEL_PREFIX);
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

// Every problem the image has, each reported; TAV_EFORMAT when there was one.
kx_int32 check_image(const image_object *object) {
    const image_info *ii = object->info;
    if (!ii) return TAV_EFORMAT;
    kx_int32 status = TAV_OK;
    // every problem is reported, and the checks after it still run

    if (object->image_count != 1) status = PXR_FAIL(TAV_EFORMAT, bad_image_ct, object->key);

    const char *fmt = ii->format_type ? ii->format_type : "";
    if (strcmp(fmt, TAV_LITERAL_HARD_FORMAT_TYPE_RGB) != 0)
        status = PXR_FAIL(TAV_EFORMAT, nosupp_format, object->key, fmt);

    if (ii->chan_type != 1)
        status = PXR_FAIL(TAV_EFORMAT, nosupp_chan_type, object->key);
    else if (!width_ok(ii->chan_width))
        status = PXR_FAIL(TAV_EFORMAT, nosupp_chan_width, object->key);

    if (ii->matte_count == 0) {
        // nothing to check
    } else if (ii->matte_count >= 2) {
        status = PXR_FAIL(TAV_EFORMAT, nosupp_matte_multi, object->key);
    } else if (ii->matte_type != 1) {
        status = PXR_FAIL(TAV_EFORMAT, nosupp_matte_type, object->key);
    } else if (!width_ok(ii->matte_width)) {
        status = PXR_FAIL(TAV_EFORMAT, nosupp_matte_width, object->key);
    }

    if (ii->aux_count != 0) KX_REPORT(KX_WARNING, nosupp_aux_chan, object->key);

    // one sample width for the whole pixel, also when there is no matte;
    // the only refusal without a report of its own
    if (ii->chan_width != ii->matte_width) status = TAV_EFORMAT;

    // Readers take three colour channels and at most a matte: any other count
    // (or a negative one, which would shrink the pixel) reads back as another
    // picture.
    if (ii->chan_count != 3 || ii->matte_count < 0 || ii->aux_count < 0)
        status = PXR_FAIL(TAV_EFORMAT, pxr_bad_chan_count, object->key, int(ii->chan_count),
                          int(ii->matte_count), int(ii->aux_count));

    // The 16-bit header fields are read back signed: a side outside 1..32767
    // would be stored as another size.
    const tav_window &w = ii->image_window;
    const int64_t width = int64_t(w.x_max) - w.x_min + 1;
    const int64_t height = int64_t(w.y_max) - w.y_min + 1;
    if (width < 1 || width > pxr::kMaxDimension || height < 1 || height > pxr::kMaxDimension)
        status = PXR_FAIL(TAV_EFORMAT, pxr_bad_window, object->key, side_for_report(width),
                          side_for_report(height));
    return status;
}

kx_int32 open_file(image_object *object, pxr_state *st, Output &out) {
    out.path = object->name;
    if (strcmp(object->name, TAV_LITERAL_HARD_DEV_STDOUT) == 0) {
        st->file = stdout;
        return TAV_OK;
    }
    if (!object->name_is_path)
        out.path =
            tav__build_handle(getenv(TAV_LITERAL_HARD_ENV_IMG_DIR), object->name, object->handle_extra);
    // fopen "w", except that a file already empty is not truncated: ext4
    // takes any truncation to nothing for a file being replaced and writes
    // it back at the close, which costs about as much as encoding it
    const int fd = open(out.path, O_WRONLY | O_CREAT, 0666);
    struct stat sb;
    const bool regular = fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    if (fd >= 0 && (!regular || sb.st_size == 0 || ftruncate(fd, 0) == 0)) st->file = fdopen(fd, "w");
    if (!st->file) {
        const int e = errno;
        if (fd >= 0) close(fd);
        return PXR_FAIL(TAV_EOPEN, bad_file_open, out.path, strerror(e));
    }
    st->owns_file = 1;
    out.created_regular = regular;
    setvbuf(st->file, reinterpret_cast<char *>(st->io_buf), _IOFBF, pxr::kIoBufSize);
    return TAV_OK;
}

// The encoder's geometry; verify has bounded every side, pixel_size is at
// most four samples.
kx_int32 lay_out_lines(const image_info *ii, pxr_state *st) {
    const tav_window &w = ii->image_window;
    const int ps = ii->chan_count + ii->matte_count + ii->aux_count;
    st->pixel_size = ps > pxr::kMaxPixelSize ? pxr::kMaxPixelSize : ps;
    st->width = w.x_max - w.x_min + 1;
    st->height = w.y_max - w.y_min + 1;
    st->y_top = w.y_max;
    st->y_bottom = w.y_min;
    // stored scanlines are counted from 0 whatever the window's y_min
    st->cur_line = 0;
    st->line_size = st->width * st->pixel_size;
    st->orientation = ii->orientation;
    st->sample_bytes = ii->chan_width == 12 ? 2 : 1;
    uint64_t line_bytes;
    if (!kx::checked_product({uint64_t(st->width), uint64_t(st->pixel_size), uint64_t(st->sample_bytes)},
                             line_bytes))
        return TAV_ENOMEM;
    // the line, its neighbour bits and its packets on their way out
    st->line_buf = ERR_malloc(
        pxr_write_buffers(size_t(st->width), size_t(st->pixel_size) * size_t(st->sample_bytes)).total);
    return st->line_buf ? TAV_OK : TAV_ENOMEM;
}

kx_int32 open_for_writing(image_object *object, pxr_state *st, Output &out) {
    const image_info *ii = object->info;
    object->scan_func = ii->chan_width == 12 ? pxr_scan_write_short : pxr_scan_write;
    object->close_func = pxr_close;
    kx_int32 status = open_file(object, st, out);
    if (status == TAV_OK) status = lay_out_lines(ii, st);
    if (status != TAV_OK) return status;
    if (!write_header(st->file, st, ii))
        return PXR_FAIL(TAV_EWRITE, bad_write, object->name, strerror(errno));
    return TAV_OK;
}

}  // namespace

extern "C" int TAV_pxr_verify(image_object *object) {
    return tav__err = check_image(object);
}

extern "C" int TAV_pxr_w_open(image_object *object) {
    if (TAV_pxr_verify(object) != TAV_OK) return 0;
    pxr_state *st = pxr_new_state(object, 'w');
    Output out;
    const kx_int32 status = st ? open_for_writing(object, st, out) : TAV_ENOMEM;
    tav__err = status;
    if (status == TAV_OK) return 1;
    if (st) undo_open(st, out);
    return 0;
}
