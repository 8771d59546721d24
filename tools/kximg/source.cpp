// Opening an input of any format, chosen by its first bytes (its name only
// when they say nothing): netpbm, PAM and PNG through the format layer on a
// stream of ours, Pixar pictures through the plug-in, which opens the file
// (or builds a frame's name) itself.
#include "source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pic_io.h"
#include "progress.h"
#include "pxr_header.h"
#include "report.h"
#include "sequence.h"

namespace kximg {

namespace {

constexpr size_t kStreamBuffer = 64 * 1024;

// The format by the first bytes, which stay unread: a stream that can seek
// is put back where it was; a pipe takes back one byte only, which tells the
// family (the netpbm reader tells its kinds apart by the magic).
Format peek_format(FILE *f) {
    const off_t at = ftello(f);
    if (at < 0) return sniff_format(f);
    unsigned char head[kSignatureBytes];
    const size_t n = fread_unlocked(head, 1, sizeof head, f);
    clearerr(f);
    if (fseeko(f, at, SEEK_SET) != 0) return Format::Unknown;
    return format_of_bytes(head, n);
}

bool by_plugin(Format f) {
    const FormatDef *def = format_def(f);
    return def && def->has(kByPlugin);
}

// The input's stream, for its first bytes. A name of a format that the
// plug-in reads is not waited on, since the open of a FIFO waits for a
// writer: one that cannot seek sets refused, for the plug-in to refuse as
// it refuses any pipe. Other names open as streams, which a FIFO is.
FILE *open_input(const std::string &name, bool plugin_format, bool &refused) {
    refused = false;
    if (!plugin_format) return fopen(name.c_str(), "rb");
    const int fd = pxr::open_seekable(name.c_str(), refused);
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fd >= 0 && !f) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// A picture of the Pixar plug-in, by the file's own name (a frame's already
// built), so that a failure names that file; the plug-in looks for a
// relative name under KX_IMG_DIR as well.
bool open_by_plugin(Source &src, Format f) {
    if (src.file) {
        if (src.file != stdin) fclose(src.file);
        src.file = nullptr;
    }
    src.format = f;
    src.reader = open_pic_reader(src.name, -1);
    return src.reader != nullptr;
}

}  // namespace

Source::~Source() {
    reader.reset();
    if (file && file != stdin) fclose(file);
}

Format format_of(const std::string &name, Format forced) {
    if (forced != Format::Unknown) return forced;
    if (name == "-") return Format::Unknown;
    return format_for_name(name);
}

bool parse_format(const char *text, Format *out) {
    for (const FormatDef &def : all_formats())
        if (def.has(kByOption) && strcmp(text, def.name) == 0) {
            *out = def.format;
            return true;
        }
    return false;
}

bool open_source(const std::string &name, int frame, Format forced, Source &src) {
    const bool std_in = name == "-";
    src.name = std_in ? name : frame >= 0 ? frame_name(name, frame) : name;
    struct stat st;
    if (!std_in && stat(src.name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        KX_REPORT(KX_ERROR, cli_is_directory, src.name.c_str());
        return false;
    }
    if (by_plugin(forced)) return open_by_plugin(src, forced);
    const Format by_name = std_in ? Format::Unknown : format_for_name(src.name);
    if (std_in) {
        src.file = stdin;
    } else {
        bool refused;
        src.file = open_input(src.name, forced == Format::Unknown && by_plugin(by_name), refused);
        if (refused) return open_by_plugin(src, by_name);
        if (!src.file) {
            // the plug-in also looks in KX_IMG_DIR, and says what it cannot open
            if (forced == Format::Unknown && by_plugin(by_name)) return open_by_plugin(src, by_name);
            KX_REPORT(KX_ERROR, bad_file_open, src.name.c_str(), strerror(errno));
            return false;
        }
        src.buf = std::make_unique<char[]>(kStreamBuffer);
        setvbuf(src.file, src.buf.get(), _IOFBF, kStreamBuffer);
    }
    // the content decides; the name only when the content says nothing, and
    // a name of a format kximg does not read says nothing of the content
    Format fmt = forced;
    if (fmt == Format::Unknown) {
        fmt = peek_format(src.file);
        if (fmt == Format::Unknown) {
            if (!format_def(by_name) || !format_def(by_name)->has(kForeign)) fmt = by_name;
        } else if (by_name != Format::Unknown && !same_reader(fmt, by_name) &&
                   !format_def(fmt)->has(kForeign)) {
            KX_REPORT(KX_WARNING, cli_misleading_name, src.name.c_str(), format_kind(fmt),
                      format_kind(by_name));
        }
    }
    if (by_plugin(fmt)) return open_by_plugin(src, fmt);
    src.reader = open_reader(src.file, std_in ? "-" : src.name, fmt);
    if (!src.reader) return false;
    const Format kind = src.reader->desc().file_format;
    src.format = kind != Format::Unknown ? kind : fmt;
    return true;
}

bool decode_rows(RowReader &reader, Progress *progress, int *decoded) {
    const ImageDesc &d = reader.desc();
    const bool bytes = d.maxval <= 255;
    std::vector<uint16_t> row(size_t(d.width) * size_t(d.channels));
    auto *row8 = reinterpret_cast<uint8_t *>(row.data());
    for (int y = 0; y < d.height; ++y) {
        if (!(bytes ? reader.read_row8(row8) : reader.read_row(row.data()))) return false;
        if (decoded) *decoded = y + 1;
        if (progress) progress->update(y + 1);
    }
    return true;
}

}  // namespace kximg
