// The netpbm family: PBM, PGM and PPM (P1 to P6, plain and raw) and PAM (P7)
// read, PPM and PAM written. Raw rows move with one fread or fwrite each
// through a staging row allocated at open; plain and bit rows are turned into
// the raw layout in that row, so every kind shares the checks and widening.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "img_io_impl.h"
#include "row_ops.h"

namespace kximg::detail {

namespace {

// Header numbers saturate here, far above any accepted value, so a run of
// digits can never overflow.
constexpr long long kNumberCap = 1000000000000LL;
constexpr size_t kPamLineMax = 256;

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Header text goes into a message: keep control bytes out of the terminal.
void printable(char *s) {
    for (; *s; ++s)
        if ((unsigned char)*s < 0x20 || (unsigned char)*s >= 0x7f) *s = '?';
}

void report_read_failure(FILE *f, const char *name, int row) {
    if (ferror(f))
        KX_REPORT(KX_ERROR, img_read_error, name, strerror(errno));
    else
        KX_REPORT(KX_ERROR, img_truncated, name, row);
}

/// Stored samples of one row to 16-bit samples, grey expanded to RGB.
template <int Bytes, int Depth>
void widen_row(const uint8_t *__restrict in, uint16_t *__restrict out, size_t width) {
    if constexpr (Depth >= 3) {
        if constexpr (Bytes == 1)
            rows::widen(in, out, width * Depth);
        else
            rows::from_be16(in, out, width * Depth);
    } else {
        for (size_t x = 0; x < width; ++x, in += Depth * Bytes, out += Depth + 2) {
            uint16_t g = Bytes == 1 ? in[0] : uint16_t(in[0] << 8 | in[1]);
            out[0] = out[1] = out[2] = g;
            if constexpr (Depth == 2) out[3] = Bytes == 1 ? in[1] : uint16_t(in[2] << 8 | in[3]);
        }
    }
}

using WidenFn = void (*)(const uint8_t *, uint16_t *, size_t);

template <int Bytes>
WidenFn pick_widen(int depth) {
    switch (depth) {
        case 1:
            return widen_row<Bytes, 1>;
        case 2:
            return widen_row<Bytes, 2>;
        case 3:
            return widen_row<Bytes, 3>;
        default:
            return widen_row<Bytes, 4>;
    }
}

/// Stored grey (Depth 1) or grey+alpha (Depth 2) bytes to RGB or RGBA bytes.
template <int Depth>
void expand_grey8(const uint8_t *__restrict in, uint8_t *__restrict out, size_t width) {
    for (size_t x = 0; x < width; ++x, in += Depth, out += Depth + 2) {
        out[0] = out[1] = out[2] = in[0];
        if constexpr (Depth == 2) out[3] = in[1];
    }
}

/// The index of the first of n stored samples above maxval, or -1; a row
/// is only scanned when maxval leaves room for such a sample.
long first_stored_above(const uint8_t *in, size_t n, int bytes, unsigned maxval) {
    if (bytes == 1) return maxval >= 255 ? -1 : rows::first_above(in, n, maxval);
    if (maxval >= 65535) return -1;
    unsigned m = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = unsigned(in[2 * i] << 8 | in[2 * i + 1]);
        m = v > m ? v : m;
    }
    if (m <= maxval) return -1;
    for (size_t i = 0; i < n; ++i)
        if (unsigned(in[2 * i] << 8 | in[2 * i + 1]) > maxval) return long(i);
    return -1;
}

class PnmReader final : public RowReader {
   public:
    PnmReader(FILE *f, const std::string &name) : f_(f), name_(name) {}
    const ImageDesc &desc() const override { return desc_; }

    /// Reads and checks the header; false after a report.
    bool open();

    bool read_row(uint16_t *samples) override {
        uint8_t *stored = staging_.bytes();
        if (!read_stored(stored)) return false;
        widen_(stored, samples, size_t(desc_.width));
        ++row_;
        return true;
    }

    bool read_row8(uint8_t *samples) override {
        if (bytes_ != 1) return RowReader::read_row8(samples);
        // RGB and RGBA are stored as delivered: the raster lands in place
        const int depth = desc_.file_channels;
        uint8_t *stored = depth == desc_.channels ? samples : staging_.bytes();
        if (!read_stored(stored)) return false;
        if (depth == 1) expand_grey8<1>(stored, samples, size_t(desc_.width));
        if (depth == 2) expand_grey8<2>(stored, samples, size_t(desc_.width));
        ++row_;
        return true;
    }

   private:
    // How the raster is stored: raw samples, PBM bits, or decimal text.
    enum class Raster { Raw, Bits, Plain, PlainBits };

    // The next row's stored samples into stored (row_size_ bytes, the raw
    // layout), checked against MAXVAL; false after a report.
    bool read_stored(uint8_t *stored) {
        const char *name = name_.c_str();
        if (row_ >= desc_.height) {
            KX_REPORT(KX_ERROR, img_row_overrun, name, row_, desc_.height);
            return false;
        }
        if (raster_ != Raster::Raw) return raster_ == Raster::Plain ? read_plain(stored) : read_bits(stored);
        if (fread_unlocked(stored, 1, row_size_, f_) != row_size_) {
            report_read_failure(f_, name, row_);
            return false;
        }
        long bad = first_stored_above(stored, row_size_ / size_t(bytes_), bytes_, unsigned(desc_.maxval));
        if (bad >= 0) {
            unsigned v = bytes_ == 1 ? stored[bad] : unsigned(stored[2 * bad] << 8 | stored[2 * bad + 1]);
            KX_REPORT(KX_ERROR, img_sample_range, name, v, desc_.maxval, row_);
            return false;
        }
        return true;
    }

    bool read_pnm_header(int depth, bool has_maxval);
    bool read_plain(uint8_t *stored);
    bool read_bits(uint8_t *stored);
    bool read_pam_header();
    // What the PAM header lines say; -1 where a line is missing.
    struct PamFields {
        long long width = -1, height = -1, depth = -1, maxval = -1;
        char tupltype[kPamLineMax + 1] = "";
    };
    // Steps of read_pam_header, each false after a report: the rest of the
    // magic line; the next line (at most kPamLineMax bytes, trailing blanks
    // cut) into line; one line into h, *end set at ENDHDR.
    bool pam_magic_line();
    bool pam_line(char *line);
    bool pam_field(char *line, PamFields &h, bool *end);
    // A number after blanks and comments (a header field or a plain sample),
    // with the byte that ends it consumed (EOF when the file ends there).
    enum class Num { Ok, Eof, Bad };
    Num header_number(long long *value, int *terminator);
    bool finish_header(long long width, long long height, long long maxval, int depth);

    FILE *f_;
    std::string name_;
    ImageDesc desc_;
    int bytes_ = 1;
    size_t row_size_ = 0;
    HostBlock staging_;
    HostBlock packed_;  // a PBM row as stored, eight pixels a byte
    WidenFn widen_ = nullptr;
    Raster raster_ = Raster::Raw;
    int row_ = 0;
};

bool PnmReader::open() {
    const char *name = name_.c_str();
    int c0 = getc_unlocked(f_);
    int c1 = c0 == 'P' ? getc_unlocked(f_) : EOF;
    // the kind by the magic: a pipe's first byte told only the family
    const unsigned char magic[2] = {'P', static_cast<unsigned char>(c1)};
    if (c0 == 'P' && c1 != EOF) desc_.file_format = format_of_bytes(magic, sizeof magic);
    switch (c1) {
        case '1':
        case '4':
            raster_ = c1 == '1' ? Raster::PlainBits : Raster::Bits;
            return read_pnm_header(1, false);
        case '2':
        case '3':
        case '5':
        case '6':
            raster_ = c1 <= '3' ? Raster::Plain : Raster::Raw;
            return read_pnm_header(c1 == '2' || c1 == '5' ? 1 : 3, true);
        case '7':
            return read_pam_header();
    }
    // a stream that could not be read says so, not that its bytes are unknown
    if (ferror(f_))
        KX_REPORT(KX_ERROR, img_read_error, name, strerror(errno));
    else if (c0 == 'P' && is_digit(c1))
        KX_REPORT(KX_ERROR, img_pnm_variant, name, c1);
    else
        KX_REPORT(KX_ERROR, img_not_pnm, name);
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
    return Num::Ok;
}

bool PnmReader::read_pnm_header(int depth, bool has_maxval) {
    const char *name = name_.c_str();
    int c = getc_unlocked(f_);
    if (c == EOF) {
        KX_REPORT(KX_ERROR, img_header_eof, name);
        return false;
    }
    if (!is_space(c) && c != '#') {
        KX_REPORT(KX_ERROR, img_bad_ppm_header, name);
        return false;
    }
    ungetc(c, f_);
    // PBM has no MAXVAL: its bits are delivered as bytes, 1 (black) as 0
    long long v[3] = {0, 0, 255};
    const int count = has_maxval ? 3 : 2;
    for (int i = 0; i < count; ++i) {
        int term = 0;
        Num n = header_number(&v[i], &term);
        if (n == Num::Eof || term == EOF) {
            KX_REPORT(KX_ERROR, img_header_eof, name);
            return false;
        }
        // exactly one blank ends a raw header: the raster starts right after
        // it, so a comment there would be read as samples by other programs
        const bool raw = raster_ == Raster::Raw || raster_ == Raster::Bits;
        const bool ok = is_space(term) || (term == '#' && !(raw && i == count - 1));
        if (n == Num::Bad || !ok) {
            KX_REPORT(KX_ERROR, img_bad_ppm_header, name);
            return false;
        }
        if (term == '#') ungetc(term, f_);
    }
    if (!finish_header(v[0], v[1], v[2], depth)) return false;
    if (!has_maxval) desc_.file_bits = 1;
    return raster_ != Raster::Bits || packed_.allocate(name, (size_t(desc_.width) + 7) / 8);
}

bool PnmReader::read_plain(uint8_t *stored) {
    const char *name = name_.c_str();
    const size_t n = row_size_ / size_t(bytes_);
    const long long maxval = desc_.maxval;
    for (size_t i = 0; i < n; ++i) {
        long long v = 0;
        int term = 0;
        Num got = header_number(&v, &term);
        if (got == Num::Eof) {
            report_read_failure(f_, name, row_);
            return false;
        }
        if (got == Num::Bad || !(is_space(term) || term == '#' || term == EOF)) {
            KX_REPORT(KX_ERROR, img_plain_sample, name, row_);
            return false;
        }
        if (term == '#') ungetc(term, f_);
        if (v > maxval) {
            KX_REPORT(KX_ERROR, img_sample_range, name, unsigned(std::min(v, 4294967295LL)), desc_.maxval,
                      row_);
            return false;
        }
        if (bytes_ == 2) *stored++ = uint8_t(v >> 8);
        *stored++ = uint8_t(v);
    }
    return true;
}

bool PnmReader::read_bits(uint8_t *stored) {
    const char *name = name_.c_str();
    const size_t width = size_t(desc_.width);
    if (raster_ == Raster::Bits) {
        const size_t packed = (width + 7) / 8;
        uint8_t *in = packed_.bytes();
        if (fread_unlocked(in, 1, packed, f_) != packed) {
            report_read_failure(f_, name, row_);
            return false;
        }
        // the bits past the width in a row's last byte are padding
        for (size_t x = 0; x < width; ++x) stored[x] = (in[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;
    } else {
        // plain PBM: one digit a pixel, blanks between them optional
        for (size_t x = 0; x < width;) {
            int c = getc_unlocked(f_);
            if (c == '0' || c == '1') {
                stored[x++] = c == '1' ? 0 : 255;
            } else if (c == '#') {
                while (c != '\n' && c != EOF) c = getc_unlocked(f_);
            } else if (c == EOF) {
                report_read_failure(f_, name, row_);
                return false;
            } else if (!is_space(c)) {
                KX_REPORT(KX_ERROR, img_plain_sample, name, row_);
                return false;
            }
        }
    }
    return true;
}

bool PnmReader::pam_magic_line() {
    const char *name = name_.c_str();
    int c = getc_unlocked(f_);
    // "P7 " and the like: the rest of the magic line is blank or nothing we know
    while (c != '\n' && c != EOF && is_space(c)) c = getc_unlocked(f_);
    if (c == EOF) {
        KX_REPORT(KX_ERROR, img_header_eof, name);
        return false;
    }
    if (c != '\n') {
        KX_REPORT(KX_ERROR, img_not_pnm, name);
        return false;
    }
    return true;
}

bool PnmReader::pam_line(char *line) {
    const char *name = name_.c_str();
    size_t n = 0;
    int c;
    while ((c = getc_unlocked(f_)) != '\n' && c != EOF) {
        if (n == kPamLineMax) {
            line[n] = 0;
            printable(line);
            KX_REPORT(KX_ERROR, img_bad_pam_header, name, line);
            return false;
        }
        line[n++] = char(c);
    }
    if (c == EOF) {
        KX_REPORT(KX_ERROR, img_header_eof, name);
        return false;
    }
    while (n > 0 && is_space((unsigned char)line[n - 1])) --n;
    line[n] = 0;
    return true;
}

bool PnmReader::pam_field(char *line, PamFields &h, bool *end) {
    char *p = line;
    while (is_space((unsigned char)*p)) ++p;
    if (*p == 0 || *p == '#') return true;
    char *key = p;
    while (*p && !is_space((unsigned char)*p)) ++p;
    const std::string_view k(key, size_t(p - key));
    while (is_space((unsigned char)*p)) ++p;
    if (k == "ENDHDR" && *p == 0) {
        *end = true;
        return true;
    }
    if (k == "TUPLTYPE") {
        memcpy(h.tupltype, p, strlen(p) + 1);
        return true;
    }
    long long *field = k == "WIDTH"    ? &h.width
                       : k == "HEIGHT" ? &h.height
                       : k == "DEPTH"  ? &h.depth
                       : k == "MAXVAL" ? &h.maxval
                                       : nullptr;
    long long v = 0;
    char *q = p;
    for (; is_digit(*q); ++q)
        if (v < kNumberCap) v = v * 10 + (*q - '0');
    if (!field || q == p || *q != 0) {
        printable(line);
        KX_REPORT(KX_ERROR, img_bad_pam_header, name_.c_str(), line);
        return false;
    }
    *field = v;
    return true;
}

bool PnmReader::read_pam_header() {
    const char *name = name_.c_str();
    if (!pam_magic_line()) return false;
    PamFields h;
    char line[kPamLineMax + 1];
    for (bool end = false; !end;)
        if (!pam_line(line) || !pam_field(line, h, &end)) return false;
    if (h.width < 0 || h.height < 0 || h.depth < 0 || h.maxval < 0) {
        KX_REPORT(KX_ERROR, img_pam_missing, name);
        return false;
    }
    // a PAM without TUPLTYPE is still read when its depth says what it holds
    static constexpr const char *kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    const long long depth = h.depth;
    if (depth < 1 || depth > 4 || (h.tupltype[0] != 0 && strcmp(h.tupltype, kTypes[depth - 1]) != 0)) {
        printable(h.tupltype);
        KX_REPORT(KX_ERROR, img_pam_tupltype, name, h.tupltype, depth);
        return false;
    }
    return finish_header(h.width, h.height, h.maxval, int(depth));
}

bool PnmReader::finish_header(long long width, long long height, long long maxval, int depth) {
    const char *name = name_.c_str();
    if (maxval < 1 || maxval > 65535) {
        KX_REPORT(KX_ERROR, img_bad_maxval, name, maxval);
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
    widen_ = bytes_ == 1 ? pick_widen<1>(depth) : pick_widen<2>(depth);
    return staging_.allocate(name, row_size_);
}

/// A PAM header's comment lines holding text: a line of it each.
std::string comment_lines(const std::string &text) {
    std::string lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.append("# ").append(text, at, end - at).append("\n");
        at = end + 1;
    }
    return lines;
}

/// 16-bit samples of InCh channels to the stored samples of OutCh channels.
template <int Bytes, int InCh, int OutCh>
void pack_row(const uint16_t *__restrict in, uint8_t *__restrict out, size_t width) {
    if constexpr (InCh == OutCh) {
        if constexpr (Bytes == 1)
            rows::narrow(in, out, width * InCh);
        else
            rows::to_be16(in, out, width * InCh);
    } else {
        for (size_t x = 0; x < width; ++x, in += InCh)
            for (int c = 0; c < OutCh; ++c) {
                if constexpr (Bytes == 2) *out++ = uint8_t(in[c] >> 8);
                *out++ = uint8_t(in[c]);
            }
    }
}

using PackFn = void (*)(const uint16_t *, uint8_t *, size_t);

PackFn pick_pack(int bytes, int in_ch, int out_ch) {
    if (in_ch == out_ch) {
        if (in_ch == 3) return bytes == 1 ? pack_row<1, 3, 3> : pack_row<2, 3, 3>;
        return bytes == 1 ? pack_row<1, 4, 4> : pack_row<2, 4, 4>;
    }
    return bytes == 1 ? pack_row<1, 4, 3> : pack_row<2, 4, 3>;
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
        pack_ = pick_pack(bytes_, desc_.channels, out_channels_);
        int n;
        if (pam_)
            n = fprintf(f_, "P7\n%sWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                        comment_lines(desc_.label).c_str(), desc_.width, desc_.height, out_channels_,
                        desc_.maxval, out_channels_ == 4 ? "RGB_ALPHA" : "RGB");
        else
            n = fprintf(f_, "P6\n%d %d\n%d\n", desc_.width, desc_.height, desc_.maxval);
        return n >= 0 || fail_write();
    }

    const ImageDesc &desc() const override { return desc_; }

    bool write_row(const uint16_t *samples) override {
        if (!row_writable()) return false;
        const size_t width = size_t(desc_.width);
        const long bad =
            out_channels_ == desc_.channels
                ? rows::first_above(samples, width * size_t(out_channels_), unsigned(desc_.maxval))
                : first_rgb_above(samples, width);
        if (bad >= 0) return fail_range(samples[bad]);
        pack_(samples, staging_.bytes(), width);
        return put_row(staging_.bytes());
    }

    bool write_row8(const uint8_t *samples) override {
        if (bytes_ != 1) return RowWriter::write_row8(samples);
        if (!row_writable()) return false;
        // as many channels in as out: the caller's row is written as it is
        const uint8_t *row = samples;
        if (out_channels_ != desc_.channels) {
            rows::drop_alpha(samples, staging_.bytes(), size_t(desc_.width));
            row = staging_.bytes();
        }
        const long bad = desc_.maxval >= 255 ? -1 : rows::first_above(row, row_size_, unsigned(desc_.maxval));
        if (bad >= 0) return fail_range(row[bad]);
        return put_row(row);
    }

    bool finish() override {
        if (failed_) return false;
        if (row_ != desc_.height) {
            KX_REPORT(KX_ERROR, img_rows_missing, name_.c_str(), row_, desc_.height);
            return fail();
        }
        if (fflush(f_) != 0 || ferror(f_)) return fail_write();
        return true;
    }

   private:
    bool row_writable() {
        if (failed_) return false;
        if (row_ < desc_.height) return true;
        KX_REPORT(KX_ERROR, img_row_overrun, name_.c_str(), row_, desc_.height);
        return fail();
    }
    bool put_row(const uint8_t *row) {
        if (fwrite_unlocked(row, 1, row_size_, f_) != row_size_) return fail_write();
        ++row_;
        return true;
    }
    // RGBA given for RGB output: the alpha that is dropped is not checked
    long first_rgb_above(const uint16_t *samples, size_t width) const {
        const unsigned maxval = unsigned(desc_.maxval);
        unsigned m = 0;
        for (size_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) m = samples[4 * x + c] > m ? samples[4 * x + c] : m;
        if (m <= maxval) return -1;
        for (size_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                if (samples[4 * x + c] > maxval) return long(4 * x + c);
        return -1;
    }
    bool fail_range(unsigned v) {
        KX_REPORT(KX_ERROR, img_sample_range, name_.c_str(), v, desc_.maxval, row_);
        return fail();
    }
    bool fail() {
        failed_ = true;
        return false;
    }
    bool fail_write() {
        KX_REPORT(KX_ERROR, img_write_error, name_.c_str(), strerror(errno));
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
    PackFn pack_ = nullptr;
    int row_ = 0;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<RowReader> open_pnm_reader(FILE *f, const std::string &name) {
    auto r = std::make_unique<PnmReader>(f, name);
    if (!r->open()) return nullptr;
    return r;
}

std::unique_ptr<RowWriter> open_pnm_writer(FILE *f, const std::string &name, bool pam,
                                           const ImageDesc &desc) {
    auto w = std::make_unique<PnmWriter>(f, name, pam, desc);
    if (!w->open()) return nullptr;
    return w;
}

}  // namespace kximg::detail
