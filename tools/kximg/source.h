// Opening an input of any format: netpbm, PAM and PNG through the format
// layer on a stream of ours, Pixar pictures through the plug-in.
#ifndef KXIMG_SOURCE_H
#define KXIMG_SOURCE_H

#include <cstdio>
#include <memory>
#include <string>

#include "img_io.h"

namespace kximg {

class Progress;

/// An open input: its rows, and the stream under them when it is ours.
struct Source {
    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source();
    std::unique_ptr<RowReader> reader;
    Format format = Format::Unknown;
    std::string name;  // the file as opened (a frame's own name), "-" for standard input
    FILE *file = nullptr;
    std::unique_ptr<char[]> buf;
};

/// The format to use for a name: forced (--from/--to) when not Unknown,
/// else by the name's extension; Unknown for "-" and unknown extensions.
Format format_of(const std::string &name, Format forced);
/// Parses "ppm", "pam", "png" or "pic" (--from, --to).
bool parse_format(const char *text, Format *out);
/// Opens name (frame >= 0: that frame of a sequence) for reading rows. The
/// format is forced (--from) when not Unknown, else what the first bytes
/// show, else what the name's extension says; a name that says otherwise
/// than the content gets a warning. False after a report.
bool open_source(const std::string &name, int frame, Format forced, Source &src);
/// Decodes every row of reader, as bytes when its samples fit (as a
/// conversion reads them), counting the rows in *decoded and on progress
/// (either may be null). False at the first row that does not decode, after
/// its report.
bool decode_rows(RowReader &reader, Progress *progress, int *decoded);

}  // namespace kximg

#endif
