// Worker processes that convert or verify several frames or files at once.
// Workers are processes, not threads: the plug-ins and the host's tables
// admit one caller at a time, and a frame that crashes its worker takes no
// other frame with it.
#ifndef KXIMG_WORKERS_H
#define KXIMG_WORKERS_H

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kximg {

/// Most worker processes at once (-j).
inline constexpr int kMaxJobs = 256;

/// Runs task(i) for every i of labels (a name per task, for messages), in up
/// to jobs worker processes at once, or in this process when jobs is 1. A
/// task's result is true when it succeeded; a worker that dies counts as a
/// failure. on_done(i, ok) is called in this process as each task ends.
/// What the workers write to stderr comes out in the order of labels.
/// Returns the results. Workers share nothing but the files they write: the
/// plug-ins and the host's tables are single-threaded. lost, when given,
/// gets the reason reported for each task whose worker a signal ended
/// (empty for the others).
std::vector<bool> run_tasks(std::span<const std::string> labels, int jobs,
                            const std::function<bool(int)> &task,
                            const std::function<void(int, bool)> &on_done,
                            std::vector<std::string> *lost = nullptr);
/// run_tasks under a progress line labelled label (empty: none) that counts
/// the tasks done as "3/10 UNIT, 1 failed". Returns the labels of the tasks
/// that failed, in the order of labels whatever order the workers ended in;
/// lost as for run_tasks.
std::vector<std::string> run_batch(const std::string &label, std::span<const std::string> labels, int jobs,
                                   const char *unit, const std::function<bool(int)> &task,
                                   std::vector<std::string> *lost = nullptr);
/// Copies what a worker wrote into the file fd (from its start) to stderr,
/// from a line of its own.
void show_captured(int fd);
/// Sends SIGTERM to the running workers (async-signal-safe).
void terminate_workers();
/// True in a worker process.
bool in_worker();

}  // namespace kximg

#endif
