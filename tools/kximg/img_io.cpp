// The front of kximg's format layer: formats by name and by first byte, and
// the dispatch of open_reader / open_writer to the PNM and PNG halves.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "img_io_impl.h"
#include "row_ops.h"

namespace kximg {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool ext_is(std::string_view ext, std::string_view want) {
    if (ext.size() != want.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i)
        if (lower(ext[i]) != want[i]) return false;
    return true;
}

}  // namespace

Format format_for_name(std::string_view name) {
    size_t dot = name.rfind('.');
    // a dot in a directory name is not an extension
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos)
        return Format::Unknown;
    std::string_view ext = name.substr(dot + 1);
    if (ext_is(ext, "pic")) return Format::Pic;
    if (ext_is(ext, "ppm") || ext_is(ext, "pnm")) return Format::Ppm;
    if (ext_is(ext, "pam")) return Format::Pam;
    if (ext_is(ext, "png")) return Format::Png;
    if (ext_is(ext, "pgm")) return Format::Pgm;
    if (ext_is(ext, "pbm")) return Format::Pbm;
    return Format::Unknown;
}

Format format_of_bytes(const unsigned char *b, size_t n) {
    auto starts = [&](const char *sig, size_t len) { return memcmp(b, sig, std::min(n, len)) == 0; };
    if (n == 0) return Format::Unknown;
    if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::Png;
    if (starts("\x80\xe8\0\0", 4)) return Format::Pic;  // the little-endian Pixar magic
    if (b[0] != 'P') return Format::Unknown;
    if (n == 1) return Format::Ppm;
    // the magic's digit, then a blank or a comment (or the file ends)
    if (b[1] < '1' || b[1] > '7') return Format::Unknown;
    if (n > 2 && b[2] != '#' && !strchr(" \t\n\r\v\f", b[2])) return Format::Unknown;
    static constexpr Format kByDigit[] = {Format::Pbm, Format::Pgm, Format::Ppm, Format::Pbm,
                                          Format::Pgm, Format::Ppm, Format::Pam};
    return kByDigit[b[1] - '1'];
}

Format sniff_format(FILE *f) {
    int c = getc_unlocked(f);
    if (c == EOF) return Format::Unknown;
    ungetc(c, f);
    const unsigned char b = (unsigned char)c;
    return format_of_bytes(&b, 1);
}

const char *format_name(Format f) {
    switch (f) {
        case Format::Pic:
            return "pic";
        case Format::Ppm:
            return "ppm";
        case Format::Pam:
            return "pam";
        case Format::Png:
            return "png";
        case Format::Pgm:
            return "pgm";
        case Format::Pbm:
            return "pbm";
        case Format::Unknown:
            break;
    }
    return "unknown";
}

namespace {

// The defaults' 16-bit row, allocated once per reader or writer.
uint16_t *wide_row(std::unique_ptr<uint16_t[]> &row, const ImageDesc &d) {
    if (!row) {
        row.reset(new (std::nothrow) uint16_t[size_t(d.width) * size_t(d.channels)]);
        if (!row) ERR_report(err__malloc);
    }
    return row.get();
}

}  // namespace

bool RowReader::read_row8(uint8_t *samples) {
    const ImageDesc &d = desc();
    uint16_t *wide = wide_row(wide_row_, d);
    if (!wide || !read_row(wide)) return false;
    rows::narrow(wide, samples, size_t(d.width) * size_t(d.channels));
    return true;
}

bool RowWriter::write_row8(const uint8_t *samples) {
    const ImageDesc &d = desc();
    uint16_t *wide = wide_row(wide_row_, d);
    if (!wide) return false;
    rows::widen(samples, wide, size_t(d.width) * size_t(d.channels));
    return write_row(wide);
}

std::unique_ptr<RowReader> open_reader(FILE *f, const std::string &name, Format fmt) {
    try {
        if (fmt == Format::Unknown) fmt = sniff_format(f);
        switch (fmt) {
            case Format::Ppm:
            case Format::Pam:
            case Format::Pgm:
            case Format::Pbm:
                return detail::open_pnm_reader(f, name);
            case Format::Png:
                return detail::open_png_reader(f, name);
            case Format::Pic:
            case Format::Unknown:
                break;
        }
        KXIMG_REPORT(kError, img_unknown_format, name.c_str());
    } catch (const std::bad_alloc &) {
        ERR_report(err__malloc);
    }
    return nullptr;
}

std::unique_ptr<RowWriter> open_writer(FILE *f, const std::string &name, Format fmt, const ImageDesc &desc) {
    try {
        switch (fmt) {
            case Format::Ppm:
                return detail::open_pnm_writer(f, name, false, desc);
            case Format::Pam:
                return detail::open_pnm_writer(f, name, true, desc);
            case Format::Png:
                return detail::open_png_writer(f, name, desc);
            case Format::Pic:
            case Format::Pgm:
            case Format::Pbm:
            case Format::Unknown:
                break;
        }
        KXIMG_REPORT(kError, img_no_format, name.c_str());
    } catch (const std::bad_alloc &) {
        ERR_report(err__malloc);
    }
    return nullptr;
}

namespace detail {

size_t row_bytes(const char *name, long long width, long long height, int channels, int bytes) {
    uint64_t row = 0, image = 0;
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        !kx::checked_product({uint64_t(width), uint64_t(channels), uint64_t(bytes)}, row) ||
        !kx::checked_product({row, uint64_t(height)}, image) || row > SIZE_MAX) {
        KXIMG_REPORT(kError, img_bad_size, name, width, height, kMaxSide);
        return 0;
    }
    return size_t(row);
}

bool HostBlock::allocate(const char *name, size_t size) {
    p = ERR_malloc(size);
    if (!p) KXIMG_REPORT(kError, img_no_memory, name, (unsigned long long)size);
    return p != nullptr;
}

bool desc_writable(const char *name, const ImageDesc &d) {
    if (d.width >= 1 && d.height >= 1 && d.width <= kMaxSide && d.height <= kMaxSide &&
        (d.channels == 3 || d.channels == 4) && d.maxval >= 1 && d.maxval <= 65535)
        return true;
    KXIMG_REPORT(kError, img_bad_desc, name, d.width, d.height, d.channels, d.maxval);
    return false;
}

}  // namespace detail

}  // namespace kximg
