// Restartable chunks and the summary of a task. A farm task that is
// preempted, killed or requeued runs again with the same command line; an
// output takes its name only once complete, so one that exists is whole and
// is left (--skip-existing), or decoded first and made again when it does
// not decode (--verify-existing), which covers a new file that a crash of
// its machine left short before it reached the disk.
#include "restart.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "json.h"
#include "report.h"
#include "source.h"

namespace kximg {

namespace {

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// An output that a finished run put in place: a regular file, or a link to
// one. Standard output and a FIFO or device written in place never are.
bool output_exists(const std::string &target) {
    struct stat st {};
    return target != "-" && stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why an existing output will not do (empty: every row decodes), read as
// the format the run writes. Its reports are held back: the one line said
// about it is the warning that it is made again.
std::string decode_failure(const std::string &target, Format fmt) {
    hold_reports();
    bool ok = false;
    {
        Source src;
        ok = open_source(target, -1, fmt, src) && decode_rows(*src.reader, nullptr, nullptr);
    }
    std::string why = release_reports(false);
    if (!ok && why.empty()) why = "?";
    return ok ? "" : why;
}

std::string joined(const std::vector<std::string> &parts, const char *separator) {
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

std::string host_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

}  // namespace

bool is_task_option(const OptionDef &def) {
    for (const OptionDef *task : {&kSkipExistingOption, &kVerifyExistingOption, &kSummaryJsonOption})
        if (strcmp(def.name, task->name) == 0) return true;
    return false;
}

void take_task_option(TaskOptions &o, const OptionDef &def) {
    const std::string_view name = def.name;
    o.skip_existing |= name == kSkipExistingOption.name;
    o.verify_existing |= name == kVerifyExistingOption.name;
    o.json |= name == kSummaryJsonOption.name;
}

bool task_options_fit(const char *command, const TaskOptions &o, bool sequence) {
    if (o.json && !sequence) {
        KX_REPORT(KX_ERROR, cli_json_no_sequence, command);
        return false;
    }
    return true;
}

TaskLedger::TaskLedger(const TaskOptions &o, size_t count)
    : options_(o), count_(count), start_(now_seconds()) {
    void *p =
        count ? mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
    if (p != MAP_FAILED) {
        marks_ = static_cast<uint8_t *>(p);  // zero: converted
        shared_ = true;
        return;
    }
    // a worker's skip is then counted as done: the frame is there either way
    local_.assign(count, kConverted);
    marks_ = local_.data();
}

TaskLedger::~TaskLedger() {
    if (shared_) munmap(marks_, count_);
}

bool TaskLedger::convert(size_t i, const std::string &target, Format out_fmt,
                         const std::function<bool()> &convert) {
    if ((options_.skip_existing || options_.verify_existing) && output_exists(target)) {
        if (!options_.verify_existing) {
            marks_[i] = kSkipped;
            return true;
        }
        const std::string why = decode_failure(target, out_fmt);
        if (why.empty()) {
            marks_[i] = kSkipped;
            return true;
        }
        KX_REPORT(KX_WARNING, cli_existing_redone, target.c_str(), why.c_str());
        marks_[i] = kRedone;
    }
    const bool ok = convert();
    if (!ok) marks_[i] = kConverted;  // redone only when done
    return ok;
}

int TaskLedger::count_of(Mark mark) const {
    int n = 0;
    for (size_t i = 0; i < count_; ++i) n += marks_[i] == mark;
    return n;
}

int TaskLedger::finish(const char *command, const SequenceOptions &seq, size_t count,
                       const std::vector<std::string> &failed, int status) const {
    const Chunk &chunk = seq.chunk;
    if (quiet() || (seq.frames.empty() && !chunk.n)) return status;
    const double seconds = now_seconds() - start_;
    const int skipped = count_of(kSkipped), lost = int(failed.size());
    const int done = int(count) - skipped - lost;
    const std::vector<std::string> ranges = number_runs(seq.frames);
    if (options_.json) {
        std::string names;
        for (const std::string &f : failed) names += (names.empty() ? "" : ", ") + json_string(f);
        printf(
            "{\"command\": %s, \"chunk\": %s, \"frames\": %s, \"count\": %zu, \"done\": %d, \"skipped\": %d, "
            "\"redone\": %d, \"failed\": %d, \"failed_files\": [%s], \"seconds\": %s, \"host\": %s}\n",
            json_string(command).c_str(),
            chunk.n ? json_string(std::to_string(chunk.k) + "/" + std::to_string(chunk.n)).c_str() : "null",
            json_string(joined(ranges, ",")).c_str(), count, done, skipped, count_of(kRedone), lost,
            names.c_str(), json_number(seconds).c_str(), json_string(host_name()).c_str());
        return status;
    }
    // the line is a catalogued text for standard output: formatted as a
    // report would be, held back and taken instead of shown
    hold_reports();
    if (seq.frames.empty())
        KX_REPORT(KX_ERROR, cli_summary_empty, command, chunk.k, chunk.n, seconds);
    else if (chunk.n)
        KX_REPORT(KX_ERROR, cli_summary_chunk, command, chunk.k, chunk.n, name_list(ranges).c_str(), done,
                  skipped, lost, seconds);
    else
        KX_REPORT(KX_ERROR, cli_summary, command, name_list(ranges).c_str(), done, skipped, lost, seconds);
    printf("%s\n", terminal_text(release_reports(false)).c_str());
    return status;
}

}  // namespace kximg
