// Worker processes: each task of a batch in a process of its own, at most
// jobs at once, with what each wrote to stderr shown in the order of the
// tasks. Workers are processes, not threads: the plug-ins and the host's
// tables admit one caller at a time, and a frame that crashes its worker
// takes no other frame with it.
#include "workers.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "GENSRC/tav_literals.h"
#include "progress.h"
#include "report.h"
#include "safe_output.h"

namespace kximg {

namespace {

// pids of the running workers, for terminate_workers in a signal handler
volatile pid_t g_workers[kMaxJobs];
bool g_in_worker = false;

void add_worker(pid_t pid) {
    for (auto &w : g_workers)
        if (w == 0) {
            w = pid;
            return;
        }
}

void remove_worker(pid_t pid) {
    for (auto &w : g_workers)
        if (w == pid) w = 0;
}

}  // namespace

bool in_worker() {
    return g_in_worker;
}

void show_captured(int fd) {
    // the worker's lines start on a line of their own, as a report does
    Progress::interrupt();
    fflush(stderr);
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(STDERR_FILENO, buf + off, size_t(n - off));
            if (w <= 0) break;
            off += w;
        }
}

void terminate_workers() {
    for (auto &w : g_workers)
        if (w > 0) kill(w, SIGTERM);
}

namespace {

// What a task's worker wrote to stderr and how it ended, held until every
// earlier task has shown its own, so that the lines of a batch come in the
// order of its tasks.
struct HeldOutput {
    int fd = -1;     // the worker's stderr; -1: it wrote to ours directly
    int signal = 0;  // the worker ended by this signal
    bool done = false;
};

// Shows what the worker wrote, and returns the reason the worker was lost
// ("worker process ended by signal 9 (Killed)"), as reported; empty when it
// ended by itself.
std::string show_output(HeldOutput &h, const std::string &label) {
    if (h.fd >= 0) {
        show_captured(h.fd);
        close(h.fd);
        h.fd = -1;
    }
    if (!h.signal) return "";
    // under the task's name, as the worker's own lines would be
    set_report_subject(label);
    clear_last_error();
    KX_REPORT(KX_ERROR, cli_worker_signal, label.c_str(), h.signal, strsignal(h.signal));
    set_report_subject("");
    return last_error();
}

// One run of run_tasks: the tasks started in turn, in workers or here, the
// workers reaped as they end, and what each said shown in the tasks' order.
class Batch {
   public:
    Batch(std::span<const std::string> labels, int jobs, const std::function<bool(int)> &task,
          const std::function<void(int, bool)> &on_done, std::vector<std::string> *lost)
        : labels_(labels),
          count_(int(labels.size())),
          jobs_(jobs > kMaxJobs ? kMaxJobs : jobs),
          in_process_(jobs <= 1 || labels.size() <= 1),
          task_(task),
          on_done_(on_done),
          lost_(lost),
          ok_(labels.size(), false),
          held_(labels.size()) {
        if (lost_) lost_->assign(labels.size(), "");
    }

    std::vector<bool> run() {
        while (next_ < count_ || !running_.empty()) {
            start_what_fits();
            if (running_.empty()) continue;
            if (!reap_one()) break;  // no children left that we know of
        }
        // a task that never ended (its worker vanished) shows what it wrote
        for (; next_to_show_ < count_; ++next_to_show_) {
            held_[size_t(next_to_show_)].done = true;
            show(next_to_show_);
        }
        // a killed worker may have left a named temporary; its process is gone now
        if (killed_) sweep_temporaries_again();
        return ok_;
    }

   private:
    void start_what_fits() {
        while (next_ < count_ && (in_process_ ? running_.empty() : int(running_.size()) < jobs_)) {
            if (in_process_) {
                run_here();
            } else if (!start_worker()) {
                break;
            }
        }
    }

    // Every earlier task has shown its lines: this one prints its own.
    void run_here() {
        const int i = next_++;
        ok_[size_t(i)] = task_(i);
        held_[size_t(i)].done = true;
        on_done_(i, ok_[size_t(i)]);
        show_ready();
    }

    // The next task in a worker process of its own; false when it has to
    // wait for a running worker to end. Without any worker, the rest runs here.
    bool start_worker() {
        // nothing buffered may be written twice, by the worker and by us
        flush_reports();
        fflush(nullptr);
        const int capture = memfd_create("kximg-task", MFD_CLOEXEC);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) run_in_worker(next_, capture, parent);
        if (pid < 0) {
            const int err = errno;
            if (capture >= 0) close(capture);
            if (!running_.empty()) return false;  // at the process limit: wait for a worker to end
            // no worker at all: the rest is done here, one at a time,
            // which does not stop the work and is said once
            KX_REPORT(KX_WARNING, cli_worker_start, strerror(err));
            in_process_ = true;
            return true;
        }
        held_[size_t(next_)].fd = capture;
        add_worker(pid);
        running_.emplace_back(pid, next_++);
        return true;
    }

    [[noreturn]] void run_in_worker(int i, int capture, pid_t parent) {
        g_in_worker = true;
        for (auto &w : g_workers) w = 0;
        // a worker ends with a killed parent (its interrupt handler removes
        // what it was writing) rather than finish unwatched
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        if (capture >= 0) dup2(capture, STDERR_FILENO);
        const bool ok = task_(i);
        flush_reports();
        fflush(nullptr);
        _exit(ok ? 0 : 1);
    }

    // Waits for a worker to end and takes its result; false when there is
    // none to wait for.
    bool reap_one() {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) return errno == EINTR;
        for (size_t k = 0; k < running_.size(); ++k) {
            if (running_[k].first != pid) continue;
            const int i = running_[k].second;
            running_.erase(running_.begin() + long(k));
            remove_worker(pid);
            worker_ended(i, status);
            break;
        }
        return true;
    }

    void worker_ended(int i, int status) {
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        HeldOutput &h = held_[size_t(i)];
        if (WIFSIGNALED(status)) {
            h.signal = WTERMSIG(status);
            killed_ = true;
        }
        ok_[size_t(i)] = ok;
        h.done = true;
        // most workers say nothing: only what they said waits its turn,
        // so a slow early frame does not hold a descriptor per later one
        struct stat st {};
        if (h.fd >= 0 && fstat(h.fd, &st) == 0 && st.st_size == 0) {
            close(h.fd);
            h.fd = -1;
        }
        on_done_(i, ok);
        show_ready();
    }

    // the tasks whose turn has come, in order
    void show_ready() {
        for (; next_to_show_ < count_ && held_[size_t(next_to_show_)].done; ++next_to_show_)
            show(next_to_show_);
    }

    void show(int i) {
        std::string why = show_output(held_[size_t(i)], labels_[size_t(i)]);
        if (lost_) (*lost_)[size_t(i)] = std::move(why);
    }

    std::span<const std::string> labels_;
    const int count_, jobs_;
    bool in_process_;
    const std::function<bool(int)> &task_;
    const std::function<void(int, bool)> &on_done_;
    std::vector<std::string> *lost_;
    std::vector<bool> ok_;
    std::vector<HeldOutput> held_;
    std::vector<std::pair<pid_t, int>> running_;  // worker, task
    int next_ = 0;                                // the next task to start
    int next_to_show_ = 0;                        // the next task whose lines are to be shown
    bool killed_ = false;                         // a signal ended a worker
};

}  // namespace

std::vector<bool> run_tasks(std::span<const std::string> labels, int jobs,
                            const std::function<bool(int)> &task,
                            const std::function<void(int, bool)> &on_done, std::vector<std::string> *lost) {
    return Batch(labels, jobs, task, on_done, lost).run();
}

std::vector<std::string> run_batch(const std::string &label, std::span<const std::string> labels, int jobs,
                                   const char *unit, const std::function<bool(int)> &task,
                                   std::vector<std::string> *lost) {
    Progress progress(label, (long long)labels.size(), true);
    int done = 0, failures = 0;
    auto on_done = [&](int, bool ok) {
        if (!ok) ++failures;
        ++done;
        // the count first, so that the line drawn for this task shows it
        char count[160];
        int at =
            snprintf(count, sizeof count, TAV_LITERAL_HARD_KXIMG_PROGRESS_DONE, done, labels.size(), unit);
        if (failures && at >= 0 && size_t(at) < sizeof count)
            snprintf(count + at, sizeof count - size_t(at), TAV_LITERAL_HARD_KXIMG_PROGRESS_FAILED, failures);
        progress.set_text(count);
        progress.update(done);
    };
    std::vector<bool> results = run_tasks(labels, jobs, task, on_done, lost);
    progress.finish();
    std::vector<std::string> failed;
    for (size_t i = 0; i < results.size(); ++i)
        if (!results[i]) failed.emplace_back(labels[i]);
    return failed;
}

}  // namespace kximg