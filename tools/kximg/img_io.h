// Streaming readers and writers of the interchange formats kximg converts
// to and from Pixar pictures: PNG, PAM and the netpbm formats (PBM, PGM and
// PPM are read, plain or raw; PPM and PAM are written). Rows move one at a
// time, top row first, as interleaved samples, so a conversion holds a few
// rows, never the image (interlaced PNG input excepted).
#ifndef KXIMG_IMG_IO_H
#define KXIMG_IMG_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kximg {

// Pbm and Pgm are read only; every netpbm kind is read by the same reader.
// Jpeg, Tiff and Exr are known by their names and first bytes only, to say
// what a file holds: kximg neither reads nor writes them.
enum class Format { Unknown, Pic, Ppm, Pam, Png, Pgm, Pbm, Jpeg, Tiff, Exr };

struct ImageDesc;
class RowReader;
class RowWriter;

/// A catalogued literal: its number in set 901 and its default text.
struct Literal {
    int number;
    const char *default_text;
};

/// What an entry of the table of formats says of its format besides its
/// name, content check, reader and writer.
enum FormatFlag : unsigned {
    kByOption = 1,       // --from and --to take its name
    kByPlugin = 2,       // the Pixar plug-in reads and writes it and opens the file itself (pic_io.h)
    kDepthByOption = 4,  // an output has 8-bit samples, or 12-bit by --depth 12 (others keep the input's)
    kAssociated = 8,  // its matte is associated alpha (colour premultiplied); the others' alpha is straight
    kRecordsGamma = 16,  // a file records the picture's gamma (the others record none)
    kHoldsMatte = 32,    // a file holds a matte or alpha channel (the others drop it)
    kForeign = 64,       // kximg neither reads nor writes it (other tools do): its whole signature counts
};

/// One format kximg reads or writes: what names it, how its files are told
/// apart, and what reads and writes it. Every format is one entry of the
/// table in img_io.cpp; the code asks the entry, never the format.
struct FormatDef {
    Format format;
    const char *name;        // "png": for --from and --to (kByOption) and in info
    const char *extensions;  // of file names, lower case, without the dot, separated by blanks
    unsigned flags;          // FormatFlag
    /// Whether the first n (at least 1) bytes of a file are this format's.
    bool (*shows)(const unsigned char *bytes, size_t n);
    /// A reader of a stream at its first byte, and a writer of one; null
    /// where there is none (a kByPlugin format has neither).
    std::unique_ptr<RowReader> (*open_reader)(FILE *f, const std::string &name);
    std::unique_ptr<RowWriter> (*open_writer)(FILE *f, const std::string &name, const ImageDesc &desc);
    const Literal *kind;  // what a file of it holds, for a name that says otherwise
    // for info, of a file that kximg reads itself (the plug-in names its own)
    const char *compression, *compression_interlaced;

    bool has(FormatFlag flag) const { return (flags & flag) != 0; }
};

/// The most bytes format_of_bytes looks at: the longest signature (PNG's).
inline constexpr size_t kSignatureBytes = 8;
/// Every format kximg knows.
std::span<const FormatDef> all_formats();
/// The table's entry of a format; null for Unknown.
const FormatDef *format_def(Format f);
/// The format a file name stands for, by its extension (case-insensitive).
Format format_for_name(std::string_view name);
/// The format that the first n (at least 1) bytes of a file show, Unknown when
/// they show none. A signature longer than n is matched as far as n goes, and
/// one byte tells only the family: 'P' is Ppm for every netpbm kind.
Format format_of_bytes(const unsigned char *bytes, size_t n);
/// The format of a stream by its first byte (peeked, not consumed), as
/// format_of_bytes sees one byte: all a pipe is sure to take back.
Format sniff_format(FILE *f);
/// The format's name ("pic", "ppm", "pam", "png", "pgm", "pbm"), or "unknown".
const char *format_name(Format f);
/// What a file of the format holds ("a PNG picture"), in the catalog's words.
const char *format_kind(Format f);
/// True when the two formats are read by the same reader (the netpbm kinds).
bool same_reader(Format a, Format b);
/// True when kximg writes the format (PGM and PBM are read only).
bool writable(Format f);

/// What a reader delivers and a writer is given.
struct ImageDesc {
    int width = 0;
    int height = 0;
    int channels = 3;  // 3: RGB, 4: RGBA (grey, grey+alpha and palette inputs are expanded)
    int maxval = 255;  // largest sample value: 255, 4095, 65535 or any PNM MAXVAL
    bool has_gamma = false;
    double gamma = 1.0;  // the picture's gamma g; a PNG gAMA of 1/g
    bool srgb = false;   // a PNG marked sRGB: no gamma of its own (has_gamma is false)
    bool interlaced = false;
    // The colour is associated with the matte (premultiplied by it), as in a
    // .pic; else the alpha is straight. Readers fill it; a writer is given
    // what its format holds, or what --associated-alpha says the file holds.
    bool associated = false;
    // A text describing the picture (a .pic file's label): readers of .pic
    // fill it, and the PNG and PAM writers store it.
    std::string label;
    // As stored, before expansion; readers fill them, writers ignore them.
    int file_channels = 0;                 // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA (palette: RGB; tRNS: alpha)
    int file_bits = 0;                     // PNG bit depth (1..16); netpbm: 8, or 16 when MAXVAL > 255, PBM 1
    Format file_format = Format::Unknown;  // netpbm: the kind its magic number names, P1 to P7; Pic
};

/// Largest width or height any reader or writer accepts.
inline constexpr int kMaxSide = 1000000;

/// A source of rows. Samples are interleaved, channels per pixel, 0..maxval.
class RowReader {
   public:
    virtual ~RowReader() = default;
    virtual const ImageDesc &desc() const = 0;
    /// Reads the next row (top row first) into width * channels samples.
    /// false on failure, after a catalogued report naming the file.
    virtual bool read_row(uint16_t *samples) = 0;
    /// read_row with a byte per sample, for a reader whose maxval is at
    /// most 255: the same samples and the same reports. Readers that store
    /// bytes deliver them without the 16-bit detour; the default narrows
    /// what read_row gives, through a row it allocates on its first call.
    virtual bool read_row8(uint8_t *samples);
    /// True when the rows after one that failed may still be asked for (a
    /// file read through an index of its rows); a stream cannot resume.
    virtual bool reads_past_failure() const { return false; }

   private:
    std::unique_ptr<uint16_t[]> wide_row_;
};

/// A sink of rows.
class RowWriter {
   public:
    virtual ~RowWriter() = default;
    /// The description the writer was opened with.
    virtual const ImageDesc &desc() const = 0;
    /// Writes the next row (top row first) of width * channels samples, 0..maxval.
    virtual bool write_row(const uint16_t *samples) = 0;
    /// write_row with a byte per sample: the same file and the same reports.
    /// Writers of 8-bit files take the bytes as they are; the default widens
    /// them for write_row, through a row it allocates on its first call.
    virtual bool write_row8(const uint8_t *samples);
    /// Completes the file (trailer, flush). false on failure, reported.
    virtual bool finish() = 0;

   private:
    std::unique_ptr<uint16_t[]> wide_row_;
};

/// A reader of a netpbm, PAM or PNG stream; name is used in messages only.
/// Null on failure, reported. The stream stays the caller's.
std::unique_ptr<RowReader> open_reader(FILE *f, const std::string &name, Format fmt);
/// A writer of a PPM, PAM or PNG stream for desc. Null on failure, reported.
/// PPM output drops an alpha channel. The stream stays the caller's.
std::unique_ptr<RowWriter> open_writer(FILE *f, const std::string &name, Format fmt, const ImageDesc &desc);

}  // namespace kximg

#endif
