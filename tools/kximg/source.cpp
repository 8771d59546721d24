// Opening an input of any format: PPM, PAM and PNG through the format layer
// on a stream of ours, Pixar pictures through the plug-in, which opens the
// file (or builds a frame's name) itself.
#include <cerrno>
#include <cstring>

#include "cli.h"

namespace kximg {

namespace {

constexpr size_t kStreamBuffer = 64 * 1024;

// The format by the first bytes; PPM and PAM told apart when the stream can
// be rewound (a pipe gives back one byte only).
Format peek_format(FILE *f, bool can_rewind) {
    Format s = sniff_format(f);
    if (s != Format::Ppm || !can_rewind) return s;
    int a = getc_unlocked(f), b = getc_unlocked(f);
    if (fseeko(f, 0, SEEK_SET) != 0) return s;
    return a == 'P' && b == '7' ? Format::Pam : Format::Ppm;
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
    static constexpr struct {
        const char *name;
        Format format;
    } kNames[] = {{"ppm", Format::Ppm}, {"pam", Format::Pam}, {"png", Format::Png}, {"pic", Format::Pic}};
    for (const auto &n : kNames)
        if (strcmp(text, n.name) == 0) {
            *out = n.format;
            return true;
        }
    return false;
}

bool open_source(const std::string &name, int frame, Format fmt, Source &src) {
    const bool std_in = name == "-";
    // a Pixar frame's name is built by the plug-in, which also looks in KX_IMG_DIR
    src.name = std_in ? name : frame >= 0 ? frame_name(name, frame) : name;
    if (fmt == Format::Pic) {
        src.format = fmt;
        src.reader = open_pic_reader(name, frame);
        return src.reader != nullptr;
    }
    if (std_in) {
        src.file = stdin;
    } else {
        src.file = fopen(src.name.c_str(), "rb");
        if (!src.file) {
            KXIMG_REPORT(kError, bad_file_open, src.name.c_str(), strerror(errno));
            return false;
        }
        src.buf = std::make_unique<char[]>(kStreamBuffer);
        setvbuf(src.file, src.buf.get(), _IOFBF, kStreamBuffer);
    }
    const Format found = peek_format(src.file, !std_in);
    if (fmt == Format::Unknown && found == Format::Pic) {
        // by its first bytes a Pixar picture: the plug-in opens it on its own
        // (standard input stays where it is, the sniffed byte pushed back)
        if (!std_in) {
            fclose(src.file);
            src.file = nullptr;
        }
        src.format = Format::Pic;
        src.reader = open_pic_reader(src.name, -1);
        return src.reader != nullptr;
    }
    src.reader = open_reader(src.file, std_in ? "-" : src.name, fmt);
    if (!src.reader) return false;
    src.format = found == Format::Ppm || found == Format::Pam || found == Format::Png ? found : fmt;
    return true;
}

}  // namespace kximg
