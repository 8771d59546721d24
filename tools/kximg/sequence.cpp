// Frame sequences: frame lists, the names of frames, and the worker
// processes that convert or verify several frames at once. Workers are
// processes, not threads: the plug-ins and the host's tables admit one
// caller at a time, and a frame that crashes its worker takes no other
// frame with it.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unordered_set>

#include "cli.h"

namespace kximg {

namespace {

// pids of the running workers, for terminate_workers in a signal handler
volatile pid_t g_workers[kMaxJobs];
bool g_in_worker = false;

bool parse_frame(std::string_view text, int *out) {
    if (text.empty() || text.size() > 7) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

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

bool parse_frames(const char *text, std::vector<int> &frames) {
    std::string_view rest(text ? text : "");
    if (rest.empty()) return false;
    frames.clear();
    std::unordered_set<int> seen;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        size_t dash = item.find('-');
        int first = 0, last = 0;
        if (dash == std::string_view::npos) {
            if (!parse_frame(item, &first)) return false;
            last = first;
        } else if (!parse_frame(item.substr(0, dash), &first) || !parse_frame(item.substr(dash + 1), &last) ||
                   last < first) {
            return false;
        }
        if (last > kMaxFrame) return false;
        for (int f = first; f <= last; ++f)
            if (seen.insert(f).second) frames.push_back(f);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return true;
}

namespace {

// Where a frame number goes in the last path component of a name: the last
// run of '#', run of '@', or %d, %Nd or %0Nd there.
struct FrameField {
    size_t at = std::string_view::npos, len = 0;
    int width = 0;      // digits at least
    bool hash = false;  // '#': a sequence even without --frames
    bool lone = false;  // a single '#': the host's name builder makes the name
};

FrameField frame_field(std::string_view name) {
    FrameField f;
    const size_t slash = name.rfind('/');
    const size_t end = name.size();
    auto digit = [&](size_t i) { return i < end && name[i] >= '0' && name[i] <= '9'; };
    for (size_t i = slash == std::string_view::npos ? 0 : slash + 1; i < end;) {
        const char c = name[i];
        size_t j = i + 1;
        if (c == '#' || c == '@') {
            while (j < end && name[j] == c) ++j;
            const int n = int(j - i);
            // one '#' is the host's four digits; more, or '@', one digit each
            f = {i, j - i, c == '#' && n == 1 ? 4 : n, c == '#', c == '#' && n == 1};
        } else if (c == '%') {
            size_t k = j < end && name[j] == '0' ? j + 1 : j;
            int width = 0;
            for (int digits = 0; digit(k) && digits < 2; ++k, ++digits) width = width * 10 + (name[k] - '0');
            if (k < end && name[k] == 'd') {
                f = {i, k + 1 - i, width, false, false};
                j = k + 1;
            }
        }
        i = j;
    }
    return f;
}

}  // namespace

bool is_pattern(std::string_view name, bool frames_given) {
    const FrameField f = frame_field(name);
    return f.at != std::string_view::npos && (f.hash || frames_given);
}

std::string frame_name(const std::string &pattern, int frame) {
    const FrameField f = frame_field(pattern);
    if (f.at == std::string_view::npos) return pattern;
    // a single '#' is named by the host's builder, as the plug-in names it,
    // so both agree on every format's frames; its result is overwritten by
    // the next call
    if (f.lone) return std::string(tav__build_handle(nullptr, pattern.c_str(), frame));
    char digits[128];  // a width has two digits at most
    snprintf(digits, sizeof digits, "%0*d", f.width, frame);
    return pattern.substr(0, f.at) + digits + pattern.substr(f.at + f.len);
}

bool parse_chunk(const char *text, Chunk *out) {
    const char *slash = text ? strchr(text, '/') : nullptr;
    if (!slash) return false;
    long long k = 0, n = 0;
    const std::string ks(text, size_t(slash - text));
    if (!parse_int(ks.c_str(), 1, kMaxChunks, &k) || !parse_int(slash + 1, 1, kMaxChunks, &n) || k > n)
        return false;
    *out = {int(k), int(n)};
    return true;
}

int take_chunk(const char *command, const Chunk &chunk, std::vector<int> &frames) {
    if (chunk.n == 0) return kExitOk;
    if (frames.empty()) {
        KXIMG_REPORT(kError, cli_chunk_no_frames, command);
        return kExitUsage;
    }
    const uint64_t count = frames.size(), n = uint64_t(chunk.n), k = uint64_t(chunk.k);
    const auto first = long(count * (k - 1) / n), end = long(count * k / n);
    if (first == end) KXIMG_REPORT(kWarning, cli_chunk_empty, command, chunk.k, chunk.n, int(count), chunk.n);
    frames = std::vector<int>(frames.begin() + first, frames.begin() + end);
    return kExitOk;
}

int expand_inputs(const char *command, const std::vector<std::string> &names, const std::vector<int> &frames,
                  std::vector<InputItem> &items) {
    const bool has_frames = !frames.empty();
    bool any_pattern = false;
    for (const std::string &n : names) {
        if (!is_pattern(n, has_frames)) {
            items.push_back({n, -1, n});
            continue;
        }
        any_pattern = true;
        if (!has_frames) {
            KXIMG_REPORT(kError, cli_pattern_no_frames, command, n.c_str());
            return kExitUsage;
        }
        for (int f : frames) items.push_back({n, f, frame_name(n, f)});
    }
    if (has_frames && !any_pattern) {
        KXIMG_REPORT(kError, cli_frames_no_pattern, command);
        return kExitUsage;
    }
    return kExitOk;
}

std::string name_list(const std::vector<std::string> &names, size_t max) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < max; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    if (names.size() > max) out += ", ... (" + std::to_string(names.size() - max) + " more)";
    return out;
}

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
