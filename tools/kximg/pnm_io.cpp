// PPM (P6) and PAM (P7) streams: header parsing and writing, and rows moved
// with one fread or fwrite each through a staging row allocated at open.
#include <cerrno>
#include <cstring>
#include <new>

#include "img_io_impl.h"

namespace kximg::detail {

namespace {

// Header numbers saturate here, far above any accepted value, so a run of
// digits can never overflow.
constexpr long long kNumberCap = 1000000000000LL;
constexpr size_t kPamLineMax = 256;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Header text goes into a message: keep control bytes out of the terminal.
void printable(char *s) {
    for (; *s; ++s)
        if ((unsigned char)*s < 0x20 || (unsigned char)*s >= 0x7f) *s = '?';
}

void report_read_failure(FILE *f, const char *name, int row) {
    if (ferror(f))
        KXIMG_REPORT(img_read_error, name, strerror(errno));
    else
        KXIMG_REPORT(img_truncated, name, row);
}

/// Stored samples of one row to 0..maxval samples, grey expanded to RGB.
/// Returns the index of the first sample above maxval, or -1.
template <int Bytes, int Depth>
long convert_row(const uint8_t *in, uint16_t *out, int width, unsigned maxval) {
    constexpr int kOut = (Depth == 1 || Depth == 3) ? 3 : 4;
    unsigned over = 0;
    for (int x = 0; x < width; ++x) {
        uint16_t s[Depth];
        for (int c = 0; c < Depth; ++c) {
            const uint8_t *p = in + (size_t(x) * Depth + c) * Bytes;
            s[c] = Bytes == 1 ? p[0] : uint16_t(p[0] << 8 | p[1]);
            over |= s[c] > maxval;
        }
        uint16_t *o = out + size_t(x) * kOut;
        if constexpr (Depth <= 2) {
            o[0] = o[1] = o[2] = s[0];
            if constexpr (Depth == 2) o[3] = s[1];
        } else {
            for (int c = 0; c < Depth; ++c) o[c] = s[c];
        }
    }
    if (!over) return -1;
    long n = long(width) * Depth;
    for (long i = 0; i < n; ++i) {
        unsigned v = Bytes == 1 ? in[i] : unsigned(in[2 * i] << 8 | in[2 * i + 1]);
        if (v > maxval) return i;
    }
    return -1;
}

using ConvertFn = long (*)(const uint8_t *, uint16_t *, int, unsigned);

template <int Bytes>
ConvertFn pick_convert(int depth) {
    switch (depth) {
    case 1: return convert_row<Bytes, 1>;
    case 2: return convert_row<Bytes, 2>;
    case 3: return convert_row<Bytes, 3>;
    default: return convert_row<Bytes, 4>;
    }
}

class PnmReader final : public RowReader {
public:
    PnmReader(FILE *f, const std::string &name) : f_(f), name_(name) {}
    const ImageDesc &desc() const override { return desc_; }

    /// Reads and checks the header; false after a report.
    bool open();

    bool read_row(uint16_t *samples) override {
        const char *name = name_.c_str();
        if (row_ >= desc_.height) {
            KXIMG_REPORT(img_row_overrun, name, row_, desc_.height);
            return false;
        }
        if (fread_unlocked(staging_.p, 1, row_size_, f_) != row_size_) {
            report_read_failure(f_, name, row_);
            return false;
        }
        long bad = convert_(staging_.bytes(), samples, desc_.width, unsigned(desc_.maxval));
        if (bad >= 0) {
            const uint8_t *b = staging_.bytes();
            unsigned v = bytes_ == 1 ? b[bad] : unsigned(b[2 * bad] << 8 | b[2 * bad + 1]);
            KXIMG_REPORT(img_sample_range, name, v, desc_.maxval, row_);
            return false;
        }
        ++row_;
        return true;
    }

private:
    bool read_ppm_header();
    bool read_pam_header();
    // A header number after blanks and comments; terminator consumed.
    enum class Num { Ok, Eof, Bad };
    Num header_number(long long *value, int *terminator);
    bool finish_header(long long width, long long height, long long maxval, int depth);

    FILE *f_;
    std::string name_;
    ImageDesc desc_;
    int bytes_ = 1;
    size_t row_size_ = 0;
    HostBlock staging_;
    ConvertFn convert_ = nullptr;
    int row_ = 0;
};

bool PnmReader::open() {
    const char *name = name_.c_str();
    int c0 = getc_unlocked(f_);
    int c1 = c0 == 'P' ? getc_unlocked(f_) : EOF;
    if (c1 == '6') return read_ppm_header();
    if (c1 == '7') return read_pam_header();
    if (c0 == 'P' && is_digit(c1))
        KXIMG_REPORT(img_pnm_variant, name, c1);
    else
        KXIMG_REPORT(img_not_pnm, name);
    return false;
}

PnmReader::Num PnmReader::header_number(long long *value, int *terminator) {
    int c = getc_unlocked(f_);
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != EOF) c = getc_unlocked(f_);
        } else if (!is_space(c)) {
            break;
        }
        c = getc_unlocked(f_);
    }
    if (c == EOF) return Num::Eof;
    if (!is_digit(c)) return Num::Bad;
    long long v = 0;
    for (; is_digit(c); c = getc_unlocked(f_))
        if (v < kNumberCap) v = v * 10 + (c - '0');
    *value = v;
    *terminator = c;
    return c == EOF ? Num::Eof : Num::Ok;
}

bool PnmReader::read_ppm_header() {
    const char *name = name_.c_str();
    int c = getc_unlocked(f_);
    if (c == EOF) {
        KXIMG_REPORT(img_header_eof, name);
        return false;
    }
    if (!is_space(c) && c != '#') {
        KXIMG_REPORT(img_bad_ppm_header, name);
        return false;
    }
    ungetc(c, f_);
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        int term = 0;
        Num n = header_number(&v[i], &term);
        if (n == Num::Eof) {
            KXIMG_REPORT(img_header_eof, name);
            return false;
        }
        // exactly one blank ends MAXVAL: the raster starts right after it,
        // so a comment there would be read as samples by other programs
        bool ok = i < 2 ? (is_space(term) || term == '#') : is_space(term);
        if (n == Num::Bad || !ok) {
            KXIMG_REPORT(img_bad_ppm_header, name);
            return false;
        }
        if (term == '#') ungetc(term, f_);
    }
    return finish_header(v[0], v[1], v[2], 3);
}

bool PnmReader::read_pam_header() {
    const char *name = name_.c_str();
    int c = getc_unlocked(f_);
    if (c == EOF) {
        KXIMG_REPORT(img_header_eof, name);
        return false;
    }
    if (!is_space(c)) {
        KXIMG_REPORT(img_not_pnm, name);
        return false;
    }
    if (c != '\n') {
        // "P7 " and the like: the rest of the magic line is blank or nothing we know
        while ((c = getc_unlocked(f_)) != '\n' && c != EOF && is_space(c)) {}
        if (c == EOF) {
            KXIMG_REPORT(img_header_eof, name);
            return false;
        }
        if (c != '\n') {
            KXIMG_REPORT(img_not_pnm, name);
            return false;
        }
    }
    long long width = -1, height = -1, depth = -1, maxval = -1;
    char tupltype[kPamLineMax + 1] = "";
    char line[kPamLineMax + 1];
    for (;;) {
        size_t n = 0;
        while ((c = getc_unlocked(f_)) != '\n' && c != EOF) {
            if (n == kPamLineMax) {
                line[n] = 0;
                printable(line);
                KXIMG_REPORT(img_bad_pam_header, name, line);
                return false;
            }
            line[n++] = char(c);
        }
        if (c == EOF) {
            KXIMG_REPORT(img_header_eof, name);
            return false;
        }
        while (n > 0 && is_space((unsigned char)line[n - 1])) --n;
        line[n] = 0;
        char *p = line;
        while (is_space((unsigned char)*p)) ++p;
        if (*p == 0 || *p == '#') continue;
        char *key = p;
        while (*p && !is_space((unsigned char)*p)) ++p;
        size_t key_len = size_t(p - key);
        while (is_space((unsigned char)*p)) ++p;
        auto is_key = [&](const char *k) { return key_len == strlen(k) && memcmp(key, k, key_len) == 0; };
        if (is_key("ENDHDR") && *p == 0) break;
        if (is_key("TUPLTYPE")) {
            memcpy(tupltype, p, strlen(p) + 1);
            continue;
        }
        long long *field = is_key("WIDTH") ? &width : is_key("HEIGHT") ? &height
                         : is_key("DEPTH") ? &depth : is_key("MAXVAL") ? &maxval : nullptr;
        long long v = 0;
        char *q = p;
        for (; is_digit(*q); ++q)
            if (v < kNumberCap) v = v * 10 + (*q - '0');
        if (!field || q == p || *q != 0) {
            printable(line);
            KXIMG_REPORT(img_bad_pam_header, name, line);
            return false;
        }
        *field = v;
    }
    if (width < 0 || height < 0 || depth < 0 || maxval < 0) {
        KXIMG_REPORT(img_pam_missing, name);
        return false;
    }
    // a PAM without TUPLTYPE is still read when its depth says what it holds
    static constexpr const char *kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    bool known = depth >= 1 && depth <= 4 && (tupltype[0] == 0 || strcmp(tupltype, kTypes[depth - 1]) == 0);
    if (!known) {
        printable(tupltype);
        KXIMG_REPORT(img_pam_tupltype, name, tupltype, depth);
        return false;
    }
    return finish_header(width, height, maxval, int(depth));
}

bool PnmReader::finish_header(long long width, long long height, long long maxval, int depth) {
    const char *name = name_.c_str();
    if (maxval < 1 || maxval > 65535) {
        KXIMG_REPORT(img_bad_maxval, name, maxval);
        return false;
    }
    bytes_ = maxval > 255 ? 2 : 1;
    row_size_ = row_bytes(name, width, height, depth, bytes_);
    if (row_size_ == 0) return false;
    desc_.width = int(width);
    desc_.height = int(height);
    desc_.channels = (depth == 2 || depth == 4) ? 4 : 3;
    desc_.maxval = int(maxval);
    desc_.file_channels = depth;
    desc_.file_bits = 8 * bytes_;
    convert_ = bytes_ == 1 ? pick_convert<1>(depth) : pick_convert<2>(depth);
    return staging_.allocate(name, row_size_);
}

class PnmWriter final : public RowWriter {
public:
    PnmWriter(FILE *f, const std::string &name, bool pam, const ImageDesc &desc)
        : f_(f), name_(name), pam_(pam), desc_(desc) {}

    /// Writes the header; false after a report.
    bool open() {
        const char *name = name_.c_str();
        if (!desc_writable(name, desc_)) return false;
        out_channels_ = pam_ ? desc_.channels : 3;
        bytes_ = desc_.maxval > 255 ? 2 : 1;
        row_size_ = row_bytes(name, desc_.width, desc_.height, out_channels_, bytes_);
        if (row_size_ == 0 || !staging_.allocate(name, row_size_)) return false;
        int n;
        if (pam_)
            n = fprintf(f_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", desc_.width,
                        desc_.height, out_channels_, desc_.maxval, out_channels_ == 4 ? "RGB_ALPHA" : "RGB");
        else
            n = fprintf(f_, "P6\n%d %d\n%d\n", desc_.width, desc_.height, desc_.maxval);
        return n >= 0 || fail_write();
    }

    bool write_row(const uint16_t *samples) override {
        const char *name = name_.c_str();
        if (failed_) return false;
        if (row_ >= desc_.height) {
            KXIMG_REPORT(img_row_overrun, name, row_, desc_.height);
            return fail();
        }
        const unsigned maxval = unsigned(desc_.maxval);
        const int in_ch = desc_.channels, out_ch = out_channels_;
        uint8_t *o = staging_.bytes();
        for (int x = 0; x < desc_.width; ++x) {
            const uint16_t *s = samples + size_t(x) * in_ch;
            for (int c = 0; c < out_ch; ++c) {
                unsigned v = s[c];
                if (v > maxval) {
                    KXIMG_REPORT(img_sample_range, name, v, desc_.maxval, row_);
                    return fail();
                }
                if (bytes_ == 2) *o++ = uint8_t(v >> 8);
                *o++ = uint8_t(v);
            }
        }
        if (fwrite_unlocked(staging_.p, 1, row_size_, f_) != row_size_) return fail_write();
        ++row_;
        return true;
    }

    bool finish() override {
        if (failed_) return false;
        if (row_ != desc_.height) {
            KXIMG_REPORT(img_rows_missing, name_.c_str(), row_, desc_.height);
            return fail();
        }
        if (fflush(f_) != 0 || ferror(f_)) return fail_write();
        return true;
    }

private:
    bool fail() {
        failed_ = true;
        return false;
    }
    bool fail_write() {
        KXIMG_REPORT(img_write_error, name_.c_str(), strerror(errno));
        return fail();
    }

    FILE *f_;
    std::string name_;
    bool pam_;
    ImageDesc desc_;
    int out_channels_ = 3;
    int bytes_ = 1;
    size_t row_size_ = 0;
    HostBlock staging_;
    int row_ = 0;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<RowReader> open_pnm_reader(FILE *f, const std::string &name) {
    auto r = std::make_unique<PnmReader>(f, name);
    if (!r->open()) return nullptr;
    return r;
}

std::unique_ptr<RowWriter> open_pnm_writer(FILE *f, const std::string &name, bool pam, const ImageDesc &desc) {
    auto w = std::make_unique<PnmWriter>(f, name, pam, desc);
    if (!w->open()) return nullptr;
    return w;
}

}  // namespace kximg::detail
