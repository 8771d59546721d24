// `kximg info`: what a file holds, as the plug-in describes a Pixar picture
// and as the file itself records it for the other formats.
#include <cmath>
#include <cstring>

#include "GENSRC/tav_literals.h"
#include "commands.h"
#include "json.h"
#include "kx_fmt.h"
#include "options.h"
#include "pic_io.h"
#include "report.h"
#include "sequence.h"
#include "source.h"

namespace kximg {

namespace {

// What a .pic file's plug-in reports, and what every format has besides.
struct Facts : PicFacts {
    std::string file, format, gamma_text;
    int width = 0, height = 0;
    bool from_plugin = false;  // the PicFacts are the plug-in's, the label among them
    bool srgb = false;         // a PNG marked sRGB, which records no gamma of its own
};

constexpr OptionDef kInfoOpts[] = {
    {"json", 0, nullptr, "a JSON array with an object per file (keys: see the manual)"},
    {"frames", 0, "LIST", "frames of the sequences among the files: 1-240,3,7-9 (default: those on disk)"},
    {"from", 0, "FMT", "format of standard input: ppm, pam, png or pic (default: by content)"},
};

// The name and aspect a Pixar picture of this size would carry: the
// plug-in's lookup in the host's table, else "unknown" and width / height.
void aspect_of(int width, int height, std::string &name, double &aspect) {
    if (const resolution_entry *e = FMT_find(kPicKey, width, height)) {
        name = e->name;
        aspect = e->aspect;
        return;
    }
    name = catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_ASPECT_unknown, TAV_LITERAL_STR_ASPECT_unknown);
    aspect = double(float(width) / float(height));
}

// The gamma as precisely as the file holds it: a .pic label a float, a PNG
// gAMA (read with no more digits than it holds) a double.
std::string gamma_text(bool from_plugin, double gamma) {
    if (from_plugin) return float_text(float(gamma));
    return shortest_text(gamma, [gamma](double g) { return g == gamma; });
}

bool describe(const InputItem &item, Format from, Facts &f) {
    Source src;
    if (!open_source(item.name, item.frame, from, src)) return false;
    const ImageDesc &d = src.reader->desc();
    f.format = format_name(src.format);
    f.width = d.width;
    f.height = d.height;
    f.from_plugin = pic_facts(*src.reader, f);
    if (!f.from_plugin) {
        const FormatDef &def = *format_def(src.format);
        f.x_max = d.width - 1;
        f.y_max = d.height - 1;
        f.matte = d.channels == 4;
        f.has_gamma = d.has_gamma;
        f.gamma = d.gamma;
        f.srgb = d.srgb;
        f.bits = d.file_bits;
        f.compression =
            d.interlaced && def.compression_interlaced ? def.compression_interlaced : def.compression;
        aspect_of(d.width, d.height, f.aspect_name, f.aspect);
        f.format_type = d.file_channels == 1 || d.file_channels == 2 ? TAV_LITERAL_HARD_KXIMG_FORMAT_TYPE_GREY
                                                                     : TAV_LITERAL_HARD_FORMAT_TYPE_RGB;
        // PNG and netpbm files store the top row first, as a .pic does
        f.orientation = TAV_ORIENTATION_TOP_FIRST;
    }
    if (f.has_gamma) f.gamma_text = gamma_text(f.from_plugin, f.gamma);
    return true;
}

// --json's first_stored
const char *first_stored(int orientation) {
    return orientation == TAV_ORIENTATION_TOP_FIRST ? "top" : "bottom";
}

void print_json(const Facts &f) {
    printf(
        "{\"file\": %s, \"format\": \"%s\", \"width\": %d, \"height\": %d, "
        "\"window\": {\"x_min\": %d, \"x_max\": %d, \"y_min\": %d, \"y_max\": %d}, "
        "\"matte\": %s, \"gamma\": %s, \"compression\": %s, \"aspect_name\": %s, \"aspect\": %s, "
        "\"format_type\": %s, \"orientation\": %d, \"first_stored\": \"%s\", \"bits\": %d, \"label\": %s}",
        json_string(f.file).c_str(), f.format.c_str(), f.width, f.height, f.x_min, f.x_max, f.y_min, f.y_max,
        f.matte ? "true" : "false", f.has_gamma ? f.gamma_text.c_str() : "null",
        json_string(f.compression).c_str(), json_string(f.aspect_name).c_str(), json_number(f.aspect).c_str(),
        json_string(f.format_type).c_str(), f.orientation, first_stored(f.orientation), f.bits,
        f.from_plugin ? json_string(f.label).c_str() : "null");
}

// "the top row stored first"
const char *row_order(int orientation) {
    return orientation == TAV_ORIENTATION_TOP_FIRST ? TAV_LITERAL_HARD_KXIMG_TOP_ROW_FIRST
                                                    : TAV_LITERAL_HARD_KXIMG_BOTTOM_ROW_FIRST;
}

// Names, the label and the plug-in's words all come from files.
void print_text(const Facts &f) {
    printf("%s:\n", terminal_text(f.file).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_INFO_FORMAT "\n", f.format.c_str(), f.bits,
           f.bits == 1 ? TAV_LITERAL_HARD_KXIMG_INFO_BIT : TAV_LITERAL_HARD_KXIMG_INFO_BITS);
    printf(TAV_LITERAL_HARD_KXIMG_INFO_SIZE "\n", f.width, f.height);
    printf(TAV_LITERAL_HARD_KXIMG_INFO_WINDOW "\n", f.x_min, f.x_max, f.y_min, f.y_max);
    printf(TAV_LITERAL_HARD_KXIMG_INFO_MATTE "\n",
           f.matte ? TAV_LITERAL_HARD_KXIMG_YES : TAV_LITERAL_HARD_KXIMG_NO);
    printf(TAV_LITERAL_HARD_KXIMG_INFO_GAMMA "\n", f.has_gamma ? f.gamma_text.c_str()
                                                   : f.srgb    ? TAV_LITERAL_HARD_KXIMG_INFO_SRGB
                                                               : TAV_LITERAL_HARD_KXIMG_INFO_NOT_RECORDED);
    printf(TAV_LITERAL_HARD_KXIMG_INFO_COMPRESSION "\n", terminal_text(f.compression).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_INFO_ASPECT "\n", terminal_text(f.aspect_name).c_str(), f.aspect);
    printf(TAV_LITERAL_HARD_KXIMG_INFO_FORMAT_TYPE "\n", terminal_text(f.format_type).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_INFO_ORIENTATION "\n", f.orientation, row_order(f.orientation));
    if (f.from_plugin) printf(TAV_LITERAL_HARD_KXIMG_INFO_LABEL "\n", terminal_text(f.label).c_str());
}

struct InfoOptions {
    bool json = false;
    SequenceOptions sequence;  // --frames only
    Format from = Format::Unknown;
};

// One option of info into o; false after a report of a bad value.
bool info_option(InfoOptions &o, const OptionDef &def, const char *value) {
    if (is_sequence_option(def)) return take_sequence_option(o.sequence, "info", def, value);
    const std::string_view name = def.name;
    if (name == "json") {
        o.json = true;
    } else if (name == "from") {
        if (!parse_format(value, &o.from))
            return KX_REPORT(KX_ERROR, cli_bad_format_name, "info", value), false;
    }
    return true;
}

int cmd_info(std::span<char *const> args) {
    InfoOptions o;
    std::vector<std::string> names;
    if (std::optional<int> ended = begin_command(kInfoCommand, args, o, info_option, names)) return *ended;
    std::vector<InputItem> items;
    const int st = expand_inputs("info", names, o.sequence, items);
    if (st != kExitOk) return st;

    int status = kExitOk, printed = 0;
    const bool print = !quiet();
    if (o.json && print) printf("[\n");
    for (const InputItem &item : items) {
        Facts f{};
        f.file = item.label;
        set_report_subject(item.label);
        clear_last_error();
        const bool ok = describe(item, o.from, f);
        flush_reports();
        set_report_subject("");
        if (!ok) status = kExitFail;
        if (!print || (!ok && !o.json)) continue;
        if (o.json) {
            printf("  ");
            // a file that cannot be read keeps its place, with the reason
            if (ok)
                print_json(f);
            else
                printf("{\"file\": %s, \"error\": %s}", json_string(f.file).c_str(),
                       json_string(last_error()).c_str());
            // every file has an element: the line ends here, comma and all,
            // so that a report about the next file starts on a line of its own
            printf("%s\n", size_t(printed) + 1 < items.size() ? "," : "");
        } else {
            if (printed) printf("\n");
            print_text(f);
        }
        ++printed;
        flush_stdout();  // each file as it is done; a failure counts at the end
    }
    if (o.json && print) printf("]\n");
    return status;
}

}  // namespace

constexpr char kInfoAbout[] =
    "Describes pictures: size, image window, matte, gamma, compression, aspect,\n"
    "format type, orientation and, for .pic files, the label. For .pic files these\n"
    "are what the plug-in reports. --json prints an array with an object per file:\n"
    "file, format, width, height, window, matte, gamma, compression, aspect_name,\n"
    "aspect, format_type, orientation, first_stored, bits and label, or file and\n"
    "error for a file that cannot be read.";

const Command kInfoCommand = {"info",
                              "describe pictures (--json for JSON)",
                              "kximg info [OPTIONS] FILE...",
                              kInfoAbout,
                              kInfoOpts,
                              Operands::Files,
                              cmd_info};

}  // namespace kximg
