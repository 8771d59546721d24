// `kximg convert` and `kximg generate`: rows move from a reader to a writer
// one at a time through one buffer, scaled to the output's depth on the way,
// into a safe output that replaces its target only when all went well.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "GENSRC/tav_literals.h"
#include "bands.h"
#include "commands.h"
#include "options.h"
#include "pic_io.h"
#include "pic_label.h"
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
    {"depth", 0, "8|12", "bits per sample of a .pic output (default 8)"},
    {"frames", 0, "LIST", "frames of a sequence: 1-240,3,7-9 (default: the input's frames on disk)"},
    {"chunk", 0, "K/N", "only the K-th of N nearly equal runs of the frames, by number (one task of N)"},
    {"jobs", 'j', "N", "N worker processes: frames at once, or bands of one big .pic"},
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
    {"frames", 0, "LIST", "write these frames of a sequence (OUTPUT with '#', '@@@' or %04d): 1-240,3"},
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
// input's depth (a .pic: 8 bits unless --depth 12; from a 12-bit .pic,
// other outputs get 16-bit samples), the matte as the format holds it, an
// explicit gamma when either side has one and the format records it, and
// the input's label (a .pic writer writes its own). A recorded gamma that
// no output keeps (a label may hold any number, a PNG gAMA down to 1/100000,
// which a PNG writer refuses and a label's "%f" turns to 0) is dropped with
// a warning about the input.
ImageDesc output_desc(const ImageDesc &in, const std::string &input, Format out_fmt,
                      const ConvertOptions &o) {
    const FormatDef &def = *format_def(out_fmt);
    ImageDesc out_desc;
    out_desc.width = in.width;
    out_desc.height = in.height;
    // a salvaged picture has a matte, zero where scanlines were lost
    out_desc.channels = (in.channels == 4 || o.salvage) && !o.no_matte && def.has(kHoldsMatte) ? 4 : 3;
    // a 12-bit .pic goes out at 16 bits, scaled by the exact inverse of --depth 12's 16 to 12
    const int kept = in.file_format == Format::Pic && in.maxval == 4095 ? 65535 : in.maxval;
    out_desc.maxval = !def.has(kDepthByOption) ? kept : o.depth == 12 ? 4095 : 255;
    out_desc.associated = def.has(kAssociated) || o.associated_alpha;
    const bool dropped = !o.gamma_set && in.has_gamma && !kxpic::gamma_passes(float(in.gamma));
    if (dropped)
        KX_REPORT(KX_WARNING, cli_gamma_dropped, input.c_str(), in.gamma, kxpic::kMinGamma, kxpic::kMaxGamma);
    const bool known = o.gamma_set || (in.has_gamma && !dropped);
    out_desc.has_gamma = known && def.has(kRecordsGamma);
    out_desc.gamma = o.gamma_set ? o.gamma : known ? in.gamma : 1.0;
    out_desc.label = in.label;
    return out_desc;
}

// A writer whose reports are about the output: the plug-in's "Cannot write
// scanline" of a full disk names no file, and goes under the output's name.
class OutputWriter final : public RowWriter {
   public:
    explicit OutputWriter(std::unique_ptr<RowWriter> writer) : writer_(std::move(writer)) {}
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter &operator=(const OutputWriter &) = delete;
    ~OutputWriter() override {
        AboutOutput about;
        writer_.reset();
    }
    const ImageDesc &desc() const override { return writer_->desc(); }
    bool write_row(const uint16_t *samples) override {
        AboutOutput about;
        return writer_->write_row(samples);
    }
    bool write_row8(const uint8_t *samples) override {
        AboutOutput about;
        return writer_->write_row8(samples);
    }
    bool finish() override {
        AboutOutput about;
        return writer_->finish();
    }

   private:
    std::unique_ptr<RowWriter> writer_;
};

// The writer of target for out_desc: a Pixar picture through the plug-in, which
// opens the temporary itself, the other formats on the temporary's stream.
std::unique_ptr<RowWriter> open_output(SafeOutput &target, Format out_fmt, const ImageDesc &out_desc) {
    AboutOutput about;
    std::unique_ptr<RowWriter> writer;
    if (format_def(out_fmt)->has(kByPlugin)) {
        writer = open_pic_writer(target.temp_path(), -1, out_desc);
    } else if (FILE *f = target.stream()) {
        writer = open_writer(f, target.is_stdout() ? "-" : target.target(), out_fmt, out_desc);
    }
    if (!writer) return nullptr;
    return std::make_unique<OutputWriter>(std::move(writer));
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
// row are held back; the first one's text goes into the summary. The rows
// up to the first one that reads are read before the output is made, so
// that an input of which nothing reads leaves no output, however large it
// claims to be.
class Salvage {
   public:
    explicit Salvage(RowReader &reader)
        : reader_(reader), row_(size_t(reader.desc().width) * size_t(reader.desc().channels)) {}

    /// Reads up to the first row that decodes; false after a report when
    /// none does (input names the input).
    bool find_first_row(const std::string &input) {
        const int height = reader_.desc().height;
        for (first_ = 0; first_ < height && readable_; ++first_)
            if (next(first_)) return true;
        KX_REPORT(KX_ERROR, cli_salvage_nothing, input.c_str(), height, lost_.first_failure.c_str());
        return false;
    }

    /// Every row to writer, from the top (find_first_row first), each row
    /// that reads through steps. A write that fails fails the copy.
    bool copy(RowWriter &writer, const RowSteps &steps, Progress &progress) {
        const ImageDesc &in = reader_.desc();
        const ImageDesc &out_desc = writer.desc();
        const size_t width = size_t(in.width), ic = size_t(in.channels), oc = size_t(out_desc.channels);
        // what the steps leave: the input's channels, or RGB when they drop the matte
        const size_t sc = std::min(ic, oc);
        std::vector<uint16_t> out(width * oc);
        for (int y = 0; y < in.height; ++y) {
            // the rows before the first that reads are lost already
            if (y < first_ || (y > first_ && !next(y))) {
                std::fill(out.begin(), out.end(), uint16_t(0));
            } else {
                steps.apply(row_.data(), width);
                // an input without a matte is opaque wherever it was read
                for (size_t x = 0; x < width; ++x)
                    for (size_t c = 0; c < oc; ++c)
                        out[x * oc + c] = c < sc ? row_[x * sc + c] : uint16_t(out_desc.maxval);
            }
            if (!writer.write_row(out.data())) return false;
            progress.update(y + 1);
        }
        return true;
    }

    const Losses &lost() const { return lost_; }

   private:
    // Row y into row_, or noted as lost; false when it is lost.
    bool next(int y) {
        hold_reports();
        const bool got = readable_ && reader_.read_row(row_.data());
        const std::string why = release_reports(got);
        if (got) return true;
        if (lost_.first_failure.empty()) lost_.first_failure = why;
        lost_.rows.push_back(y);
        readable_ = readable_ && reader_.reads_past_failure();
        return false;
    }

    RowReader &reader_;
    std::vector<uint16_t> row_;
    Losses lost_;
    int first_ = 0;  // the first row that reads
    bool readable_ = true;
};

// The rows of reader (the file input) into a new file out (frame >= 0: that
// frame of the pattern), which replaces its target only when every row was
// written; under --salvage also when rows were lost, which then fails.
bool write_rows(RowReader &reader, const std::string &input, const std::string &out, int frame,
                Format out_fmt, const ConvertOptions &o, const std::string &what) {
    const ImageDesc in = input_desc(reader.desc(), o);
    const ImageDesc out_desc = output_desc(in, input, out_fmt, o);
    std::optional<Salvage> salvage;
    if (o.salvage && !salvage.emplace(reader).find_first_row(input)) return false;
    SafeOutput target;
    if (!target.open(out, frame)) return false;
    std::unique_ptr<RowWriter> writer = open_output(target, out_fmt, out_desc);
    if (!writer) return false;
    RowSteps steps;
    steps.prepare(in, out_desc);
    // one big picture on many cores; --salvage goes on past failures, which
    // bands do not, and stays in one process
    if (frame < 0 && !o.salvage) {
        const BandRun bands =
            decode_in_bands(reader, input, target, out_fmt, out_desc, steps, o.sequence.jobs, what);
        if (bands != BandRun::NotTaken) {
            writer.reset();
            return bands == BandRun::Done && target.commit();
        }
    }
    Progress progress(what, in.height, false);
    const bool copied = salvage         ? salvage->copy(*writer, steps, progress)
                        : steps.bytes() ? copy_rows<uint8_t>(reader, *writer, steps, progress)
                                        : copy_rows<uint16_t>(reader, *writer, steps, progress);
    if (!copied) return false;
    progress.finish();
    const bool finished = writer->finish();
    writer.reset();
    if (!finished) return false;
    {
        AboutOutput about;
        if (!target.commit()) return false;
    }
    if (!salvage || salvage->lost().rows.empty()) return true;
    const Losses &lost = salvage->lost();
    const char *output_name = target.is_stdout() ? "-" : target.target().c_str();
    // a PPM output, or --no-matte, has no matte to be zero
    const bool matte = out_desc.channels == 4 && format_def(out_fmt)->has(kHoldsMatte);
    const char *zero = matte ? catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_IMG_SALVAGE_ZERO_MATTE,
                                       TAV_LITERAL_STR_IMG_SALVAGE_ZERO_MATTE)
                             : catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_IMG_SALVAGE_ZERO,
                                       TAV_LITERAL_STR_IMG_SALVAGE_ZERO);
    // the row of the first failure beside the reader's text, which may number it otherwise
    if (lost.rows.size() == 1)
        KX_REPORT(KX_WARNING, cli_salvaged_one, input.c_str(), in.height, output_name, zero, lost.rows[0],
                  lost.first_failure.c_str());
    else
        KX_REPORT(KX_WARNING, cli_salvaged_rows, input.c_str(), int(lost.rows.size()), in.height,
                  name_list(number_runs(lost.rows)).c_str(), output_name, zero, lost.rows[0],
                  lost.first_failure.c_str());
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
    // about the output: under its name, as every line about a file is
    set_report_subject(out);
    const FormatDef *def = format_def(*fmt);
    if (def && def->has(kForeign))
        KX_REPORT(KX_ERROR, cli_foreign_output, out.c_str(), format_kind(*fmt));
    else
        KX_REPORT(KX_ERROR, cli_unknown_type, out.c_str());
    set_report_subject("");
    return false;
}

// Whether out can take a picture: standard output cannot when it is a
// terminal, where the bytes would only garble the screen. False after a report.
bool not_a_terminal(const std::string &out, Format out_fmt) {
    if (out != "-" || isatty(STDOUT_FILENO) != 1) return true;
    set_report_subject(out);
    KX_REPORT(KX_ERROR, cli_stdout_terminal, "-", format_kind(out_fmt));
    set_report_subject("");
    return false;
}

// What an output (a name, or a pattern) cannot do as asked: a --gamma it
// does not record, a --to that its name says otherwise than. Warnings,
// under the output's name, once per command.
void output_warnings(const std::string &out, Format out_fmt, const ConvertOptions &o) {
    set_report_subject(out);
    const FormatDef &def = *format_def(out_fmt);
    if (o.gamma_set && !def.has(kRecordsGamma))
        KX_REPORT(KX_WARNING, cli_gamma_not_kept, out.c_str(), format_kind(out_fmt));
    const Format by_name = out == "-" ? Format::Unknown : format_for_name(out);
    if (o.to != Format::Unknown && by_name != Format::Unknown && format_def(by_name)->kind != def.kind)
        KX_REPORT(KX_WARNING, cli_misleading_output, out.c_str(), def.name, format_kind(out_fmt),
                  format_kind(by_name));
    set_report_subject("");
}

// One option of convert into o; false after a report of a bad value.
bool convert_option(ConvertOptions &o, const OptionDef &def, const char *value) {
    if (is_sequence_option(def)) return take_sequence_option(o.sequence, "convert", def, value);
    if (is_task_option(def)) return take_task_option(o.task, def), true;
    const std::string_view name = def.name;
    if (name == "gamma") {
        // what a .pic label and a PNG gAMA both hold with some precision
        if (!parse_number(value, kxpic::kMinGamma, kxpic::kMaxGamma, &o.gamma))
            return KX_REPORT(KX_ERROR, cli_bad_gamma, "convert", kxpic::kMinGamma, kxpic::kMaxGamma, value),
                   false;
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

// Whether in and out name a frame sequence (*seq): either has a field that
// always makes one, or --frames (has_frames) is given; then the fields of
// both count, '@' too. False after a report when they do not agree, or
// when a sequence would be standard input or output.
bool sequence_fits(const std::string &in, const std::string &out, bool has_frames, bool *seq) {
    *seq = is_pattern(in, has_frames) || is_pattern(out, has_frames);
    if (!*seq) {
        if (has_frames) KX_REPORT(KX_ERROR, cli_frames_no_pattern, "convert");
        return !has_frames;
    }
    if (in == "-" || out == "-") {
        KX_REPORT(KX_ERROR, cli_stdio_sequence, "convert");
        return false;
    }
    const bool in_field = is_pattern(in, true), out_field = is_pattern(out, true);
    if (in_field && out_field) return true;
    if (has_frames)
        KX_REPORT(KX_ERROR, cli_frames_no_pattern, "convert");
    else
        KX_REPORT(KX_ERROR, cli_sequence_one_side, "convert", (in_field ? in : out).c_str(),
                  (in_field ? out : in).c_str());
    return false;
}

// The output's format (*out_fmt), and --depth only where it applies; false
// after a report.
bool output_fits(const std::string &out, const ConvertOptions &o, Format *out_fmt) {
    if (!output_format(out, o.to, out_fmt)) return false;
    if (o.depth == 0 || format_def(*out_fmt)->has(kDepthByOption)) return true;
    KX_REPORT(KX_ERROR, cli_depth_pic_only, "convert");
    return false;
}

// one(i) for every frame, frames[i] (labels: their files, for the summary), in up
// to jobs worker processes, each under the subject "frame N", and the
// summary of those that failed; the labels of those that failed.
std::vector<std::string> run_frames(const char *command, const std::vector<int> &frames,
                                    const std::vector<std::string> &labels, int jobs,
                                    const std::function<bool(size_t)> &one) {
    auto task = [&](int i) {
        char subject[32];
        snprintf(subject, sizeof subject, TAV_LITERAL_HARD_KXIMG_FRAME_SUBJECT, frames[size_t(i)]);
        set_report_subject(subject);
        const bool ok = one(size_t(i));
        set_report_subject("");
        return ok;
    };
    const std::vector<std::string> failed = run_batch(
        command, labels, jobs,
        labels.size() == 1 ? TAV_LITERAL_HARD_KXIMG_PROGRESS_FRAME : TAV_LITERAL_HARD_KXIMG_PROGRESS_FRAMES,
        task);
    if (failed.empty()) return failed;
    if (labels.size() == 1)
        KX_REPORT(KX_ERROR, cli_frame_failed, command, failed[0].c_str());
    else
        KX_REPORT(KX_ERROR, cli_frames_failed, command, int(failed.size()), int(labels.size()),
                  name_list(failed).c_str());
    return failed;
}

// The frames of --frames, else those of the input on disk (the chunk's,
// with --chunk), in -j worker processes, but for those an earlier run left
// (--skip-existing, --verify-existing); a summary of those that failed, and
// the run's summary.
int convert_frames(const std::string &in, const std::string &out, Format out_fmt, ConvertOptions &o) {
    std::vector<int> &frames = o.sequence.frames;
    if (frames.empty()) {
        const int st = find_frames("convert", in, frames);
        if (st != kExitOk) return st;
    }
    select_chunk("convert", o.sequence.chunk, frames);
    TaskLedger ledger(o.task, frames.size());
    if (frames.empty()) return ledger.finish("convert", o.sequence, 0, {}, kExitOk);
    std::vector<std::string> labels;
    for (int f : frames) labels.push_back(frame_name(in, f));
    // once here rather than in every worker
    remove_stale_temporaries(frame_name(out, frames[0]));
    const std::vector<std::string> failed =
        run_frames("convert", frames, labels, o.sequence.jobs, [&](size_t i) {
            const int frame = frames[i];
            return ledger.convert(i, frame_name(out, frame), out_fmt,
                                  [&] { return convert_one(in, out, frame, out_fmt, o); });
        });
    return ledger.finish("convert", o.sequence, labels.size(), failed, failed.empty() ? kExitOk : kExitFail);
}

int cmd_convert(std::span<char *const> args) {
    ConvertOptions o;
    std::vector<std::string> names;
    if (std::optional<int> ended = begin_command(kConvertCommand, args, o, convert_option, names))
        return *ended;
    const std::string &in = names[0], &out = names[1];
    bool seq = false;
    Format out_fmt;
    if (!sequence_fits(in, out, !o.sequence.frames.empty(), &seq) || !output_fits(out, o, &out_fmt) ||
        !task_options_fit("convert", o.task, seq))
        return kExitUsage;
    if (o.sequence.chunk.n && !seq) {
        KX_REPORT(KX_ERROR, cli_chunk_no_frames, "convert");
        return kExitUsage;
    }
    if (!not_a_terminal(out, out_fmt)) return kExitFail;
    output_warnings(out, out_fmt, o);
    if (seq) return convert_frames(in, out, out_fmt, o);
    set_report_subject(in, {out});
    TaskLedger single(o.task, 1);
    set_report_output(out);
    return single.convert(0, out, out_fmt, [&] { return convert_one(in, out, -1, out_fmt, o); }) ? kExitOk
                                                                                                 : kExitFail;
}

// The frames of --frames of the output pattern out, each the same picture.
int generate_frames(const std::string &out, Format out_fmt, const ConvertOptions &o, int width, int height,
                    bool matte) {
    std::vector<std::string> labels;
    for (int f : o.sequence.frames) labels.push_back(frame_name(out, f));
    remove_stale_temporaries(labels[0]);
    const std::vector<std::string> failed =
        run_frames("generate", o.sequence.frames, labels, 1, [&](size_t i) {
            const int frame = o.sequence.frames[i];
            auto pattern = open_test_pattern(width, height, matte);
            const bool ok = write_rows(*pattern, "", out, frame, out_fmt, o, "");
            flush_reports();
            return ok;
        });
    return failed.empty() ? kExitOk : kExitFail;
}

int cmd_generate(std::span<char *const> args) {
    ConvertOptions o;
    std::vector<std::string> names;
    int width = 256, height = 192;
    bool matte = false;
    auto on_option = [&](const OptionDef &def, const char *value) {
        const std::string_view name = def.name;
        if (is_sequence_option(def)) return take_sequence_option(o.sequence, "generate", def, value);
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
    const std::string &out = names[0];
    const bool has_frames = !o.sequence.frames.empty();
    Format out_fmt;
    if (!output_format(out, o.to, &out_fmt)) return kExitUsage;
    // a name with a frame number field is never made as it stands: there is
    // no input to find its frames from, so --frames says which to write
    const bool seq = is_pattern(out, has_frames);
    if (seq && out == "-") {
        KX_REPORT(KX_ERROR, cli_stdio_sequence, "generate");
        return kExitUsage;
    }
    if (seq != has_frames) {
        if (seq)
            KX_REPORT(KX_ERROR, cli_pattern_no_frames, "generate", out.c_str());
        else
            KX_REPORT(KX_ERROR, cli_frames_no_pattern, "generate");
        return kExitUsage;
    }
    if (!not_a_terminal(out, out_fmt)) return kExitFail;
    output_warnings(out, out_fmt, o);
    if (seq) return generate_frames(out, out_fmt, o, width, height, matte);
    auto pattern = open_test_pattern(width, height, matte);
    set_report_subject(out);
    return write_rows(*pattern, "", out, -1, out_fmt, o, "generate " + out) ? kExitOk : kExitFail;
}

}  // namespace

constexpr char kConvertAbout[] =
    "Converts a picture between .pic, PNG, PPM and PAM ('-': standard input or output);\n"
    "PGM, PBM and plain netpbm files are read too. An input's first bytes choose its\n"
    "format, its name only when they say nothing. Names with '#' ('@@@', %04d) convert\n"
    "a frame sequence, the frames of --frames or else those of the input on disk: frame 7\n"
    "of shot.#.pic is shot.0007.pic, and --chunk K/N takes the K-th of N runs of the\n"
    "frames sorted by number. --salvage is the one exception to leaving no output\n"
    "after a failure: the output gets every scanline that decodes, the lost ones zero\n"
    "with a zero matte (black without one), and the exit status is 1; an input of which\n"
    "no scanline decodes gives no output.\n"
    "An alpha channel becomes the matte of a .pic file and back. The matte is\n"
    "associated alpha: PNG and PAM colour is premultiplied by its alpha on the way\n"
    "in and divided by it on the way out, rounded as OpenImageIO rounds, unless\n"
    "--associated-alpha says that the PNG or PAM side holds premultiplied colour\n"
    "(copied unchanged, both ways). A .pic output has 8-bit samples whatever the\n"
    "input's depth unless --depth 12 asks for 12-bit ones; other outputs keep the\n"
    "input's depth, and a 12-bit .pic gives them 16-bit samples. The gamma is\n"
    "carried across (PNG gAMA 1/g; an sRGB PNG records none). The label of a .pic\n"
    "input goes into a PNG or PAM output.";

const Command kConvertCommand = {"convert",
                                 "convert a picture or a frame sequence between .pic, PNG, PPM and PAM",
                                 "kximg convert [OPTIONS] INPUT OUTPUT",
                                 kConvertAbout,
                                 kConvertOpts,
                                 Operands::InputOutput,
                                 cmd_convert};

constexpr char kGenerateAbout[] =
    "Writes a test picture: gradients, flat bars, a checkerboard and, with --matte,\n"
    "an elliptic matte with a soft edge. An OUTPUT with a frame number field ('#',\n"
    "%04d; '@@@' with --frames) writes the same picture as each frame of --frames.";

const Command kGenerateCommand = {"generate",
                                  "write a test picture (gradients, flat areas, matte)",
                                  "kximg generate [OPTIONS] OUTPUT",
                                  kGenerateAbout,
                                  kGenerateOpts,
                                  Operands::Output,
                                  cmd_generate};

}  // namespace kximg
