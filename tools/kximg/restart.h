// A farm task's side of a run over a sequence: restartable chunks, which
// leave the outputs an earlier, interrupted run finished (--skip-existing,
// --verify-existing), and the one summary the run ends with, a line or a
// JSON record (--json) that a farm's dashboard collects from every task.
#ifndef KXIMG_RESTART_H
#define KXIMG_RESTART_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "img_io.h"
#include "options.h"
#include "sequence.h"

namespace kximg {

/// The options of a task that convert offers.
struct TaskOptions {
    bool skip_existing = false;
    bool verify_existing = false;  // decodes what it would skip
    bool json = false;             // the summary as a JSON record
};

inline constexpr OptionDef kSkipExistingOption = {
    "skip-existing", 0, nullptr, "convert only the frames whose output is not there (a restarted task)"};
inline constexpr OptionDef kVerifyExistingOption = {
    "verify-existing", 0, nullptr, "the same, but convert again an existing output that does not decode"};
inline constexpr OptionDef kSummaryJsonOption = {
    "json", 0, nullptr, "end a sequence with its summary as a JSON record, not a line"};

/// Whether def is --skip-existing, --verify-existing or --json.
bool is_task_option(const OptionDef &def);
/// Takes --skip-existing, --verify-existing or --json (def) into o.
void take_task_option(TaskOptions &o, const OptionDef &def);
/// False after a usage report when the options do not fit the run: --json
/// needs a sequence (a single output may be standard output).
bool task_options_fit(const char *command, const TaskOptions &o, bool sequence);

/// What became of the frames of one run, kept where the worker processes
/// that convert them can leave it, and how long the run took.
class TaskLedger {
   public:
    /// Room for what becomes of count frames; the clock starts now.
    TaskLedger(const TaskOptions &o, size_t count);
    ~TaskLedger();
    TaskLedger(const TaskLedger &) = delete;
    TaskLedger &operator=(const TaskLedger &) = delete;

    /// Frame i, whose output is target (format out_fmt): left as it is when
    /// the options let an existing output stand, else made by convert.
    /// True when the frame is done, either way.
    bool convert(size_t i, const std::string &target, Format out_fmt, const std::function<bool()> &convert);
    /// Ends a run of count frames or files with its summary on standard
    /// output when it was a run over a sequence (seq's frame list, or a
    /// chunk of one: its frames empty then), nothing under --quiet; failed
    /// names those that failed. Returns status, the run's exit status.
    int finish(const char *command, const SequenceOptions &seq, size_t count,
               const std::vector<std::string> &failed, int status) const;

   private:
    // zero for a frame converted, or failed, as run_batch tells
    enum Mark : uint8_t { kConverted = 0, kSkipped, kRedone };
    int count_of(Mark mark) const;

    TaskOptions options_;
    size_t count_;
    uint8_t *marks_ = nullptr;  // shared with the workers, else local_
    bool shared_ = false;
    std::vector<uint8_t> local_;
    double start_;
};

}  // namespace kximg

#endif
