// `kximg verify`: decodes every scanline of every file, so that an archive
// can be checked before anything depends on it.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "GENSRC/tav_literals.h"
#include "commands.h"
#include "json.h"
#include "matte.h"
#include "options.h"
#include "pixel_digest.h"
#include "progress.h"
#include "report.h"
#include "restart.h"
#include "sequence.h"
#include "source.h"
#include "workers.h"

namespace kximg {

namespace {

constexpr OptionDef kVerifyOpts[] = {
    {"frames", 0, "LIST", "frames of the sequences among the files: 1-240,3,7-9 (default: those on disk)"},
    {"chunk", 0, "K/N", "only the K-th of N nearly equal runs of the frames, by number (one task of N)"},
    {"jobs", 'j', "N", "verify N files at once in worker processes"},
    {"from", 0, "FMT", "format of standard input: ppm, pam, png or pic (default: by content)"},
    {"associated-alpha", 0, nullptr, "PNG and PAM files hold premultiplied colour, as a .pic does"},
    {"digest", 0, nullptr, "print the SHA-256 of each file's pixels (see the manual for their form)"},
    {"json", 0, nullptr, "a JSON array with an object per file: file, ok, scanlines, decoded, digest, error"},
    kProgressOption,
};

// What one file came to; kept where a worker process can leave it for --json.
struct Outcome {
    int scanlines = -1;  // -1: the file did not open
    int decoded = 0;
    char digest[65] = {};  // --digest: of a file that decodes
    char error[480] = {};
};

struct VerifyOptions {
    SequenceOptions sequence;
    bool json = false;
    bool associated_alpha = false;  // PNG and PAM colour is premultiplied
    bool digest = false;
    Format from = Format::Unknown;
};

// What verify looks at in each row besides that it decodes: whether an
// associated matte is below its colour everywhere, as it is in every
// premultiplied picture (and not in a .pic that holds straight alpha).
class RowChecks {
   public:
    explicit RowChecks(const ImageDesc &d)
        : width_(size_t(d.width)), matte_(d.channels == 4 && d.associated) {}

    template <typename Sample>
    void look(const Sample *row, int y) {
        if (!matte_ || warned_) return;
        const long x = first_over_matte(row, width_);
        if (x < 0) return;
        KX_REPORT(KX_WARNING, cli_straight_matte, y, int(x));
        warned_ = true;
    }

   private:
    size_t width_;
    bool matte_;
    bool warned_ = false;  // once a file
};

// One file; a part of a batch shows no progress of its own.
bool verify_one(const InputItem &item, const VerifyOptions &o, bool own_progress, Outcome &out) {
    Source src;
    clear_last_error();
    bool ok = open_source(item.name, item.frame, o.from, src);
    if (ok) {
        ImageDesc d = src.reader->desc();
        d.associated = d.associated || o.associated_alpha;
        out.scanlines = d.height;
        std::optional<PixelDigest> digest;
        if (o.digest) digest.emplace(d);
        // 8-bit files are read as bytes, as a conversion of them reads them
        // (but for a digest that scales them)
        const bool bytes = d.maxval <= 255 && (!digest || digest->bytes());
        std::vector<uint16_t> row(size_t(d.width) * size_t(d.channels));
        auto *row8 = reinterpret_cast<uint8_t *>(row.data());
        RowChecks checks(d);
        Progress progress(own_progress ? "verify " + item.label : "", d.height, false);
        while (ok && out.decoded < d.height) {
            ok = bytes ? src.reader->read_row8(row8) : src.reader->read_row(row.data());
            if (!ok) break;
            if (bytes) {
                checks.look(row8, out.decoded);
                if (digest) digest->add(row8);
            } else {
                checks.look(row.data(), out.decoded);
                if (digest) digest->add(row.data());
            }
            progress.update(++out.decoded);
        }
        if (ok && digest) snprintf(out.digest, sizeof out.digest, "%s", digest->finish().c_str());
        if (!ok) {
            // the reason first; rows come in stored order, so the ones before it are sound
            snprintf(out.error, sizeof out.error, "%s", last_error().c_str());
            if (d.height == 1)
                KX_REPORT(KX_ERROR, cli_only_scanline_lost);
            else
                KX_REPORT(KX_ERROR, cli_scanlines_decode, out.decoded, d.height);
        }
    } else {
        snprintf(out.error, sizeof out.error, "%s", last_error().c_str());
    }
    flush_reports();
    return ok;
}

// The outcomes of n files: in memory that worker processes share with us
// where the system gives it, else in this process's own.
class Outcomes {
   public:
    explicit Outcomes(size_t n) : n_(n) {
        void *p =
            n ? mmap(nullptr, n * sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)
              : MAP_FAILED;
        if (p != MAP_FAILED)
            shared_ = new (p) Outcome[n];
        else
            local_.resize(n);
    }
    ~Outcomes() {
        if (shared_) munmap(shared_, n_ * sizeof(Outcome));
    }
    Outcomes(const Outcomes &) = delete;
    Outcomes &operator=(const Outcomes &) = delete;
    /// Whether what a worker leaves here reaches this process.
    bool shared() const { return shared_ != nullptr; }
    Outcome *get() { return shared_ ? shared_ : local_.data(); }

   private:
    size_t n_;
    Outcome *shared_ = nullptr;
    std::vector<Outcome> local_;
};

void print_json(const std::vector<InputItem> &items, const Outcome *outcomes) {
    printf("[");
    for (size_t i = 0; i < items.size(); ++i) {
        const Outcome &o = outcomes[i];
        // a worker ended by a signal after its last scanline still failed
        const bool ok = o.scanlines >= 0 && o.decoded == o.scanlines && !o.error[0];
        printf("%s\n  {\"file\": %s, \"ok\": %s", i ? "," : "", json_string(items[i].label).c_str(),
               ok ? "true" : "false");
        if (o.scanlines >= 0) printf(", \"scanlines\": %d, \"decoded\": %d", o.scanlines, o.decoded);
        if (ok && o.digest[0]) printf(", \"digest\": \"%s\"", o.digest);
        if (!ok) printf(", \"error\": %s", json_string(o.error).c_str());
        printf("}");
    }
    printf("%s]\n", items.empty() ? "" : "\n");
}

// One option of verify into o; false after a report of a bad value.
bool verify_option(VerifyOptions &o, const OptionDef &def, const char *value) {
    if (is_sequence_option(def)) return take_sequence_option(o.sequence, "verify", def, value);
    const std::string_view name = def.name;
    if (name == "from") {
        if (!parse_format(value, &o.from))
            return KX_REPORT(KX_ERROR, cli_bad_format_name, "verify", value), false;
    } else if (name == "json") {
        o.json = true;
    } else if (name == "associated-alpha") {
        o.associated_alpha = true;
    } else if (name == "digest") {
        o.digest = true;
    }
    return true;
}

// Every item in up to jobs worker processes, each outcome in outcomes.
// Returns the labels of those that failed.
std::vector<std::string> verify_all(const std::vector<InputItem> &items, const VerifyOptions &o, int jobs,
                                    Outcome *outcomes) {
    std::vector<std::string> labels;
    for (const InputItem &item : items) labels.push_back(item.label);
    const bool several = items.size() > 1;
    auto task = [&](int i) {
        set_report_subject(labels[size_t(i)]);
        bool ok = verify_one(items[size_t(i)], o, !several, outcomes[i]);
        set_report_subject("");
        return ok;
    };
    std::vector<std::string> lost;
    std::vector<std::string> failed =
        run_batch(several ? "verify" : "", labels, jobs, TAV_LITERAL_HARD_KXIMG_PROGRESS_FILES, task, &lost);
    // a worker a signal ended could say nothing: the reason is ours
    for (size_t i = 0; i < items.size(); ++i)
        if (!lost[i].empty()) snprintf(outcomes[i].error, sizeof outcomes[i].error, "%s", lost[i].c_str());
    return failed;
}

// The digest of each file that decodes, "DIGEST  NAME", in the order given.
void print_digests(const std::vector<InputItem> &items, const Outcome *outcomes) {
    for (size_t i = 0; i < items.size(); ++i)
        if (outcomes[i].digest[0] && !outcomes[i].error[0])
            printf("%s  %s\n", outcomes[i].digest, terminal_text(items[i].label).c_str());
}

// The last line: which files failed (and the failure status), or that all
// decode (but for --json and --digest, whose lines say it).
int summary(const std::vector<InputItem> &items, const std::vector<std::string> &failed, bool quiet_ok) {
    if (!failed.empty()) {
        if (items.size() == 1)
            KX_REPORT(KX_ERROR, cli_file_failed, "verify", failed[0].c_str());
        else
            KX_REPORT(KX_ERROR, cli_files_failed, "verify", int(failed.size()), int(items.size()),
                      name_list(failed).c_str());
        return kExitFail;
    }
    if (!quiet() && !quiet_ok) {
        if (items.size() > 1)
            printf(TAV_LITERAL_HARD_KXIMG_VERIFY_ALL_DECODE "\n", items.size());
        else
            printf(TAV_LITERAL_HARD_KXIMG_VERIFY_DECODES "\n", terminal_text(items[0].label).c_str());
    }
    return kExitOk;
}

int cmd_verify(std::span<char *const> args) {
    VerifyOptions o;
    std::vector<std::string> names;
    if (std::optional<int> ended = begin_command(kVerifyCommand, args, o, verify_option, names))
        return *ended;
    // a run over a sequence ends with its summary, after the JSON array of --json
    const TaskLedger ledger({.json = o.json}, 0);
    std::vector<InputItem> items;
    const int st = expand_inputs("verify", names, o.sequence, items);
    if (st != kExitOk) return st;
    // a chunk with no frames does nothing, after its warning
    if (items.empty()) return ledger.finish("verify", o.sequence, 0, {}, kExitOk);
    Outcomes outcomes(items.size());
    // outcomes that workers cannot leave for --json have to be made here
    const int jobs = outcomes.shared() || !o.json ? o.sequence.jobs : 1;
    const std::vector<std::string> failed = verify_all(items, o, jobs, outcomes.get());
    if (o.json && !quiet()) print_json(items, outcomes.get());
    if (o.digest && !o.json && !quiet()) print_digests(items, outcomes.get());
    // the frames verified, given or found on disk, for the run's summary
    SequenceOptions verified = o.sequence;
    if (verified.frames.empty())
        for (const InputItem &item : items)
            if (item.frame >= 0) verified.frames.push_back(item.frame);
    return ledger.finish("verify", verified, items.size(), failed,
                         summary(items, failed, o.json || o.digest));
}

}  // namespace

constexpr char kVerifyAbout[] =
    "Decodes every scanline of every file and frame, reports each one that does not\n"
    "decode with the first stored scanline that does not and how many do, and ends\n"
    "with a summary line. Exit status 1 when any failed. A warning says when a\n"
    "file's colour exceeds its matte, which no premultiplied picture does: a .pic\n"
    "file that holds straight alpha (convert --associated-alpha exports it unchanged).\n"
    "--digest prints a line \"DIGEST  FILE\" for each file instead of the summary: the\n"
    "SHA-256 of its pixels as a .pic holds them, the same for a .pic and an exact PNG\n"
    "or PAM copy of it, whatever the storage.";

const Command kVerifyCommand = {"verify",
                                "decode every scanline of pictures or sequences",
                                "kximg verify [OPTIONS] FILE...",
                                kVerifyAbout,
                                kVerifyOpts,
                                Operands::Files,
                                cmd_verify};

}  // namespace kximg
