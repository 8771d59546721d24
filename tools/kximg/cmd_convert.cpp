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
#include "restart.h"
#include "row_ops.h"
#include "row_steps.h"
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
    bool associated_alpha = false;  // the PNG or PAM side holds associated colour
    int depth = 0;                  // 0: from the input
    Format from = Format::Unknown, to = Format::Unknown;
    SequenceOptions sequence;
    TaskOptions task;
};

constexpr OptionDef kConvertOpts[] = {
    {"gamma", 0, "G", "gamma of the output, 0.01 to 100 (default: the input's)"},
    {"no-matte", 0, nullptr, "drop the alpha channel or matte"},
    {"associated-alpha", 0, nullptr, "the PNG or PAM side holds premultiplied colour: copy it unchanged"},
    {"salvage", 0, nullptr, "write what decodes of a damaged input (and still exit 1)"},
    {"depth", 0, "8|12", "bits per sample of a .pic output (default 8; 12 cannot be read back)"},
    {"frames", 0, "LIST", "frames of a sequence: 1-240,3,7-9"},
    {"chunk", 0, "K/N", "only the K-th of N nearly equal parts of --frames (one task of N)"},
    {"jobs", 'j', "N", "convert N frames at once in worker processes"},
    {"from", 0, "FMT", "format of the input: ppm, pam, png or pic (default: by content, else name)"},
    {"to", 0, "FMT", "format of the output: ppm, pam, png or pic (default: by name)"},
    {"sync", 0, nullptr, "flush every output to disk (default: only those that replace a file)"},
    kSkipExistingOption,
    kVerifyExistingOption,
    kSummaryJsonOption,
    kProgressOption,
};

constexpr OptionDef kGenerateOpts[] = {
    {"size", 0, "WxH", "size of the picture (default 256x192)"},
    {"matte", 0, nullptr, "give the picture an alpha channel (a matte in .pic)"},
    {"to", 0, "FMT", "format of the output: ppm, pam, png or pic (default: by name)"},
    {"sync", 0, nullptr, "flush the output to disk (default: only when it replaces a file)"},
    kProgressOption,
};

// The input as the conversion takes it: --associated-alpha says that its
// colour is associated with the matte, whatever the format's alpha is.
ImageDesc input_desc(const ImageDesc &in, const ConvertOptions &o) {
    ImageDesc desc = in;
    desc.associated = in.associated || o.associated_alpha;
    return desc;
}

// What the output is given: the input's size, its matte unless dropped, the
// input's depth (a .pic: 8 bits unless --depth 12, since wider files are
// unreadable for the Pixar reader), the matte as the format holds it, an
// explicit gamma when either side has one and the format records it, and
// the input's label (a .pic writer writes its own).
ImageDesc output_desc(const ImageDesc &in, Format out_fmt, const ConvertOptions &o) {
    const FormatDef &def = *format_def(out_fmt);
    ImageDesc out_desc;
    out_desc.width = in.width;
    out_desc.height = in.height;
    // a salvaged picture has a matte, zero where scanlines were lost
    out_desc.channels = (in.channels == 4 || o.salvage) && !o.no_matte && def.has(kHoldsMatte) ? 4 : 3;
    out_desc.maxval = !def.has(kDepthByOption) ? in.maxval : o.depth == 12 ? 4095 : 255;
    out_desc.associated = def.has(kAssociated) || o.associated_alpha;
    out_desc.has_gamma = (o.gamma_set || in.has_gamma) && def.has(kRecordsGamma);
    out_desc.gamma = o.gamma_set ? o.gamma : in.has_gamma ? in.gamma : 1.0;
    out_desc.label = in.label;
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

bool read_into(RowReader &reader, uint8_t *row) {
    return reader.read_row8(row);
}
bool read_into(RowReader &reader, uint16_t *row) {
    return reader.read_row(row);
}
bool write_from(RowWriter &writer, const uint8_t *row) {
    return writer.write_row8(row);
}
bool write_from(RowWriter &writer, const uint16_t *row) {
    return writer.write_row(row);
}

// Every row through the steps, in the conversion's one row: bytes from end
// to end where both sides have 8-bit samples (the readers and writers of
// 8-bit files move them as they are), else 16-bit samples.
template <typename Sample>
bool copy_rows(RowReader &reader, RowWriter &writer, const RowSteps &steps, Progress &progress) {
    const ImageDesc &in = reader.desc();
    const size_t width = size_t(in.width);
    std::vector<Sample> row(width * size_t(in.channels));
    for (int y = 0; y < in.height; ++y) {
        if (!read_into(reader, row.data())) return false;
        steps.apply(row.data(), width);
        if (!write_from(writer, row.data())) return false;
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
bool copy_salvaged(RowReader &reader, RowWriter &writer, const RowSteps &steps, Progress &progress,
                   Losses &lost) {
    const ImageDesc &in = reader.desc();
    const ImageDesc &out_desc = writer.desc();
    const size_t width = size_t(in.width), ic = size_t(in.channels), oc = size_t(out_desc.channels);
    // what the steps leave: the input's channels, or RGB when they drop the matte
    const size_t sc = std::min(ic, oc);
    std::vector<uint16_t> row(width * ic), out(width * oc);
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
            steps.apply(row.data(), width);
            // an input without a matte is opaque wherever it was read
            for (size_t x = 0; x < width; ++x)
                for (size_t c = 0; c < oc; ++c)
                    out[x * oc + c] = c < sc ? row[x * sc + c] : uint16_t(out_desc.maxval);
        }
        if (!writer.write_row(out.data())) return false;
        progress.update(y + 1);
    }
    return true;
}

// The rows of reader (the file input) into a new file out (frame >= 0: that
// frame of the pattern), which replaces its target only when every row was
// written; under --salvage also when rows were lost, which then fails.
bool write_rows(RowReader &reader, const std::string &input, const std::string &out, int frame,
                Format out_fmt, const ConvertOptions &o, const std::string &what) {
    const ImageDesc in = input_desc(reader.desc(), o);
    const ImageDesc out_desc = output_desc(in, out_fmt, o);
    SafeOutput target;
    if (!target.open(out, frame)) return false;
    std::unique_ptr<RowWriter> writer = open_output(target, out_fmt, out_desc);
    if (!writer) return false;
    Progress progress(what, in.height, false);
    RowSteps steps;
    steps.prepare(in, out_desc);
    Losses lost;
    const bool copied = o.salvage       ? copy_salvaged(reader, *writer, steps, progress, lost)
                        : steps.bytes() ? copy_rows<uint8_t>(reader, *writer, steps, progress)
                                        : copy_rows<uint16_t>(reader, *writer, steps, progress);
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
              name_list(number_runs(lost.rows)).c_str(), output_name, lost.first_failure.c_str());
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
    if (is_task_option(def)) return take_task_option(o.task, def), true;
    const std::string_view name = def.name;
    if (name == "gamma") {
        // what a .pic label and a PNG gAMA both hold with some precision
        if (!parse_number(value, kMinGamma, kMaxGamma, &o.gamma))
            return KX_REPORT(KX_ERROR, cli_bad_gamma, "convert", kMinGamma, kMaxGamma, value), false;
        o.gamma_set = true;
    } else if (name == "no-matte") {
        o.no_matte = true;
    } else if (name == "associated-alpha") {
        o.associated_alpha = true;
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
// but for those an earlier run left (--skip-existing, --verify-existing); a
// summary of those that failed, and the run's summary.
int convert_frames(const std::string &in, const std::string &out, Format out_fmt, ConvertOptions &o) {
    if (select_chunk("convert", o.sequence.chunk, o.sequence.frames) != kExitOk) return kExitOk;
    TaskLedger ledger(o.task, o.sequence.frames.size());
    if (o.sequence.frames.empty()) return ledger.finish("convert", o.sequence, 0, {}, kExitOk);
    std::vector<std::string> labels;
    for (int f : o.sequence.frames) labels.push_back(frame_name(in, f));
    // once here rather than in every worker
    remove_stale_temporaries(frame_name(out, o.sequence.frames[0]));
    auto task = [&](int i) {
        const int frame = o.sequence.frames[size_t(i)];
        char subject[32];
        snprintf(subject, sizeof subject, TAV_LITERAL_HARD_KXIMG_FRAME_SUBJECT, frame);
        set_report_subject(subject);
        bool ok = ledger.convert(size_t(i), frame_name(out, frame), out_fmt,
                                 [&] { return convert_one(in, out, frame, out_fmt, o); });
        set_report_subject("");
        return ok;
    };
    const std::vector<std::string> failed = run_batch(
        "convert", labels, o.sequence.jobs,
        labels.size() == 1 ? TAV_LITERAL_HARD_KXIMG_PROGRESS_FRAME : TAV_LITERAL_HARD_KXIMG_PROGRESS_FRAMES,
        task);
    if (failed.empty()) return ledger.finish("convert", o.sequence, labels.size(), failed, kExitOk);
    if (labels.size() == 1)
        KX_REPORT(KX_ERROR, cli_frame_failed, "convert", failed[0].c_str());
    else
        KX_REPORT(KX_ERROR, cli_frames_failed, "convert", int(failed.size()), int(labels.size()),
                  name_list(failed).c_str());
    return ledger.finish("convert", o.sequence, labels.size(), failed, kExitFail);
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
    if (!sequence_fits(in, out, !o.sequence.frames.empty(), &seq) || !output_fits(out, o, &out_fmt) ||
        !task_options_fit("convert", o.task, seq, o.depth == 12))
        return kExitUsage;
    // once for the whole command, however many frames
    if (o.depth == 12) KX_REPORT(KX_WARNING, cli_depth12_unreadable);
    if (seq) return convert_frames(in, out, out_fmt, o);
    set_report_subject(in, {out});
    TaskLedger single(o.task, 1);
    return single.convert(0, out, out_fmt, [&] { return convert_one(in, out, -1, out_fmt, o); }) ? kExitOk
                                                                                                 : kExitFail;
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
    "An alpha channel becomes the matte of a .pic file and back. The matte is\n"
    "associated alpha: PNG and PAM colour is premultiplied by its alpha on the way\n"
    "in and divided by it on the way out, rounded as OpenImageIO rounds, unless\n"
    "--associated-alpha says that the PNG or PAM side holds premultiplied colour\n"
    "(copied unchanged, both ways). A .pic output has 8-bit samples whatever the\n"
    "input's depth: --depth 12 writes 12-bit files, which this reader cannot read\n"
    "back (it reads 8-bit files only); other outputs keep the input's depth. The\n"
    "gamma is carried across (PNG gAMA 1/g; an sRGB PNG records none). The label of\n"
    "a .pic input goes into a PNG or PAM output.";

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
