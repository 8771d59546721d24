// `kximg info`: what a file holds, as the plug-in describes a Pixar picture
// and as the file itself records it for the other formats.
#include <cmath>
#include <cstring>

#include "cli.h"
#include "kx_fmt.h"

namespace kximg {

namespace {

// What a .pic file's plug-in reports, and what every format has besides.
struct Facts : PicFacts {
    std::string file, format;
    int width = 0, height = 0;
    bool has_gamma = false;
};

constexpr OptionDef kInfoOpts[] = {
    {"json", 0, nullptr, "one JSON object per file (an array for several)"},
    {"frames", 0, "LIST", "frames of the sequences among the files: 1-240,3,7-9"},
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
    name = "unknown";
    aspect = double(float(width) / float(height));
}

bool describe(const InputItem &item, Format from, Facts &f) {
    Source src;
    if (!open_source(item.name, item.frame, from, src)) return false;
    const ImageDesc &d = src.reader->desc();
    f.file = item.label;
    f.format = format_name(src.format);
    f.width = d.width;
    f.height = d.height;
    if (src.format == Format::Pic && pic_facts(*src.reader, f)) {
        f.has_gamma = true;
        return true;
    }
    f.x_max = d.width - 1;
    f.y_max = d.height - 1;
    f.matte = d.channels == 4;
    f.has_gamma = d.has_gamma;
    f.gamma = d.gamma;
    f.bits = d.file_bits;
    if (src.format == Format::Png)
        f.compression = d.interlaced ? "deflate, interlaced" : "deflate";
    else
        f.compression = "none";
    aspect_of(d.width, d.height, f.aspect_name, f.aspect);
    f.format_type = d.file_channels == 1 || d.file_channels == 2 ? "grey" : "rgb";
    f.orientation = TAV_find(f.format.c_str())->orientation;
    return true;
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

void print_json(const Facts &f, const char *indent) {
    printf(
        "%s{\"file\": %s, \"format\": \"%s\", \"width\": %d, \"height\": %d, "
        "\"window\": {\"x_min\": %d, \"x_max\": %d, \"y_min\": %d, \"y_max\": %d}, "
        "\"matte\": %s, \"gamma\": %s, \"compression\": %s, \"aspect_name\": %s, \"aspect\": %s, "
        "\"format_type\": %s, \"orientation\": %d, \"bits\": %d}",
        indent, json_string(f.file).c_str(), f.format.c_str(), f.width, f.height, f.x_min, f.x_max, f.y_min,
        f.y_max, f.matte ? "true" : "false", f.has_gamma ? json_number(f.gamma).c_str() : "null",
        json_string(f.compression).c_str(), json_string(f.aspect_name).c_str(), json_number(f.aspect).c_str(),
        json_string(f.format_type).c_str(), f.orientation, f.bits);
}

void print_text(const Facts &f) {
    printf("%s:\n", f.file.c_str());
    printf("  format       %s, %d bits per sample\n", f.format.c_str(), f.bits);
    printf("  size         %d x %d\n", f.width, f.height);
    printf("  window       x %d..%d, y %d..%d\n", f.x_min, f.x_max, f.y_min, f.y_max);
    printf("  matte        %s\n", f.matte ? "yes" : "no");
    if (f.has_gamma)
        printf("  gamma        %g\n", f.gamma);
    else
        printf("  gamma        not recorded\n");
    printf("  compression  %s\n", f.compression.c_str());
    printf("  aspect       %s, %g\n", f.aspect_name.c_str(), f.aspect);
    printf("  format type  %s\n", f.format_type.c_str());
    printf("  orientation  %d\n", f.orientation);
}

}  // namespace

int cmd_info(std::span<char *const> args) {
    Common common;
    std::vector<std::string> names;
    bool json = false;
    std::vector<int> frames;  // empty: no --frames
    Format from = Format::Unknown;
    auto on_option = [&](const OptionDef &s, const char *v) {
        std::string_view n = s.name;
        if (n == "json") {
            json = true;
        } else if (n == "frames") {
            if (!parse_frames(v, frames))
                return KXIMG_REPORT(kError, cli_bad_frames, "info", v, kMaxFrame), false;
        } else if (n == "from") {
            if (!parse_format(v, &from)) return KXIMG_REPORT(kError, cli_bad_format_name, "info", v), false;
        }
        return true;
    };
    int st = parse_args("info", args, kInfoOpts, common, on_option, names);
    if (st != kExitOk) return st;
    if (common.help) {
        print_command_help("kximg info [OPTIONS] FILE...",
                           "Describes pictures: size, image window, matte, gamma, compression, aspect,\n"
                           "format type and orientation. For .pic files these are what the plug-in reports.",
                           kInfoOpts);
        return kExitOk;
    }
    set_quiet(common.quiet);
    if (names.empty()) {
        KXIMG_REPORT(kError, cli_files_operands, "info", "info");
        return kExitUsage;
    }
    std::vector<InputItem> items;
    st = expand_inputs("info", names, frames, items);
    if (st != kExitOk) return st;

    const bool array = json && items.size() > 1;
    int status = kExitOk, shown = 0;
    if (array) printf("[\n");
    for (const InputItem &item : items) {
        Facts f{};
        bool ok = describe(item, from, f);
        flush_reports();
        if (!ok) {
            status = kExitFail;
            continue;
        }
        if (json) {
            if (array && shown) printf(",\n");
            print_json(f, array ? "  " : "");
            if (!array) printf("\n");
        } else {
            if (shown) printf("\n");
            print_text(f);
        }
        ++shown;
        fflush(stdout);
    }
    if (array) printf("\n]\n");
    return status;
}

}  // namespace kximg
