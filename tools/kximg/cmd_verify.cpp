// `kximg verify`: decodes every scanline of every file, so that an archive
// can be checked before anything depends on it.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "cli.h"
#include "restart.h"

namespace kximg {

namespace {

constexpr OptionDef kVerifyOpts[] = {
    {"frames", 0, "LIST", "frames of the sequences among the files: 1-240,3,7-9"},
    {"chunk", 0, "K/N", "only the K-th of N nearly equal parts of --frames (one task of N)"},
    {"jobs", 'j', "N", "verify N files at once in worker processes"},
    {"from", 0, "FMT", "format of standard input: ppm, pam, png or pic (default: by content)"},
    {"json", 0, nullptr, "a JSON array with an object per file: file, ok, scanlines, decoded, error"},
    kProgressOption,
};

// What one file came to; kept where a worker process can leave it for --json.
struct Outcome {
    int scanlines = -1;  // -1: the file did not open
    int decoded = 0;
    char error[480] = {};
};

// One file; a part of a batch shows no progress of its own.
bool verify_one(const InputItem &item, Format from, bool alone, Outcome &out) {
    Source src;
    clear_last_error();
    bool ok = open_source(item.name, item.frame, from, src);
    if (ok) {
        const ImageDesc &d = src.reader->desc();
        out.scanlines = d.height;
        // 8-bit files are read as bytes, as a conversion of them reads them
        const bool bytes = d.maxval <= 255;
        std::vector<uint16_t> row(size_t(d.width) * size_t(d.channels));
        auto *row8 = reinterpret_cast<uint8_t *>(row.data());
        Progress progress(alone ? "verify " + item.label : "", d.height, false);
        while (ok && out.decoded < d.height) {
            ok = bytes ? src.reader->read_row8(row8) : src.reader->read_row(row.data());
            if (ok) progress.update(++out.decoded);
        }
        if (!ok) {
            // the reason first; rows come in stored order, so the ones before it are sound
            snprintf(out.error, sizeof out.error, "%s", last_error().c_str());
            if (d.height == 1)
                KXIMG_REPORT(kError, cli_only_scanline_lost);
            else
                KXIMG_REPORT(kError, cli_scanlines_decode, out.decoded, d.height);
        }
    } else {
        snprintf(out.error, sizeof out.error, "%s", last_error().c_str());
    }
    flush_reports();
    return ok;
}

// The outcomes of n files in memory that worker processes share with us.
class SharedOutcomes {
   public:
    explicit SharedOutcomes(size_t n) : n_(n) {
        void *p =
            n ? mmap(nullptr, n * sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)
              : MAP_FAILED;
        if (p != MAP_FAILED) at_ = new (p) Outcome[n];
    }
    ~SharedOutcomes() {
        if (at_) munmap(at_, n_ * sizeof(Outcome));
    }
    SharedOutcomes(const SharedOutcomes &) = delete;
    SharedOutcomes &operator=(const SharedOutcomes &) = delete;
    Outcome *get() const { return at_; }

   private:
    size_t n_;
    Outcome *at_ = nullptr;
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
        if (!ok) printf(", \"error\": %s", json_string(o.error).c_str());
        printf("}");
    }
    printf("%s]\n", items.empty() ? "" : "\n");
}

}  // namespace

int cmd_verify(std::span<char *const> args) {
    Common common;
    std::vector<std::string> names;
    std::vector<int> frames;  // empty: no --frames
    Chunk chunk;
    int jobs = 1;
    bool json = false;
    Format from = Format::Unknown;
    auto on_option = [&](const OptionDef &s, const char *v) {
        std::string_view n = s.name;
        long long i = 0;
        if (n == "frames") {
            if (!parse_frames(v, frames))
                return KXIMG_REPORT(kError, cli_bad_frames, "verify", v, kMaxFrame), false;
        } else if (n == "chunk") {
            if (!parse_chunk(v, &chunk))
                return KXIMG_REPORT(kError, cli_bad_chunk, "verify", kMaxChunks, v), false;
        } else if (n == "jobs") {
            if (!parse_int(v, 1, kMaxJobs, &i))
                return KXIMG_REPORT(kError, cli_bad_jobs, "verify", kMaxJobs, v), false;
            jobs = int(i);
        } else if (n == "from") {
            if (!parse_format(v, &from)) return KXIMG_REPORT(kError, cli_bad_format_name, "verify", v), false;
        } else if (n == "json") {
            json = true;
        }
        return true;
    };
    int st = parse_args("verify", args, kVerifyOpts, common, on_option, names);
    if (st != kExitOk) return st;
    if (common.help) {
        print_command_help("kximg verify [OPTIONS] FILE...",
                           "Decodes every scanline of every file and frame, reports each one that does not\n"
                           "decode with the first stored scanline that does not and how many do, and ends\n"
                           "with a summary line. Exit status 1 when any failed.",
                           kVerifyOpts);
        return kExitOk;
    }
    set_quiet(common.quiet);
    Progress::configure(common.progress);
    if (names.empty()) {
        KXIMG_REPORT(kError, cli_files_operands, "verify", "verify");
        return kExitUsage;
    }
    st = take_chunk("verify", chunk, frames);
    if (st != kExitOk) return st;
    const TaskLedger ledger({.json = json}, 0);
    if (chunk.n && frames.empty()) return ledger.finish("verify", chunk, frames, 0, {}, kExitOk);
    std::vector<InputItem> items;
    st = expand_inputs("verify", names, frames, items);
    if (st != kExitOk) return st;

    std::vector<std::string> labels;
    for (const InputItem &item : items) labels.push_back(item.label);
    SharedOutcomes shared(items.size());
    std::vector<Outcome> local(shared.get() ? 0 : items.size());
    Outcome *outcomes = shared.get() ? shared.get() : local.data();
    const bool several = items.size() > 1;
    auto task = [&](int i) {
        set_report_subject(labels[size_t(i)]);
        bool ok = verify_one(items[size_t(i)], from, !several, outcomes[i]);
        set_report_subject("");
        return ok;
    };
    // without shared memory the outcomes stay in this process
    std::vector<std::string> lost;
    const std::vector<std::string> failed =
        run_batch(several ? "verify" : "", labels, shared.get() || !json ? jobs : 1, "files", task, &lost);
    // a worker a signal ended could say nothing: the reason is ours
    for (size_t i = 0; i < items.size(); ++i)
        if (!lost[i].empty()) snprintf(outcomes[i].error, sizeof outcomes[i].error, "%s", lost[i].c_str());
    if (json && !quiet()) print_json(items, outcomes);
    if (!failed.empty()) {
        if (items.size() == 1)
            KXIMG_REPORT(kError, cli_file_failed, "verify", failed[0].c_str());
        else
            KXIMG_REPORT(kError, cli_files_failed, "verify", int(failed.size()), int(items.size()),
                         name_list(failed).c_str());
        return ledger.finish("verify", chunk, frames, items.size(), failed, kExitFail);
    }
    if (!quiet() && !json) {
        if (several)
            printf("verify: all %zu files decode\n", items.size());
        else
            printf("verify: %s decodes\n", terminal_text(labels[0]).c_str());
    }
    return ledger.finish("verify", chunk, frames, items.size(), failed, kExitOk);
}

}  // namespace kximg
