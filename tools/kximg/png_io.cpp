// PNG streams through libpng. libpng reports errors by longjmp, so every
// libpng call that can fail sits in a plain function below that owns its
// setjmp and holds no C++ object with a destructor; the classes only call
// those functions and keep the results.
#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "img_io_impl.h"
#include "row_ops.h"

namespace kximg::detail {

namespace {

// Interlaced input is the one case held whole; beyond this it is refused.
constexpr uint64_t kMaxInterlacedBytes = uint64_t(4) << 30;
// The image data libpng reads at a time: rows in a piece cut short are lost.
constexpr size_t kImageDataPiece = 512;
// The text chunk that holds a picture's label.
constexpr const char *kDescriptionKeyword = "Description";

// What the libpng callbacks see, reached through the error and io pointers.
struct PngCore {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE *f = nullptr;
    const char *name = nullptr;
    bool reported = false;   // the failure has been reported; libpng's text would repeat it
    bool in_rows = false;    // past the header: a short read is truncated image data
    bool past_rows = false;  // every row delivered: a short read is a missing end
};

PngCore *core_of_error(png_structp png) {
    return static_cast<PngCore *>(png_get_error_ptr(png));
}
PngCore *core_of_io(png_structp png) {
    return static_cast<PngCore *>(png_get_io_ptr(png));
}

void on_png_error(png_structp png, png_const_charp text) {
    PngCore *c = core_of_error(png);
    if (!c->reported) KX_REPORT(KX_ERROR, img_png_error, c->name, text ? text : "");
    c->reported = true;
    png_longjmp(png, 1);
}

void on_png_warning(png_structp png, png_const_charp text) {
    KX_REPORT(KX_WARNING, img_png_warning, core_of_error(png)->name, text ? text : "");
}

// The row whose data ran out. libpng counts the rows it has finished, and
// it reads the end of the compressed stream after counting the last one:
// a cut there loses the last row, not one past the picture.
int truncated_row(png_structp png, png_infop info) {
    const png_uint_32 row = png_get_current_row_number(png);
    const png_uint_32 rows = png_get_image_height(png, info);
    return int(rows > 0 && row >= rows ? rows - 1 : row);
}

void on_png_read(png_structp png, png_bytep data, size_t length) {
    PngCore *c = core_of_io(png);
    if (fread_unlocked(data, 1, length, c->f) == length) return;
    if (ferror(c->f))
        KX_REPORT(KX_ERROR, img_read_error, c->name, strerror(errno));
    else if (c->past_rows)
        KX_REPORT(KX_ERROR, img_png_no_end, c->name);
    else if (c->in_rows)
        // for interlaced input this counts rows of the current pass
        KX_REPORT(KX_ERROR, img_truncated, c->name, truncated_row(png, c->info));
    else
        KX_REPORT(KX_ERROR, img_header_eof, c->name);
    c->reported = true;
    png_error(png, "");
}

void on_png_write(png_structp png, png_bytep data, size_t length) {
    PngCore *c = core_of_io(png);
    if (fwrite_unlocked(data, 1, length, c->f) == length) return;
    KX_REPORT(KX_ERROR, img_write_error, c->name, strerror(errno));
    c->reported = true;
    png_error(png, "");
}

void on_png_flush(png_structp png) {
    PngCore *c = core_of_io(png);
    if (fflush(c->f) == 0) return;
    KX_REPORT(KX_ERROR, img_write_error, c->name, strerror(errno));
    c->reported = true;
    png_error(png, "");
}

// ---- the plain functions: each returns false after libpng's error was reported

struct PngLayout {
    png_uint_32 width, height;
    int channels, bits, file_channels, file_bits;
    bool interlaced, has_gamma, srgb;
    double file_gamma;
    size_t rowbytes;
};

bool png_start_read(PngCore *c, PngLayout *out) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_set_read_fn(c->png, c, on_png_read);
    // libpng asks for image data a piece at a time, 8 KiB unless told, and a
    // cut inside a piece loses every row in it: small pieces let the rows
    // before a cut decode (what --salvage keeps and verify counts)
    png_set_compression_buffer_size(c->png, kImageDataPiece);
    png_set_sig_bytes(c->png, 8);
    png_set_user_limits(c->png, kMaxSide, kMaxSide);
    png_read_info(c->png, c->info);
    png_uint_32 w, h;
    int bits, color, interlace;
    png_get_IHDR(c->png, c->info, &w, &h, &bits, &color, &interlace, nullptr, nullptr);
    int ch = (color & PNG_COLOR_MASK_COLOR) ? 3 : 1;
    if (color & PNG_COLOR_MASK_ALPHA) ++ch;
    if (png_get_valid(c->png, c->info, PNG_INFO_tRNS)) ++ch;
    out->file_channels = ch;
    out->file_bits = bits;
    // palette, sub-8-bit grey and tRNS to full samples; 16 bits stay 16
    png_set_expand(c->png);
    png_set_gray_to_rgb(c->png);
    out->interlaced = interlace != PNG_INTERLACE_NONE;
    if (out->interlaced) png_set_interlace_handling(c->png);
    png_read_update_info(c->png, c->info);
    out->width = png_get_image_width(c->png, c->info);
    out->height = png_get_image_height(c->png, c->info);
    out->channels = png_get_channels(c->png, c->info);
    out->bits = png_get_bit_depth(c->png, c->info);
    out->rowbytes = png_get_rowbytes(c->png, c->info);
    // an sRGB chunk stands for the gAMA it implies, which a file marked so
    // does not record as its own: such a picture has no gamma of its own,
    // as OpenImageIO reads it
    out->srgb = png_get_valid(c->png, c->info, PNG_INFO_sRGB) != 0;
    double g = 0;
    out->has_gamma = !out->srgb && png_get_gAMA(c->png, c->info, &g) != 0 && g > 0;
    out->file_gamma = g;
    c->in_rows = true;
    return true;
}

// The picture's gamma g of a gAMA of 1/g, with no more digits than the
// chunk holds (whole 1/100000ths): 45455 is 2.2, not 2.19998.
double picture_gamma(double file_gamma) {
    const long long stored = std::llround(file_gamma * 100000);
    const double exact = 1.0 / file_gamma;
    char text[32];
    for (int digits = 1; digits < 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, exact);
        const double g = strtod(text, nullptr);
        if (g > 0 && std::llround(100000 / g) == stored) return g;
    }
    return exact;
}

bool png_read_one_row(PngCore *c, png_bytep row) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_read_row(c->png, row, nullptr);
    return true;
}

bool png_read_whole(PngCore *c, png_bytepp rows) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_read_image(c->png, rows);
    return true;
}

// Past the last row: the rest of the image data and IEND, so that a file
// cut short after its last row is not taken as whole.
bool png_finish_read(PngCore *c) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    c->past_rows = true;
    png_read_end(c->png, nullptr);
    return true;
}

bool png_start_write(PngCore *c, const ImageDesc *d, int bits) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_set_write_fn(c->png, c, on_png_write, on_png_flush);
    png_set_IHDR(c->png, c->info, png_uint_32(d->width), png_uint_32(d->height), bits,
                 d->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (d->has_gamma && d->gamma > 0) png_set_gAMA(c->png, c->info, 1.0 / d->gamma);
    if (!d->label.empty()) {
        // the standard keyword for a description of the picture, which
        // OpenImageIO's ImageDescription becomes too; the bytes as they are
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>(kDescriptionKeyword);
        text.text = const_cast<png_charp>(d->label.c_str());
        text.text_length = d->label.size();
        png_set_text(c->png, c->info, &text, 1);
    }
    png_write_info(c->png, c->info);
    return true;
}

bool png_write_one_row(PngCore *c, png_const_bytep row) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_write_row(c->png, row);
    return true;
}

bool png_write_trailer(PngCore *c) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_write_end(c->png, c->info);
    return true;
}

// ---- reader

class PngReader final : public RowReader {
   public:
    PngReader(FILE *f, const std::string &name) : name_(name) {
        core_.f = f;
        core_.name = name_.c_str();
    }
    ~PngReader() override {
        if (core_.png) png_destroy_read_struct(&core_.png, &core_.info, nullptr);
    }
    PngReader(const PngReader &) = delete;
    PngReader &operator=(const PngReader &) = delete;

    const ImageDesc &desc() const override { return desc_; }
    bool open();

    bool read_row(uint16_t *samples) override {
        const uint8_t *b = next_row(staging_.bytes());
        if (!b) return false;
        const size_t n = size_t(desc_.width) * size_t(desc_.channels);
        if (desc_.maxval == 255)
            rows::widen(b, samples, n);
        else
            rows::from_be16(b, samples, n);
        return true;
    }

    bool read_row8(uint8_t *samples) override {
        if (desc_.maxval != 255) return RowReader::read_row8(samples);
        // libpng's rows are the delivered bytes: decode straight into the caller's row
        const uint8_t *b = next_row(samples);
        if (!b) return false;
        if (b != samples) memcpy(samples, b, size_t(desc_.width) * size_t(desc_.channels));
        return true;
    }

   private:
    // The next row as libpng leaves it: decoded into buffer (a row of
    // rowbytes), or the row of the held image when interlaced. Null after a report.
    const uint8_t *next_row(uint8_t *buffer) {
        if (failed_) return nullptr;
        if (row_ >= desc_.height) {
            KX_REPORT(KX_ERROR, img_row_overrun, core_.name, row_, desc_.height);
            return nullptr;
        }
        if (whole_.p) return whole_rows_[row_++];
        if (!png_read_one_row(&core_, buffer) || (row_ + 1 == desc_.height && !png_finish_read(&core_))) {
            failed_ = true;
            return nullptr;
        }
        ++row_;
        return buffer;
    }

    std::string name_;
    PngCore core_;
    ImageDesc desc_;
    HostBlock staging_;  // one row, when rows are streamed
    HostBlock whole_;    // row pointers and every row, for interlaced input
    png_bytepp whole_rows_ = nullptr;
    int row_ = 0;
    bool failed_ = false;
};

bool PngReader::open() {
    const char *name = core_.name;
    png_byte sig[8];
    size_t got = fread_unlocked(sig, 1, sizeof sig, core_.f);
    if (got < sizeof sig && ferror(core_.f)) {
        KX_REPORT(KX_ERROR, img_read_error, name, strerror(errno));
        return false;
    }
    if (got < sizeof sig || png_sig_cmp(sig, 0, sizeof sig) != 0) {
        KX_REPORT(KX_ERROR, img_not_png, name);
        return false;
    }
    core_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &core_, on_png_error, on_png_warning);
    if (core_.png) core_.info = png_create_info_struct(core_.png);
    if (!core_.info) {
        ERR_report(err__malloc);
        return false;
    }
    PngLayout l{};
    if (!png_start_read(&core_, &l)) return false;
    // the transforms leave 8- or 16-bit RGB or RGBA, whatever the file held
    if ((l.channels != 3 && l.channels != 4) || (l.bits != 8 && l.bits != 16)) {
        KX_REPORT(KX_ERROR, img_png_layout, name, l.channels, l.bits);
        return false;
    }
    const int bytes = l.bits / 8;
    size_t row = row_bytes(name, l.width, l.height, l.channels, bytes);
    if (row == 0) return false;
    if (l.rowbytes != row) {
        KX_REPORT(KX_ERROR, img_png_layout, name, l.channels, l.bits);
        return false;
    }
    desc_.width = int(l.width);
    desc_.height = int(l.height);
    desc_.channels = l.channels;
    desc_.maxval = l.bits == 16 ? 65535 : 255;
    desc_.has_gamma = l.has_gamma;
    desc_.gamma = l.has_gamma ? picture_gamma(l.file_gamma) : 1.0;
    desc_.srgb = l.srgb;
    desc_.interlaced = l.interlaced;
    desc_.file_channels = l.file_channels;
    desc_.file_bits = l.file_bits;
    if (!l.interlaced) return staging_.allocate(name, row);

    // passes fill every row more than once: hold the image, in one block
    uint64_t image = 0, pointers = 0, total = 0;
    if (!kx::checked_product({row, l.height}, image) ||
        !kx::checked_product({sizeof(png_bytep), l.height}, pointers) ||
        __builtin_add_overflow(image, pointers, &total) || total > kMaxInterlacedBytes) {
        KX_REPORT(KX_ERROR, img_interlace_size, name, (unsigned long long)image);
        return false;
    }
    if (!whole_.allocate(name, size_t(total))) return false;
    whole_rows_ = reinterpret_cast<png_bytepp>(whole_.p);
    png_bytep data = whole_.bytes() + pointers;
    for (png_uint_32 y = 0; y < l.height; ++y) whole_rows_[y] = data + size_t(y) * row;
    return png_read_whole(&core_, whole_rows_) && png_finish_read(&core_);
}

// ---- writer

class PngWriter final : public RowWriter {
   public:
    PngWriter(FILE *f, const std::string &name, const ImageDesc &desc) : name_(name), desc_(desc) {
        core_.f = f;
        core_.name = name_.c_str();
    }
    ~PngWriter() override {
        if (core_.png) png_destroy_write_struct(&core_.png, &core_.info);
    }
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    bool open();

    const ImageDesc &desc() const override { return desc_; }

    bool write_row(const uint16_t *samples) override {
        if (!row_writable()) return false;
        const size_t n = size_t(desc_.width) * size_t(desc_.channels);
        if (long bad = rows::first_above(samples, n, unsigned(desc_.maxval)); bad >= 0)
            return fail_range(samples[bad]);
        uint8_t *o = staging_.bytes();
        if (const uint16_t *lut = reinterpret_cast<const uint16_t *>(lut_.p)) {
            // samples are known to be within the table
            if (wide_)
                for (size_t i = 0; i < n; ++i) {
                    o[2 * i] = uint8_t(lut[samples[i]] >> 8);
                    o[2 * i + 1] = uint8_t(lut[samples[i]]);
                }
            else
                for (size_t i = 0; i < n; ++i) o[i] = uint8_t(lut[samples[i]]);
        } else if (wide_) {
            rows::to_be16(samples, o, n);
        } else {
            rows::narrow(samples, o, n);
        }
        return put_row(o);
    }

    bool write_row8(const uint8_t *samples) override {
        // only 8-bit files of MAXVAL 255 store the given bytes unchanged
        if (wide_ || lut_.p) return RowWriter::write_row8(samples);
        if (!row_writable()) return false;
        return put_row(samples);
    }

    bool finish() override {
        if (failed_) return false;
        if (row_ != desc_.height) {
            KX_REPORT(KX_ERROR, img_rows_missing, core_.name, row_, desc_.height);
            return fail();
        }
        if (!png_write_trailer(&core_)) return fail();
        if (fflush(core_.f) != 0 || ferror(core_.f)) {
            KX_REPORT(KX_ERROR, img_write_error, core_.name, strerror(errno));
            return fail();
        }
        return true;
    }

   private:
    bool row_writable() {
        if (failed_) return false;
        if (row_ < desc_.height) return true;
        KX_REPORT(KX_ERROR, img_row_overrun, core_.name, row_, desc_.height);
        return fail();
    }
    bool put_row(const uint8_t *row) {
        if (!png_write_one_row(&core_, row)) return fail();
        ++row_;
        return true;
    }
    bool fail_range(unsigned v) {
        KX_REPORT(KX_ERROR, img_sample_range, core_.name, v, desc_.maxval, row_);
        return fail();
    }
    bool fail() {
        failed_ = true;
        return false;
    }

    std::string name_;
    ImageDesc desc_;
    PngCore core_;
    bool wide_ = false;
    HostBlock staging_;
    HostBlock lut_;  // maxval to 255 or 65535, when maxval is neither
    int row_ = 0;
    bool failed_ = false;
};

bool PngWriter::open() {
    const char *name = core_.name;
    if (!desc_writable(name, desc_)) return false;
    wide_ = desc_.maxval > 255;
    const unsigned full = wide_ ? 65535 : 255;
    size_t row = row_bytes(name, desc_.width, desc_.height, desc_.channels, wide_ ? 2 : 1);
    if (row == 0 || !staging_.allocate(name, row)) return false;
    const unsigned maxval = unsigned(desc_.maxval);
    if (maxval != full) {
        if (!lut_.allocate(name, (maxval + 1) * sizeof(uint16_t))) return false;
        uint16_t *lut = reinterpret_cast<uint16_t *>(lut_.p);
        for (unsigned v = 0; v <= maxval; ++v) lut[v] = uint16_t((v * full + maxval / 2) / maxval);
    }
    core_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &core_, on_png_error, on_png_warning);
    if (core_.png) core_.info = png_create_info_struct(core_.png);
    if (!core_.info) {
        ERR_report(err__malloc);
        return false;
    }
    return png_start_write(&core_, &desc_, wide_ ? 16 : 8);
}

}  // namespace

std::unique_ptr<RowReader> open_png_reader(FILE *f, const std::string &name) {
    auto r = std::make_unique<PngReader>(f, name);
    if (!r->open()) return nullptr;
    return r;
}

std::unique_ptr<RowWriter> open_png_writer(FILE *f, const std::string &name, const ImageDesc &desc) {
    auto w = std::make_unique<PngWriter>(f, name, desc);
    if (!w->open()) return nullptr;
    return w;
}

}  // namespace kximg::detail
