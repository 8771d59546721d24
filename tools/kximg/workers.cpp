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

void terminate_workers() {
    for (auto &w : g_workers)
        if (w > 0) kill(w, SIGTERM);
}

namespace {

// What a worker wrote to stderr, held until every earlier task has shown
// its own, so that the lines of a batch come in the order of its tasks.
struct Held {
    int fd = -1;     // the worker's stderr; -1: it wrote to ours directly
    int signal = 0;  // the worker ended by this signal
    bool done = false;
};

int capture_file() {
    return memfd_create("kximg-task", MFD_CLOEXEC);
}

// Returns the reason the worker was lost ("worker process ended by signal
// 9 (Killed)"), as reported; empty when it ended by itself.
std::string show_held(Held &h, const std::string &label) {
    if (h.fd >= 0) {
        // the worker's lines start on a line of their own, as a report does
        Progress::interrupt();
        fflush(stderr);
        char buf[4096];
        ssize_t n;
        lseek(h.fd, 0, SEEK_SET);
        while ((n = read(h.fd, buf, sizeof buf)) > 0)
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(STDERR_FILENO, buf + off, size_t(n - off));
                if (w <= 0) break;
                off += w;
            }
        close(h.fd);
        h.fd = -1;
    }
    if (!h.signal) return "";
    // under the task's name, as the worker's own lines would be
    set_report_subject(label);
    clear_last_error();
    KXIMG_REPORT(kError, cli_worker_signal, label.c_str(), h.signal, strsignal(h.signal));
    set_report_subject("");
    return last_error();
}

}  // namespace

std::vector<bool> run_tasks(std::span<const std::string> labels, int jobs,
                            const std::function<bool(int)> &task,
                            const std::function<void(int, bool)> &on_done, std::vector<std::string> *lost) {
    const int count = int(labels.size());
    std::vector<bool> ok(labels.size(), false);
    if (lost) lost->assign(labels.size(), "");
    if (jobs > kMaxJobs) jobs = kMaxJobs;
    bool in_process = jobs <= 1 || count <= 1;
    std::vector<Held> held(labels.size());
    std::vector<std::pair<pid_t, int>> running;
    int next = 0, shown = 0;
    bool killed = false;
    // the tasks whose turn has come, in order
    auto show_ready = [&] {
        for (; shown < count && held[size_t(shown)].done; ++shown) {
            std::string why = show_held(held[size_t(shown)], labels[size_t(shown)]);
            if (lost) (*lost)[size_t(shown)] = std::move(why);
        }
    };
    while (next < count || !running.empty()) {
        while (next < count && (in_process ? running.empty() : int(running.size()) < jobs)) {
            if (in_process) {
                // every earlier task has shown its lines: this one prints its own
                ok[size_t(next)] = task(next);
                held[size_t(next)].done = true;
                on_done(next, ok[size_t(next)]);
                ++next;
                show_ready();
                continue;
            }
            // nothing buffered may be written twice, by the worker and by us
            flush_reports();
            fflush(nullptr);
            const int capture = capture_file();
            const pid_t parent = getpid();
            pid_t pid = fork();
            if (pid == 0) {
                g_in_worker = true;
                for (auto &w : g_workers) w = 0;
                // a worker ends with a killed parent (its interrupt handler
                // removes what it was writing) rather than finish unwatched
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent) _exit(1);
                if (capture >= 0) dup2(capture, STDERR_FILENO);
                bool r = task(next);
                flush_reports();
                fflush(nullptr);
                _exit(r ? 0 : 1);
            }
            if (pid < 0) {
                const int err = errno;
                if (capture >= 0) close(capture);
                if (!running.empty()) break;  // at the process limit: wait for a worker to end
                // no worker at all: the rest is done here, one at a time,
                // which does not stop the work and is said once
                KXIMG_REPORT(kWarning, cli_worker_start, strerror(err));
                in_process = true;
                continue;
            }
            held[size_t(next)].fd = capture;
            add_worker(pid);
            running.emplace_back(pid, next++);
        }
        if (running.empty()) continue;
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // no children left that we know of
        }
        for (size_t k = 0; k < running.size(); ++k) {
            if (running[k].first != pid) continue;
            int i = running[k].second;
            running.erase(running.begin() + long(k));
            remove_worker(pid);
            bool r = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (WIFSIGNALED(status)) {
                held[size_t(i)].signal = WTERMSIG(status);
                killed = true;
            }
            ok[size_t(i)] = r;
            Held &h = held[size_t(i)];
            h.done = true;
            // most workers say nothing: only what they said waits its turn,
            // so a slow early frame does not hold a descriptor per later one
            struct stat st {};
            if (h.fd >= 0 && fstat(h.fd, &st) == 0 && st.st_size == 0) {
                close(h.fd);
                h.fd = -1;
            }
            on_done(i, r);
            show_ready();
            break;
        }
    }
    // a task that never ended (its worker vanished) shows what it wrote
    for (; shown < count; ++shown) {
        held[size_t(shown)].done = true;
        std::string why = show_held(held[size_t(shown)], labels[size_t(shown)]);
        if (lost) (*lost)[size_t(shown)] = std::move(why);
    }
    // a killed worker may have left a named temporary; its process is gone now
    if (killed) sweep_temporaries_again();
    return ok;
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
        progress.set_text(std::to_string(done) + "/" + std::to_string(labels.size()) + " " + unit +
                          (failures == 0 ? "" : ", " + std::to_string(failures) + " failed"));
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