// `kximg convert` and `kximg generate`: rows move from a reader to a writer
// one at a time through one buffer, scaled to the output's depth on the way,
// into a safe output that replaces its target only when all went well.
#include <cstring>

#include "GENSRC/tav_literals.h"
#include "commands.h"
#include "options.h"
#include "pic_io.h"
#include "progress.h"
#include "report.h"
#include "row_ops.h"
#include "safe_output.h"
#include "sequence.h"
#include "source.h"
#include "test_pattern.h"
#include "workers.h"

namespace kximg {

namespace {

// The gammas --gamma takes: what a .pic label and a PNG gAMA both keep.
constexpr double kMinGamma = 0.01;
constexpr double kMaxGamma = 100;

struct ConvertOptions {
    bool gamma_set = false;
    double gamma = 1.0;
    bool no_matte = false;
    bool salvage = false;
    int depth = 0;  // 0: from the input
    Format from = Format::Unknown, to = Format::Unknown;
    SequenceOptions sequence;
};

constexpr OptionDef kConvertOpts[] = {
    {"gamma", 0, "G", "gamma of the output, 0.01 to 100 (default: the input's)"},
    {"no-matte", 0, nullptr, "drop the alpha channel or matte"},
    {"salvage", 0, nullptr, "write what decodes of a damaged input (and still exit 1)"},
    {"depth", 0, "8|12", "bits per sample of a .pic output (default 8)"},
    {"frames", 0, "LIST", "frames of a sequence: 1-240,3,7-9"},
    {"chunk", 0, "K/N", "only the K-th of N nearly equal parts of --frames (one task of N)"},
    {"jobs", 'j', "N", "convert N frames at once in worker processes"},
    {"from", 0, "FMT", "format of the input: ppm, pam, png or pic (default: by content, else name)"},
    {"to", 0, "FMT", "format of the output: ppm, pam, png or pic (default: by name)"},
    {"sync", 0, nullptr, "flush every output to disk (default: only those that replace a file)"},
    kProgressOption,
};

constexpr OptionDef kGenerateOpts[] = {
    {"size", 0, "WxH", "size of the picture (default 256x192)"},
    {"matte", 0, nullptr, "give the picture an alpha channel (a matte in .pic)"},
    {"to", 0, "FMT", "format of the output: ppm, pam, png or pic (default: by name)"},
    {"sync", 0, nullptr, "flush the output to disk (default: only when it replaces a file)"},
    kProgressOption,
};

// What the output is given: the input's size, its matte unless dropped, the
// input's depth (a .pic: 8 bits unless --depth 12; from a 12-bit .pic,
// other outputs get 16-bit samples) and an explicit gamma when either side has one.
ImageDesc output_desc(const ImageDesc &in, Format out_fmt, const ConvertOptions &o) {
    ImageDesc out_desc;
    out_desc.width = in.width;
    out_desc.height = in.height;
    // a salvaged picture has a matte, zero where scanlines were lost
    out_desc.channels = (in.channels == 4 || o.salvage) && !o.no_matte ? 4 : 3;
    // a 12-bit .pic goes out at 16 bits, scaled by the exact inverse of --depth 12's 16 to 12
    const int kept = in.file_format == Format::Pic && in.maxval == 4095 ? 65535 : in.maxval;
    out_desc.maxval = !format_def(out_fmt)->has(kDepthByOption) ? kept : o.depth == 12 ? 4095 : 255;
    out_desc.has_gamma = o.gamma_set || in.has_gamma;
    out_desc.gamma = o.gamma_set ? o.gamma : in.has_gamma ? in.gamma : 1.0;
    return out_desc;
}

// The writer of target for out_desc: a Pixar picture through the plug-in, which
// opens the temporary itself, the other formats on the temporary's stream.
std::unique_ptr<RowWriter> open_output(SafeOutput &target, Format out_fmt, const ImageDesc &out_desc) {
    if (format_def(out_fmt)->has(kByPlugin)) return open_pic_writer(target.temp_path(), -1, out_desc);
    FILE *f = target.stream();
    if (!f) return nullptr;
    return open_writer(f, target.is_stdout() ? "-" : target.target(), out_fmt, out_desc);
}

// 8-bit rows from end to end: the readers and writers of 8-bit files move
// them as bytes, in the conversion's one row.
bool copy_bytes(RowReader &reader, RowWriter &writer, bool drop_alpha, Progress &progress) {
    const ImageDesc &in = reader.desc();
    const size_t width = size_t(in.width);
    std::vector<uint8_t> row(width * size_t(in.channels));
    for (int y = 0; y < in.height; ++y) {
        if (!reader.read_row8(row.data())) return false;
        if (drop_alpha) rows::drop_alpha_in_place(row.data(), width);
        if (!writer.write_row8(row.data())) return false;
        progress.update(y + 1);
    }
    return true;
}

// The scale from samples of in_maxval to out_maxval (v * out / in,
// rounded); empty when the two are the same.
std::vector<uint16_t> scale_table(int in_maxval, int out_maxval) {
    std::vector<uint16_t> scale;
    if (out_maxval == in_maxval) return scale;
    scale.resize(size_t(in_maxval) + 1);
    const uint64_t m = uint64_t(in_maxval), t = uint64_t(out_maxval);
    for (uint64_t v = 0; v <= m; ++v) scale[v] = uint16_t((v * t + m / 2) / m);
    return scale;
}

// Wider rows, scaled to the output's MAXVAL through a table made once.
bool copy_scaled(RowReader &reader, RowWriter &writer, bool drop_alpha, Progress &progress) {
    const ImageDesc &in = reader.desc();
    const size_t width = size_t(in.width);
    std::vector<uint16_t> row(width * size_t(in.channels));
    const std::vector<uint16_t> scale = scale_table(in.maxval, writer.desc().maxval);
    for (int y = 0; y < in.height; ++y) {
        if (!reader.read_row(row.data())) return false;
        if (!scale.empty())
            for (uint16_t &v : row) v = scale[v];
        if (drop_alpha) rows::drop_alpha_in_place(row.data(), width);
        if (!writer.write_row(row.data())) return false;
        progress.update(y + 1);
    }
    return true;
}

// What --salvage lost: rows counted from the top, and why the first went.
struct Losses {
    std::vector<int> rows;
    std::string first_failure;
};

// --salvage: every row that reads goes out, one that does not as zeros, its
// matte too. After a failure a stream is not asked again (what follows is
// lost); a reader with an index of its rows goes on. The reports of a failed
// row are held back; the first one's text goes into the summary. A write
// that fails still fails the conversion.
bool copy_salvaged(RowReader &reader, RowWriter &writer, Progress &progress, Losses &lost) {
    const ImageDesc &in = reader.desc();
    const ImageDesc &out_desc = writer.desc();
    const size_t width = size_t(in.width), ic = size_t(in.channels), oc = size_t(out_desc.channels);
    std::vector<uint16_t> row(width * ic), out(width * oc);
    const std::vector<uint16_t> scale = scale_table(in.maxval, out_desc.maxval);
    bool readable = true;
    for (int y = 0; y < in.height; ++y) {
        hold_reports();
        const bool got = readable && reader.read_row(row.data());
        const std::string why = release_reports(got);
        if (!got) {
            if (lost.first_failure.empty()) lost.first_failure = why;
            lost.rows.push_back(y);
            readable = reader.reads_past_failure();
            std::fill(out.begin(), out.end(), uint16_t(0));
        } else {
            // an input without a matte is opaque wherever it was read
            for (size_t x = 0; x < width; ++x)
                for (size_t c = 0; c < oc; ++c) {
                    const uint16_t v = c < ic ? row[x * ic + c] : uint16_t(in.maxval);
                    out[x * oc + c] = scale.empty() ? v : scale[v];
                }
        }
        if (!writer.write_row(out.data())) return false;
        progress.update(y + 1);
    }
    return true;
}

// Rows as "3, 7-9, 120-239".
std::string row_ranges(const std::vector<int> &rows) {
    std::vector<std::string> ranges;
    for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        ranges.push_back(std::to_string(rows[i]) + (j > i ? "-" + std::to_string(rows[j]) : ""));
        i = j + 1;
    }
    return name_list(ranges);
}

// The rows of reader (the file input) into a new file out (frame >= 0: that
// frame of the pattern), which replaces its target only when every row was
// written; under --salvage also when rows were lost, which then fails.
bool write_rows(RowReader &reader, const std::string &input, const std::string &out, int frame,
                Format out_fmt, const ConvertOptions &o, const std::string &what) {
    const ImageDesc &in = reader.desc();
    const ImageDesc out_desc = output_desc(in, out_fmt, o);
    SafeOutput target;
    if (!target.open(out, frame)) return false;
    std::unique_ptr<RowWriter> writer = open_output(target, out_fmt, out_desc);
    if (!writer) return false;
    Progress progress(what, in.height, false);
    const bool drop_alpha = out_desc.channels < in.channels;
    Losses lost;
    const bool copied = o.salvage ? copy_salvaged(reader, *writer, progress, lost)
                        : in.maxval == 255 && out_desc.maxval == 255
                            ? copy_bytes(reader, *writer, drop_alpha, progress)
                            : copy_scaled(reader, *writer, drop_alpha, progress);
    if (!copied) return false;
    progress.finish();
    const bool finished = writer->finish();
    writer.reset();
    if (!finished || !target.commit()) return false;
    if (lost.rows.empty()) return true;
    const char *output_name = target.is_stdout() ? "-" : target.target().c_str();
    if (lost.rows.size() == 1) {
        KX_REPORT(KX_WARNING, cli_salvaged_row, input.c_str(), in.height, lost.rows[0], output_name,
                  lost.first_failure.c_str());
        return false;
    }
    KX_REPORT(KX_WARNING, cli_salvaged, input.c_str(), int(lost.rows.size()), in.height,
              row_ranges(lost.rows).c_str(), output_name, lost.first_failure.c_str());
    return false;
}

// One picture; a frame of a sequence shows no progress of its own. The
// input's format is --from, else what its first bytes show, else its name's.
bool convert_one(const std::string &in, const std::string &out, int frame, Format out_fmt,
                 const ConvertOptions &o) {
    Source src;
    bool ok = open_source(in, frame, o.from, src) &&
              write_rows(*src.reader, src.name, out, frame, out_fmt, o, frame >= 0 ? "" : "convert " + out);
    flush_reports();
    return ok;
}

// The output's format, by --to or by its name; false after a report. PGM
// and PBM are read, never written.
bool output_format(const std::string &out, Format forced, Format *fmt) {
    *fmt = format_of(out, forced);
    if (writable(*fmt)) return true;
    KX_REPORT(KX_ERROR, cli_unknown_type, out.c_str());
    return false;
}

// One option of convert into o; false after a report of a bad value.
bool convert_option(ConvertOptions &o, const OptionDef &def, const char *value) {
    if (is_sequence_option(def)) return take_sequence_option(o.sequence, "convert", def, value);
    const std::string_view name = def.name;
    if (name == "gamma") {
        // what a .pic label and a PNG gAMA both hold with some precision
        if (!parse_number(value, kMinGamma, kMaxGamma, &o.gamma))
            return KX_REPORT(KX_ERROR, cli_bad_gamma, "convert", kMinGamma, kMaxGamma, value), false;
        o.gamma_set = true;
    } else if (name == "no-matte") {
        o.no_matte = true;
    } else if (name == "salvage") {
        o.salvage = true;
    } else if (name == "depth") {
        if (strcmp(value, "8") != 0 && strcmp(value, "12") != 0)
            return KX_REPORT(KX_ERROR, cli_bad_depth, "convert", value), false;
        o.depth = atoi(value);
    } else if (name == "from" || name == "to") {
        if (!parse_format(value, name == "from" ? &o.from : &o.to))
            return KX_REPORT(KX_ERROR, cli_bad_format_name, "convert", value), false;
    } else if (name == "sync") {
        set_sync_outputs(true);
    }
    return true;
}

// Whether in and out name a frame sequence (*seq), as --frames (has_frames)
// agrees; false after a report when they do not agree, or when a sequence
// would be standard input or output.
bool sequence_fits(const std::string &in, const std::string &out, bool has_frames, bool *seq) {
    *seq = is_pattern(in, has_frames) || is_pattern(out, has_frames);
    if (*seq && (in == "-" || out == "-")) {
        KX_REPORT(KX_ERROR, cli_stdio_sequence, "convert");
        return false;
    }
    if (has_frames && !(is_pattern(in, true) && is_pattern(out, true))) {
        KX_REPORT(KX_ERROR, cli_frames_no_pattern, "convert");
        return false;
    }
    if (*seq && !has_frames) {
        KX_REPORT(KX_ERROR, cli_pattern_no_frames, "convert", (is_pattern(in, false) ? in : out).c_str());
        return false;
    }
    return true;
}

// The output's format (*out_fmt), and --depth only where it applies; false
// after a report.
bool output_fits(const std::string &out, const ConvertOptions &o, Format *out_fmt) {
    if (!output_format(out, o.to, out_fmt)) return false;
    if (o.depth == 0 || format_def(*out_fmt)->has(kDepthByOption)) return true;
    KX_REPORT(KX_ERROR, cli_depth_pic_only, "convert");
    return false;
}

// The frames of --frames (the chunk's, with --chunk), in -j worker processes,
// and a summary of those that failed.
int convert_frames(const std::string &in, const std::string &out, Format out_fmt, ConvertOptions &o) {
    if (select_chunk("convert", o.sequence.chunk, o.sequence.frames) != kExitOk || o.sequence.frames.empty())
        return kExitOk;
    std::vector<std::string> labels;
    for (int f : o.sequence.frames) labels.push_back(frame_name(in, f));
    // once here rather than in every worker
    remove_stale_temporaries(frame_name(out, o.sequence.frames[0]));
    auto task = [&](int i) {
        const int frame = o.sequence.frames[size_t(i)];
        char subject[32];
        snprintf(subject, sizeof subject, TAV_LITERAL_HARD_KXIMG_FRAME_SUBJECT, frame);
        set_report_subject(subject);
        bool ok = convert_one(in, out, frame, out_fmt, o);
        set_report_subject("");
        return ok;
    };
    const std::vector<std::string> failed = run_batch(
        "convert", labels, o.sequence.jobs,
        labels.size() == 1 ? TAV_LITERAL_HARD_KXIMG_PROGRESS_FRAME : TAV_LITERAL_HARD_KXIMG_PROGRESS_FRAMES,
        task);
    if (failed.empty()) return kExitOk;
    if (labels.size() == 1)
        KX_REPORT(KX_ERROR, cli_frame_failed, "convert", failed[0].c_str());
    else
        KX_REPORT(KX_ERROR, cli_frames_failed, "convert", int(failed.size()), int(labels.size()),
                  name_list(failed).c_str());
    return kExitFail;
}

int cmd_convert(std::span<char *const> args) {
    ConvertOptions o;
    std::vector<std::string> names;
    if (std::optional<int> ended = begin_command(kConvertCommand, args, o, convert_option, names))
        return *ended;
    const std::string &in = names[0], &out = names[1];
    // --chunk without --frames: select_chunk says why that cannot be
    if (o.sequence.chunk.n && o.sequence.frames.empty())
        return select_chunk("convert", o.sequence.chunk, o.sequence.frames);
    bool seq = false;
    Format out_fmt;
    if (!sequence_fits(in, out, !o.sequence.frames.empty(), &seq) || !output_fits(out, o, &out_fmt))
        return kExitUsage;
    if (seq) return convert_frames(in, out, out_fmt, o);
    set_report_subject(in, {out});
    return convert_one(in, out, -1, out_fmt, o) ? kExitOk : kExitFail;
}

int cmd_generate(std::span<char *const> args) {
    ConvertOptions o;
    std::vector<std::string> names;
    int width = 256, height = 192;
    bool matte = false;
    auto on_option = [&](const OptionDef &def, const char *value) {
        const std::string_view name = def.name;
        if (name == "size") {
            long long w = 0, h = 0;
            const char *x = strchr(value, 'x');
            const std::string w_text = x ? std::string(value, size_t(x - value)) : "";
            if (!x || !parse_int(w_text.c_str(), 1, kMaxSide, &w) || !parse_int(x + 1, 1, kMaxSide, &h))
                return KX_REPORT(KX_ERROR, cli_bad_size, "generate", kMaxSide, value), false;
            width = int(w);
            height = int(h);
        } else if (name == "matte") {
            matte = true;
        } else if (name == "to") {
            if (!parse_format(value, &o.to))
                return KX_REPORT(KX_ERROR, cli_bad_format_name, "generate", value), false;
        } else if (name == "sync") {
            set_sync_outputs(true);
        }
        return true;
    };
    if (std::optional<int> ended = begin_command(kGenerateCommand, args, on_option, names)) return *ended;
    Format out_fmt;
    if (!output_format(names[0], o.to, &out_fmt)) return kExitUsage;
    auto pattern = open_test_pattern(width, height, matte);
    set_report_subject(names[0]);
    return write_rows(*pattern, "", names[0], -1, out_fmt, o, "generate " + names[0]) ? kExitOk : kExitFail;
}

}  // namespace

constexpr char kConvertAbout[] =
    "Converts a picture between .pic, PNG, PPM and PAM ('-': standard input or output);\n"
    "PGM, PBM and plain netpbm files are read too. An input's first bytes choose its\n"
    "format, its name only when they say nothing. Names with '#' ('@@@', %04d) and\n"
    "--frames convert a frame sequence: frame 7 of shot.#.pic is shot.0007.pic, and\n"
    "--chunk K/N takes the K-th of N parts of the frames. --salvage is the one exception\n"
    "to leaving no output after a failure: the output gets every scanline that decodes,\n"
    "the lost ones zero with a zero matte, and the exit status is 1.\n"
    "An alpha channel becomes the matte of a .pic file and back. A .pic output has\n"
    "8-bit samples whatever the input's depth unless --depth 12 asks for 12-bit ones;\n"
    "other outputs keep the input's depth, and a 12-bit .pic gives them 16-bit samples.\n"
    "The gamma is carried across (PNG gAMA 1/g).";

const Command kConvertCommand = {"convert",
                                 "convert a picture or a frame sequence between .pic, PNG, PPM and PAM",
                                 "kximg convert [OPTIONS] INPUT OUTPUT",
                                 kConvertAbout,
                                 kConvertOpts,
                                 Operands::InputOutput,
                                 cmd_convert};

constexpr char kGenerateAbout[] =
    "Writes a test picture: gradients, flat bars, a checkerboard and, with --matte,\n"
    "an elliptic matte with a soft edge.";

const Command kGenerateCommand = {"generate",
                                  "write a test picture (gradients, flat areas, matte)",
                                  "kximg generate [OPTIONS] OUTPUT",
                                  kGenerateAbout,
                                  kGenerateOpts,
                                  Operands::Output,
                                  cmd_generate};

}  // namespace kximg
