// The front of kximg's format layer: the table of formats, formats by name
// and by first bytes, and the dispatch of open_reader / open_writer to the
// PNM and PNG halves.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "GENSRC/tav_literals.h"
#include "img_io_impl.h"
#include "pxr_layout.h"
#include "row_ops.h"

namespace kximg {

namespace {

// ---- content checks: a signature matched as far as the bytes go

// A .pic file starts with the codec's magic number, little-endian.
static_assert(pxr::kOffMagic == 0);
// The bytes are shifted out from the low end, so the comparison with a file's bytes holds on a
// host of either byte order.
constexpr unsigned char kPicMagic[] = {uint8_t(pxr::kMagic), uint8_t(pxr::kMagic >> 8),
                                       uint8_t(pxr::kMagic >> 16), uint8_t(pxr::kMagic >> 24)};
constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// A caller that reads kSignatureBytes bytes must have the whole of both signatures. A longer one
// would be accepted on a partial match, because starts_with compares no further than the bytes it
// is given.
static_assert(sizeof kPicMagic <= kSignatureBytes && sizeof kPngSignature <= kSignatureBytes);
// what other tools read: JPEG's start of image, TIFF's byte order marks, OpenEXR's magic number
constexpr unsigned char kJpegSignature[] = {0xff, 0xd8, 0xff};
constexpr unsigned char kTiffLittle[] = {'I', 'I', 42, 0}, kTiffBig[] = {'M', 'M', 0, 42};
constexpr unsigned char kExrMagic[] = {0x76, 0x2f, 0x31, 0x01};

// Compares the shorter of n and N bytes, so one byte 0x89 is enough for PNG. With n of 0 anything
// would match, which is why format_of_bytes turns that away first.
template <size_t N>
bool starts_with(const unsigned char *b, size_t n, const unsigned char (&signature)[N]) {
    return memcmp(b, signature, std::min(n, N)) == 0;
}

// A format kximg does not read is named only on the whole of its signature:
// its first byte alone (a pipe) says too little to tell a user what a file is.
template <size_t N>
bool starts_with_all(const unsigned char *b, size_t n, const unsigned char (&signature)[N]) {
    return n >= N && memcmp(b, signature, N) == 0;
}

bool jpeg_signature(const unsigned char *b, size_t n) {
    return starts_with_all(b, n, kJpegSignature);
}

bool tiff_signature(const unsigned char *b, size_t n) {
    return starts_with_all(b, n, kTiffLittle) || starts_with_all(b, n, kTiffBig);
}

bool exr_magic(const unsigned char *b, size_t n) {
    return starts_with_all(b, n, kExrMagic);
}

bool pic_magic(const unsigned char *b, size_t n) {
    return starts_with(b, n, kPicMagic);
}

bool png_signature(const unsigned char *b, size_t n) {
    return starts_with(b, n, kPngSignature);
}

// A netpbm magic number: 'P' and a digit of the kind, then a blank or a
// comment (or the end of what was read).
bool netpbm_magic(const unsigned char *b, size_t n, std::string_view digits) {
    // The length is tested first because b[1] is read next.
    if (n < 2 || b[0] != 'P' || digits.find(char(b[1])) == std::string_view::npos) return false;
    return n == 2 || b[2] == '#' || strchr(" \t\n\r\v\f", b[2]);
}

// one byte tells only the family: a lone 'P' is PPM for every netpbm kind
bool ppm_magic(const unsigned char *b, size_t n) {
    return (n == 1 && b[0] == 'P') || netpbm_magic(b, n, "36");
}

// P2 is the plain form and P5 the raw one. Two bytes are needed, so a lone 'P' never gets here as
// PGM but stays with ppm_magic.
bool pgm_magic(const unsigned char *b, size_t n) {
    return netpbm_magic(b, n, "25");
}

bool pbm_magic(const unsigned char *b, size_t n) {
    return netpbm_magic(b, n, "14");
}

bool pam_magic(const unsigned char *b, size_t n) {
    return netpbm_magic(b, n, "7");
}

// The table's open_writer takes three arguments and open_pnm_writer four, so this and
// open_pam_writer each fix the pam flag for their entry.
std::unique_ptr<RowWriter> open_ppm_writer(FILE *f, const std::string &name, const ImageDesc &desc) {
    return detail::open_pnm_writer(f, name, false, desc);
}

std::unique_ptr<RowWriter> open_pam_writer(FILE *f, const std::string &name, const ImageDesc &desc) {
    return detail::open_pnm_writer(f, name, true, desc);
}

// ---- the formats, one entry each

constexpr Literal kPicKind = {TAV_LIT_IMG_KIND_PIC, TAV_LITERAL_STR_IMG_KIND_PIC};
constexpr Literal kPngKind = {TAV_LIT_IMG_KIND_PNG, TAV_LITERAL_STR_IMG_KIND_PNG};
// The four netpbm entries share this text, so format_kind answers the same for Ppm, Pam, Pgm and
// Pbm.
constexpr Literal kNetpbmKind = {TAV_LIT_IMG_KIND_NETPBM, TAV_LITERAL_STR_IMG_KIND_NETPBM};
constexpr Literal kJpegKind = {TAV_LIT_IMG_KIND_JPEG, TAV_LITERAL_STR_IMG_KIND_JPEG};
constexpr Literal kTiffKind = {TAV_LIT_IMG_KIND_TIFF, TAV_LITERAL_STR_IMG_KIND_TIFF};
constexpr Literal kExrKind = {TAV_LIT_IMG_KIND_EXR, TAV_LITERAL_STR_IMG_KIND_EXR};
constexpr const char *kDeflate = TAV_LITERAL_HARD_KXIMG_COMPRESSION_DEFLATE;
constexpr const char *kDeflateInterlaced = TAV_LITERAL_HARD_KXIMG_COMPRESSION_DEFLATE_INTERLACED;
// A text for files without compression. Null in the table differs from it: it marks a format that
// has no reader here, or one without an interlaced form.
constexpr const char *kNone = TAV_LITERAL_HARD_KXIMG_COMPRESSION_NONE;

// format, name, extensions, flags, content check, reader, writer, kind, compression (plain, interlaced)
constexpr FormatDef kFormats[] = {
    {Format::Pic, "pic", "pic",
     kByOption | kByPlugin | kDepthByOption | kAssociated | kRecordsGamma | kHoldsMatte, pic_magic, nullptr,
     nullptr, &kPicKind, nullptr, nullptr},
    {Format::Png, "png", "png", kByOption | kRecordsGamma | kHoldsMatte, png_signature,
     detail::open_png_reader, detail::open_png_writer, &kPngKind, kDeflate, kDeflateInterlaced},
    {Format::Ppm, "ppm", "ppm pnm", kByOption, ppm_magic, detail::open_pnm_reader, open_ppm_writer,
     &kNetpbmKind, kNone, nullptr},
    {Format::Pam, "pam", "pam", kByOption | kHoldsMatte, pam_magic, detail::open_pnm_reader, open_pam_writer,
     &kNetpbmKind, kNone, nullptr},
    {Format::Pgm, "pgm", "pgm", 0, pgm_magic, detail::open_pnm_reader, nullptr, &kNetpbmKind, kNone, nullptr},
    {Format::Pbm, "pbm", "pbm", 0, pbm_magic, detail::open_pnm_reader, nullptr, &kNetpbmKind, kNone, nullptr},
    {Format::Jpeg, "jpeg", "jpg jpeg", kForeign, jpeg_signature, nullptr, nullptr, &kJpegKind, nullptr,
     nullptr},
    {Format::Tiff, "tiff", "tif tiff", kForeign, tiff_signature, nullptr, nullptr, &kTiffKind, nullptr,
     nullptr},
    {Format::Exr, "exr", "exr", kForeign, exr_magic, nullptr, nullptr, &kExrKind, nullptr, nullptr},
};

// Changes ASCII letters only, so the result does not depend on the locale and a negative char
// passes through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Only ext is lowered; want must be lower case already, as the table's extensions are. "PNG"
// matches "png", but a want of "PNG" would match nothing.
bool ext_is(std::string_view ext, std::string_view want) {
    if (ext.size() != want.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i)
        if (lower(ext[i]) != want[i]) return false;
    return true;
}

}  // namespace

std::span<const FormatDef> all_formats() {
    return kFormats;
}

// Unknown has no entry in the table, so it falls through to null, and callers must test for that.
const FormatDef *format_def(Format f) {
    for (const FormatDef &def : kFormats)
        if (def.format == f) return &def;
    return nullptr;
}

Format format_for_name(std::string_view name) {
    // The last dot counts: "a.b.png" is PNG. In "dir.d/file" a slash follows the dot, so the name
    // has no extension.
    size_t dot = name.rfind('.');
    // a dot in a directory name is not an extension
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos)
        return Format::Unknown;
    std::string_view ext = name.substr(dot + 1);
    for (const FormatDef &def : kFormats)
        for (std::string_view list = def.extensions; !list.empty();) {
            // Without a blank, find gives npos, which is cut to the list's size. For "ppm pnm"
            // blank is 3 and four characters are dropped, leaving "pnm"; there blank is 3 again,
            // the drop is capped at 3, and the empty list ends the loop.
            const size_t blank = std::min(list.find(' '), list.size());
            if (ext_is(ext, list.substr(0, blank))) return def.format;
            list.remove_prefix(std::min(blank + 1, list.size()));
        }
    return Format::Unknown;
}

Format format_of_bytes(const unsigned char *b, size_t n) {
    // With no bytes to compare, starts_with would succeed and the first entry, Pic, would be the
    // answer.
    if (n == 0) return Format::Unknown;
    // The first entry that accepts the bytes wins, so the table's order matters where short input
    // fits more than one signature.
    for (const FormatDef &def : kFormats)
        if (def.shows(b, n)) return def.format;
    return Format::Unknown;
}

Format sniff_format(FILE *f) {
    int c = getc_unlocked(f);
    // The end of the stream and a read error both give EOF; open_reader tells them apart with
    // ferror.
    if (c == EOF) return Format::Unknown;
    // The reader opened next expects the stream at its first byte. One byte of pushback is all the
    // C standard guarantees, so no more is read here.
    ungetc(c, f);
    const unsigned char b = (unsigned char)c;
    // Foreign formats need their whole signature, so a single byte can never give Jpeg, Tiff or
    // Exr.
    return format_of_bytes(&b, 1);
}

const char *format_name(Format f) {
    const FormatDef *def = format_def(f);
    return def ? def->name : "unknown";
}

const char *format_kind(Format f) {
    const FormatDef *def = format_def(f);
    if (!def) return "";
    // catgets returns the default text when the catalog lacks the message. Each entry of the table
    // sets kind, so it is not tested for null; a new entry must set it too.
    return catgets(tav__msg_cat, TAV_SET_LITERALS, def->kind->number, def->kind->default_text);
}

bool same_reader(Format a, Format b) {
    if (a == b) return true;
    const FormatDef *da = format_def(a), *db = format_def(b);
    // Ppm and Pbm both hold open_pnm_reader and so compare equal. The test for null keeps apart
    // formats without a reader, such as Pic and Jpeg, whose null pointers would be equal as well.
    return da && db && da->open_reader && da->open_reader == db->open_reader;
}

bool writable(Format f) {
    const FormatDef *def = format_def(f);
    // Pic has no open_writer but counts through kByPlugin; Pgm has neither, so it is not writable.
    return def && (def->open_writer || def->has(kByPlugin));
}

namespace {

// The defaults' 16-bit row, allocated once per reader or writer.
uint16_t *wide_row(std::unique_ptr<uint16_t[]> &row, const ImageDesc &d) {
    // The row is sized once from width and channels and never resized, so the description must
    // keep both while rows move. After a failed allocation the pointer stays null and the next
    // call tries again.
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
    // On failure samples is left untouched, since read_row fills only the wide row.
    if (!wide || !read_row(wide)) return false;
    rows::narrow(wide, samples, size_t(d.width) * size_t(d.channels));
    return true;
}

bool RowWriter::write_row8(const uint8_t *samples) {
    const ImageDesc &d = desc();
    uint16_t *wide = wide_row(wide_row_, d);
    if (!wide) return false;
    rows::widen(samples, wide, size_t(d.width) * size_t(d.channels));
    // The wide row is the writer's own and is filled anew on each call, so the caller's bytes are
    // not needed after the return.
    return write_row(wide);
}

std::unique_ptr<RowReader> open_reader(FILE *f, const std::string &name, Format fmt) {
    try {
        // A format the caller names is taken as it is; the stream is peeked at only for Unknown.
        if (fmt == Format::Unknown) fmt = sniff_format(f);
        const FormatDef *def = format_def(fmt);
        // Pic has no open_reader because the plug-in opens its files itself, so passing it here
        // ends in a report and null.
        if (def && def->open_reader) return def->open_reader(f, name);
        // a stream that could not be read says so, not that its bytes are unknown
        if (ferror(f))
            KX_REPORT(KX_ERROR, img_read_error, name.c_str(), strerror(errno));
        else if (def && def->has(kForeign))
            KX_REPORT(KX_ERROR, img_foreign_format, name.c_str(), format_kind(fmt));
        else
            KX_REPORT(KX_ERROR, img_unknown_format, name.c_str());
    } catch (const std::bad_alloc &) {
        // An allocation that throws while opening becomes a report and a null result, so callers
        // handle one kind of failure.
        ERR_report(err__malloc);
    }
    return nullptr;
}

std::unique_ptr<RowWriter> open_writer(FILE *f, const std::string &name, Format fmt, const ImageDesc &desc) {
    try {
        const FormatDef *def = format_def(fmt);
        // Nothing is guessed for output: Unknown, the read-only kinds and Pic have no open_writer
        // and end in the report below.
        if (def && def->open_writer) return def->open_writer(f, name, desc);
        KX_REPORT(KX_ERROR, img_no_format, name.c_str());
    } catch (const std::bad_alloc &) {
        ERR_report(err__malloc);
    }
    return nullptr;
}

namespace detail {

size_t row_bytes(const char *name, long long width, long long height, int channels, int bytes) {
    uint64_t row = 0, image = 0;
    // The sides are checked first, so no negative value reaches the unsigned casts. Width 1000
    // with 3 channels of 2 bytes gives a row of 6000. The image's size is computed only to refuse
    // one that overflows 64 bits, and the SIZE_MAX test matters where size_t is narrower.
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        !kx::checked_product({uint64_t(width), uint64_t(channels), uint64_t(bytes)}, row) ||
        !kx::checked_product({row, uint64_t(height)}, image) || row > SIZE_MAX) {
        KX_REPORT(KX_ERROR, img_bad_size, name, width, height, kMaxSide);
        return 0;
    }
    return size_t(row);
}

bool HostBlock::allocate(const char *name, size_t size) {
    // An earlier block in p would be overwritten without being freed, so call this once per
    // HostBlock. The destructor frees what is stored here.
    p = ERR_malloc(size);
    if (!p) KX_REPORT(KX_ERROR, img_no_memory, name, (unsigned long long)size);
    return p != nullptr;
}

bool desc_writable(const char *name, const ImageDesc &d) {
    // Writers take RGB or RGBA only, and maxval must fit the 16-bit samples of write_row.
    if (d.width >= 1 && d.height >= 1 && d.width <= kMaxSide && d.height <= kMaxSide &&
        (d.channels == 3 || d.channels == 4) && d.maxval >= 1 && d.maxval <= 65535)
        return true;
    KX_REPORT(KX_ERROR, img_bad_desc, name, d.width, d.height, d.channels, d.maxval);
    return false;
}

}  // namespace detail

}  // namespace kximg
