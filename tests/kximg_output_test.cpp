// kximg's outputs and worker processes under stress: what reaches the disk,
// what a SIGKILL leaves behind, many frames under many workers, a process
// limit. The built tool runs as a subprocess in a process group of its own;
// the tests watch it through the file system, /proc and the trace file that
// KXIMG_TRACE_OUTPUTS names.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "test_files.h"

namespace {

using kxtest::noise_ppm;
using kxtest::read_file;
using kxtest::write_file;

const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/kximg";
constexpr uid_t kNobody = 65534;

// Makes this process nobody, as root runs the tool when a process limit
// must bind it: no supplementary group, nobody's group and user.
bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Whether nobody may use path as mode asks (access(2)'s R_OK, W_OK, X_OK),
// asked in a child that has become nobody: root's own access() passes
// whatever the modes of the directories above say.
bool nobody_may(const std::string &path, int mode) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(become_nobody() && access(path.c_str(), mode) == 0 ? 0 : 1);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Launch {
    Launch(std::vector<std::string> a, std::vector<std::string> e = {})
        : args(std::move(a)), env(std::move(e)) {}
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=VALUE
    int stdin_fd = -1;             // else /dev/null
    rlim_t nproc = 0;              // RLIMIT_NPROC, 0: none (root runs the tool as nobody)
    rlim_t fsize = 0;              // RLIMIT_FSIZE, 0: none
    rlim_t nofile = 0;             // RLIMIT_NOFILE, 0: as it is
    bool capture_out = false;      // standard output kept for Result::out, else /dev/null
};

struct Result {
    int status = -1;  // exit status, 128 + signal
    std::string err;
    std::string out;  // when the launch captured it
};

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The frames that the per-frame lines of err name, in the order they came,
// each once however many lines it has.
std::vector<int> frames_named(const std::string &err) {
    std::vector<int> named;
    for (size_t at = 0; (at = err.find("kximg: frame ", at)) != std::string::npos;) {
        at += 13;
        const int f = atoi(err.c_str() + at);
        if (named.empty() || named.back() != f) named.push_back(f);
    }
    return named;
}

// The line that names a frame whose worker SIGKILL ended.
std::string killed_line(const std::string &frame) {
    return kxtest::kximg_line(KX_ERROR, frame,
                              KX_MESSAGE(cli_worker_signal, frame.c_str(), SIGKILL, strsignal(SIGKILL)));
}

bool wait_until(const std::function<bool()> &ready, int ms = 5000) {
    for (int t = 0; t < ms; ++t) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Opens a FIFO for writing once the tool has opened it for reading.
int open_fifo_writer(const std::string &path) {
    int fd = -1;
    wait_until([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool write_all(int fd, const std::string &data, size_t from, size_t to) {
    for (size_t at = from; at < to;) {
        ssize_t n = write(fd, data.data() + at, to - at);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d) return found;
    while (dirent *e = readdir(d)) {
        pid_t p = pid_t(atoi(e->d_name));
        if (p <= 0) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t paren = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (paren != std::string::npos && sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == pid)
            found.push_back(p);
    }
    closedir(d);
    return found;
}

// The descriptors of pid: the link under /proc/PID/fd and what it names.
std::vector<std::pair<std::string, std::string>> open_files(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> files;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d) return files;
    while (dirent *e = readdir(d)) {
        char buf[4096];
        std::string link = fds + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n > 0) files.emplace_back(link, std::string(buf, size_t(n)));
    }
    closedir(d);
    return files;
}

class KximgOutputTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(getenv("KX_TEST_TMP"), nullptr) << "KX_TEST_TMP is not set";
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = (kxtest::scratch_dir("kximg_output_test") / info->name()).string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        dir_ = std::filesystem::canonical(dir_).string();
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(dir_, ignored);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Starts kximg in the test's directory, in a process group of its own.
    pid_t spawn(const Launch &job) {
        const std::string err_path = path(".stderr");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid > 0) setpgid(pid, pid);  // in both, so that a kill of the group finds it at once
        if (pid != 0) return pid;
        setpgid(0, 0);
        if (chdir(dir_.c_str()) != 0) _exit(120);
        int in = job.stdin_fd >= 0 ? job.stdin_fd : open("/dev/null", O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int out = job.capture_out ? open(path(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)
                                  : open("/dev/null", O_WRONLY);
        if (in < 0 || err < 0 || out < 0) _exit(121);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string &e : job.env) putenv(const_cast<char *>(e.c_str()));
        unsetenv("KX_IMG_DIR");
        if (job.fsize) {
            rlimit lim{job.fsize, job.fsize};
            setrlimit(RLIMIT_FSIZE, &lim);
            // SIGXFSZ is left as it is: the tool must turn it into a failed write
        }
        if (job.nofile) {
            rlimit lim{job.nofile, job.nofile};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        if (job.nproc) {
            // the limit does not bind root
            if (geteuid() == 0 && !become_nobody()) _exit(122);
            rlimit lim{job.nproc, job.nproc};
            setrlimit(RLIMIT_NPROC, &lim);
        }
        std::vector<char *> argv{const_cast<char *>(kTool.c_str())};
        for (const std::string &a : job.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }

    Result wait_for(pid_t pid) {
        Result r;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.err = read_file(path(".stderr"));
        if (exists(path(".stdout"))) {
            r.out = read_file(path(".stdout"));
            std::filesystem::remove(path(".stdout"));
        }
        return r;
    }

    Result run(const Launch &r) { return wait_for(spawn(r)); }

    // Names in the test's directory that look like kximg's temporaries.
    std::vector<std::string> temporaries() const { return kxtest::names_starting(dir_, ".kximg-"); }

    // True when pid writes an output in the test's directory that holds at
    // least min_size bytes: an unnamed file (/proc shows "DIR/#INODE
    // (deleted)") or a named temporary.
    bool writing_output(pid_t pid, off_t min_size) {
        for (const auto &[link, name] : open_files(pid)) {
            const bool unnamed = name.starts_with(dir_ + "/#") && name.ends_with(" (deleted)");
            if (!unnamed && !name.starts_with(dir_ + "/.kximg-")) continue;
            struct stat st {};
            if (stat(link.c_str(), &st) == 0 && st.st_size >= min_size) return true;
        }
        return false;
    }

    std::string dir_;
};

const std::vector<std::string> kNamed = {"KXIMG_NAMED_TEMPORARIES=1"};

// ---- what reaches the disk

TEST_F(KximgOutputTest, OnlyOutputsThatReplaceAFileOrAskForItAreFlushed) {
    write_file(path("a.ppm"), noise_ppm(40, 30, 1));
    for (int f = 1; f <= 4; ++f)
        write_file(path("in.000" + std::to_string(f) + ".ppm"), noise_ppm(8, 4 + f, 7));
    const std::string trace = path("trace"), d = dir_ + "/";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> existing;  // targets there before
        bool named;
        std::vector<std::string> lines;  // the trace, sorted
    } cases[] = {
        {"new file", {"convert", "a.ppm", "new.pic"}, {}, false, {"link new.pic"}},
        {"replacement",
         {"convert", "a.ppm", "old.pic"},
         {"old.pic"},
         false,
         {"rename old.pic", "sync old.pic", "sync-dir " + d}},
        {"new file, --sync",
         {"convert", "--sync", "a.ppm", "s.png"},
         {},
         false,
         {"link s.png", "sync s.png", "sync-dir " + d}},
        {"generate, --sync",
         {"generate", "--sync", "g.pam"},
         {},
         false,
         {"link g.pam", "sync g.pam", "sync-dir " + d}},
        {"new file, named temporary", {"convert", "a.ppm", "n.ppm"}, {}, true, {"rename n.ppm"}},
        {"replacement, named temporary",
         {"convert", "a.ppm", "r.pic"},
         {"r.pic"},
         true,
         {"rename r.pic", "sync r.pic", "sync-dir " + d}},
        {"frames under workers: the two that replace",
         {"convert", "in.#.ppm", "q.#.pic", "--frames", "1-4", "-j", "2"},
         {"q.0002.pic", "q.0004.pic"},
         false,
         {"link q.0001.pic", "link q.0003.pic", "rename q.0002.pic", "rename q.0004.pic", "sync q.0002.pic",
          "sync q.0004.pic", "sync-dir " + d, "sync-dir " + d}},
        {"standard output", {"convert", "a.ppm", "--to", "pic", "-"}, {}, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &e : c.existing) write_file(path(e), "an older file");
        std::filesystem::remove(trace);
        Launch r{c.args, {"KXIMG_TRACE_OUTPUTS=" + trace}};
        if (c.named) r.env.push_back(kNamed[0]);
        Result res = run(r);
        EXPECT_EQ(res.status, 0) << res.err;
        std::vector<std::string> lines;
        std::string all = read_file(trace);
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(all.substr(at, nl - at));
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, c.lines) << all;
    }
    EXPECT_TRUE(temporaries().empty());
}

// ---- kills

// A .pic output killed before its input arrives, half-way through it, and
// once the input is all there (the kill then races the commit): the target
// is the old file or the complete new one, and nothing else is left: at
// once with unnamed files or after SIGTERM, after the next run with named
// temporaries and SIGKILL. That run removes the dead process's temporary
// and nothing else.
TEST_F(KximgOutputTest, KillAtAnyMomentLeavesTheOldOrNewFileAndNoTemporary) {
    const std::string ppm = noise_ppm(1500, 400, 3);
    const size_t header = ppm.find("255\n") + 4;
    write_file(path("in.ppm"), ppm);
    ASSERT_EQ(run({{"convert", "in.ppm", "ref.pic"}}).status, 0);
    const std::string ref = read_file(path("ref.pic")), old = "the picture before";
    ASSERT_GT(ref.size(), 1000000u);

    for (int sig : {SIGKILL, SIGTERM})
        for (bool named : {false, true}) {
            for (size_t sent : {size_t(0), header + (ppm.size() - header) / 2, ppm.size()}) {
                SCOPED_TRACE(std::string(strsignal(sig)) + (named ? ", named, " : ", unnamed, ") +
                             std::to_string(sent) + " bytes sent");
                write_file(path("t.pic"), old);
                int fds[2];
                ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
                Launch r{{"convert", "--from", "ppm", "-", "t.pic"},
                         named ? kNamed : std::vector<std::string>{}};
                r.stdin_fd = fds[0];
                pid_t pid = spawn(r);
                close(fds[0]);
                EXPECT_TRUE(write_all(fds[1], ppm, 0, sent));
                if (sent > header && sent < ppm.size()) {
                    EXPECT_TRUE(wait_until([&] { return writing_output(pid, 256 * 1024); }))
                        << "no output being written";
                }
                kill(-pid, sig);
                close(fds[1]);
                Result res = wait_for(pid);
                const std::string now = read_file(path("t.pic"));
                EXPECT_TRUE(now == old || now == ref) << now.size() << " bytes, status " << res.status;
                if (sent < ppm.size()) {
                    EXPECT_EQ(now, old);
                }
                // what can be caught cleans up after itself at once
                if (!named || sig != SIGKILL) {
                    EXPECT_EQ(temporaries(), std::vector<std::string>{});
                    continue;
                }
                std::vector<std::string> left = temporaries();
                if (left.empty()) continue;
                // the name gives the dead process's number and the tag of this
                // host; the same with a live process, another host, no host tag,
                // a link or a directory, or another owner, is not the dead run's
                ASSERT_EQ(left.size(), 1u);
                const std::string dead = left[0];
                size_t dot = dead.find('.', 7), dash = dead.find('-', dot);
                const std::string tag = dead.substr(dot + 1, dash - dot - 1), rest = dead.substr(dash);
                const std::string pid_text = dead.substr(7, dot - 7);
                std::string other_tag = tag;
                other_tag[0] = other_tag[0] == '0' ? '1' : '0';
                std::vector<std::string> kept = {
                    ".kximg-" + std::to_string(getpid()) + "." + tag + rest,
                    ".kximg-" + pid_text + "." + other_tag + rest,
                    ".kximg-" + pid_text + rest,
                    ".kximg-" + pid_text + "." + tag + "-9001-link.pic",
                    ".kximg-" + pid_text + "." + tag + "-9002-dir.pic",
                };
                for (size_t i = 0; i < 3; ++i) write_file(path(kept[i]), "not the dead run's");
                write_file(path("victim"), "named by a link");
                ASSERT_EQ(symlink("victim", path(kept[3]).c_str()), 0);
                ASSERT_EQ(mkdir(path(kept[4]).c_str(), 0755), 0);
                if (geteuid() == 0) {
                    kept.push_back(".kximg-" + pid_text + "." + tag + "-9003-owner.pic");
                    write_file(path(kept.back()), "another user's");
                    ASSERT_EQ(chown(path(kept.back()).c_str(), kNobody, kNobody), 0);
                }
                std::sort(kept.begin(), kept.end());
                // a later run of another file into the same directory
                EXPECT_EQ(run({{"convert", "in.ppm", "other.ppm"}, kNamed}).status, 0);
                EXPECT_EQ(temporaries(), kept);
                EXPECT_EQ(read_file(path("t.pic")), now);
                for (const std::string &k : kept) std::filesystem::remove(path(k));
            }
        }
    EXPECT_EQ(read_file(path("victim")), "named by a link");
}

// Frames that come through FIFOs, so that the test decides when each one
// is half-way. A killed -j worker fails its frame and no other, and leaves
// nothing. A killed parent takes its workers with it (this test is their
// reaper, so it sees them end) and they leave nothing. A killed process
// group leaves nothing with unnamed files, and nothing after the next run
// with named temporaries.
TEST_F(KximgOutputTest, KilledWorkerParentOrGroupLeavesNoTemporary) {
    std::vector<std::string> frames;
    for (int f = 1; f <= 4; ++f) {
        frames.push_back(noise_ppm(600, 300, uint32_t(f)));
        write_file(path("ref.000" + std::to_string(f) + ".ppm"), frames.back());
    }
    ASSERT_EQ(run({{"convert", "ref.#.ppm", "ref.#.pic", "--frames", "1-4"}}).status, 0);
    enum Whom { kWorker, kParent, kGroup };
    struct Case {
        bool named;
        Whom whom;
    } cases[] = {{false, kWorker}, {true, kWorker}, {false, kParent},
                 {true, kParent},  {false, kGroup}, {true, kGroup}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.named ? "named, " : "unnamed, ") + (c.whom == kWorker   ? "worker"
                                                                       : c.whom == kParent ? "parent"
                                                                                           : "group"));
        for (int f = 1; f <= 4; ++f) {
            const std::string fifo = path("in.000" + std::to_string(f) + ".ppm");
            std::filesystem::remove(fifo);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
            std::filesystem::remove(path("out.000" + std::to_string(f) + ".pic"));
        }
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, c.whom == kParent ? 1 : 0), 0);
        pid_t pid = spawn({{"convert", "in.#.ppm", "out.#.pic", "--frames", "1-4", "-j", "2"},
                           c.named ? kNamed : std::vector<std::string>{}});
        int first = open_fifo_writer(path("in.0001.ppm"));
        ASSERT_GE(first, 0);
        EXPECT_TRUE(write_all(first, frames[0], 0, frames[0].size()));
        close(first);
        int second = open_fifo_writer(path("in.0002.ppm"));
        ASSERT_GE(second, 0);
        EXPECT_TRUE(write_all(second, frames[1], 0, frames[1].size() / 2));
        pid_t worker = 0;
        EXPECT_TRUE(wait_until([&] {
            for (pid_t w : children_of(pid))
                for (const auto &file : open_files(w))
                    if (file.second == path("in.0002.ppm") && writing_output(w, 64 * 1024))
                        return (worker = w) != 0;
            return false;
        })) << "frame 2 is not being written";
        // never kill(0): that would be this test's own group
        if (c.whom == kGroup) kill(-pid, SIGKILL);
        if (c.whom == kParent) kill(pid, SIGKILL);
        if (c.whom == kWorker && worker > 0) kill(worker, SIGKILL);
        if (c.whom == kWorker) {
            close(second);
            for (int f = 3; f <= 4; ++f) {
                int fd = open_fifo_writer(path("in.000" + std::to_string(f) + ".ppm"));
                ASSERT_GE(fd, 0);
                EXPECT_TRUE(write_all(fd, frames[size_t(f - 1)], 0, frames[size_t(f - 1)].size()));
                close(fd);
            }
        }
        Result res = wait_for(pid);
        if (c.whom == kParent) {
            // the orphaned workers are ours now: each must end, by itself
            EXPECT_TRUE(wait_until([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }))
                << "a worker outlived its parent";
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
        close(second);
        if (c.whom == kWorker) {
            EXPECT_EQ(res.status, 1);
            EXPECT_NE(res.err.find(killed_line("in.0002.ppm")), std::string::npos) << res.err;
            EXPECT_NE(res.err.find(kxtest::kximg_line(
                          KX_ERROR, "", KX_MESSAGE(cli_frames_failed, "convert", 1, 4, "in.0002.ppm"))),
                      std::string::npos)
                << res.err;
            for (int f : {1, 3, 4}) {
                const std::string n = "out.000" + std::to_string(f) + ".pic";
                EXPECT_TRUE(read_file(path(n)) == read_file(path("ref.000" + std::to_string(f) + ".pic")))
                    << n;
            }
        } else {
            EXPECT_EQ(res.status, 128 + SIGKILL);
        }
        if (c.whom == kGroup && c.named) {
            for (int f = 1; f <= 4; ++f) std::filesystem::remove(path("in.000" + std::to_string(f) + ".ppm"));
            EXPECT_EQ(run({{"convert", "ref.0001.ppm", "x.pic"}, kNamed}).status, 0);
        }
        EXPECT_FALSE(exists(path("out.0002.pic")));
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
}

// A verify worker that a signal ends has no chance to say why: its element
// of verify --json carries the reason its parent reports.
TEST_F(KximgOutputTest, VerifyJsonGivesAKilledWorkerTheParentsReason) {
    const std::string frame = noise_ppm(600, 300, 3);
    write_file(path("in.0001.ppm"), frame);
    write_file(path("in.0003.ppm"), frame);
    ASSERT_EQ(mkfifo(path("in.0002.ppm").c_str(), 0644), 0);
    Launch job{{"verify", "--json", "in.#.ppm", "--frames", "1-3", "-j", "2"}};
    job.capture_out = true;
    const pid_t pid = spawn(job);
    const int fifo = open_fifo_writer(path("in.0002.ppm"));
    ASSERT_GE(fifo, 0);
    EXPECT_TRUE(write_all(fifo, frame, 0, frame.size() / 2));
    pid_t worker = 0;
    EXPECT_TRUE(wait_until([&] {
        for (pid_t w : children_of(pid))
            for (const auto &file : open_files(w))
                if (file.second == path("in.0002.ppm")) return (worker = w) != 0;
        return false;
    })) << "frame 2 is not being read";
    if (worker > 0) kill(worker, SIGKILL);
    close(fifo);
    const Result res = wait_for(pid);
    EXPECT_EQ(res.status, 1) << res.err;
    const size_t at = res.out.find("{\"file\": \"in.0002.ppm\", \"ok\": false");
    ASSERT_NE(at, std::string::npos) << res.out;
    const std::string element = res.out.substr(at, res.out.find('}', at) - at);
    EXPECT_NE(element.find("\"error\": \"" +
                           kxtest::kximg_reason("in.0002.ppm", KX_MESSAGE(cli_worker_signal, "in.0002.ppm",
                                                                          SIGKILL, strsignal(SIGKILL))) +
                           "\""),
              std::string::npos)
        << element;
    for (const char *sound : {"in.0001.ppm", "in.0003.ppm"})
        EXPECT_NE(res.out.find(std::string("{\"file\": \"") + sound + "\", \"ok\": true"), std::string::npos)
            << res.out;
    EXPECT_NE(res.err.find(killed_line("in.0002.ppm")), std::string::npos) << res.err;
}

// ---- many frames, many workers

// 200 small frames under 8 workers, 3 missing and 4 damaged: exactly those
// are reported, once each, in frame order; every other frame is byte for
// byte what one process makes of it; no worker outlives the run (this test
// is their reaper if one does) and no temporary is left.
TEST_F(KximgOutputTest, TwoHundredFramesUnderEightWorkersWithSomeBad) {
    const std::vector<int> missing = {17, 101, 188}, damaged = {5, 64, 150, 200};
    std::vector<int> bad = missing;
    bad.insert(bad.end(), damaged.begin(), damaged.end());
    std::sort(bad.begin(), bad.end());
    char name[32];
    for (int f = 1; f <= 200; ++f) {
        snprintf(name, sizeof name, "in.%04d.ppm", f);
        // frame 5 is large, so that it fails after frames that come later
        std::string ppm = f == 5 ? noise_ppm(2000, 1500, 5) : noise_ppm(16 + f % 7, 8 + f % 5, uint32_t(f));
        if (f == 5) ppm.resize(ppm.size() - 10);  // cut short at the end
        if (f == 64) ppm = "not a picture";
        if (f == 150) ppm[1] = '9';                // no such magic
        if (f == 200) ppm = "P6\n70000 2\n255\n";  // wider than a picture may be
        if (!std::binary_search(missing.begin(), missing.end(), f)) write_file(path(name), ppm);
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto start = std::chrono::steady_clock::now();
    Result res = run({{"convert", "in.#.ppm", "out.#.pic", "--frames", "1-200", "-j", "8"}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // an orphaned worker would now be our child
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(res.status, 1) << res.err;

    EXPECT_EQ(frames_named(res.err), bad) << res.err;
    EXPECT_NE(res.err.find(kxtest::kximg_line(
                  KX_ERROR, "",
                  KX_MESSAGE(cli_frames_failed, "convert", 7, 200,
                             "in.0005.ppm, in.0017.ppm, in.0064.ppm, in.0101.ppm, in.0150.ppm, in.0188.ppm, "
                             "in.0200.ppm"))),
              std::string::npos)
        << res.err;

    ASSERT_EQ(run({{"convert", "in.#.ppm", "ref.#.pic", "--frames", "1-200"}}).status, 1);
    for (int f = 1; f <= 200; ++f) {
        snprintf(name, sizeof name, "out.%04d.pic", f);
        const bool is_bad = std::binary_search(bad.begin(), bad.end(), f);
        EXPECT_EQ(exists(path(name)), !is_bad) << name;
        if (is_bad) continue;
        std::string ref = name;
        ref.replace(0, 3, "ref");
        EXPECT_TRUE(read_file(path(name)) == read_file(path(ref))) << name;
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    RecordProperty("seconds", std::to_string(seconds));
}

// Frame 1 comes through a FIFO that the test fills only when the 119 others
// are done: what the workers say waits for frame 1, but only the frames that
// said something hold a descriptor meanwhile, so a limit of 40 open files
// keeps every line in order.
TEST_F(KximgOutputTest, ASlowFirstFrameKeepsLaterLinesInOrderWithFewDescriptors) {
    ASSERT_EQ(mkfifo(path("in.0001.ppm").c_str(), 0644), 0);
    const std::vector<int> bad = {1, 60, 110};
    char name[32];
    for (int f = 2; f <= 120; ++f) {
        snprintf(name, sizeof name, "in.%04d.ppm", f);
        write_file(path(name),
                   std::binary_search(bad.begin(), bad.end(), f) ? "damaged" : noise_ppm(6, 4, 1));
    }
    Launch r{{"convert", "in.#.ppm", "out.#.pic", "--frames", "1-120", "-j", "4"}};
    r.nofile = 40;
    pid_t pid = spawn(r);
    EXPECT_TRUE(wait_until([&] { return exists(path("out.0120.pic")); })) << "frames 2 to 120 did not finish";
    int fd = open_fifo_writer(path("in.0001.ppm"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, "damaged", 0, 7));
    close(fd);
    Result res = wait_for(pid);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(frames_named(res.err), bad) << res.err;
}

// At a limit of one process the tool cannot start a single worker: it
// says so once, as a warning, converts every frame itself and succeeds.
TEST_F(KximgOutputTest, NoWorkerProcessIsOneWarningAndTheWorkStillSucceeds) {
    if (geteuid() == 0) {
        // the tool runs as nobody: nobody must reach the tool, and write in
        // the test's directory
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        for (const auto &[what, mode] : {std::pair{kTool, X_OK}, std::pair{dir_, W_OK | X_OK}})
            if (!nobody_may(what, mode))
                GTEST_SKIP() << "nobody (uid " << kNobody
                             << "), as whom root runs the tool here, cannot reach " << what
                             << ": a directory above it is closed to other users";
    }
    for (int f = 1; f <= 6; ++f) write_file(path("in.000" + std::to_string(f) + ".ppm"), noise_ppm(9, f, 5));
    // the leak checker needs a process of its own at exit, which the limit forbids
    Launch r{{"convert", "in.#.ppm", "out.#.pic", "--frames", "1-6", "-j", "4"},
             {"ASAN_OPTIONS=detect_leaks=0"}};
    r.nproc = 1;
    Result res = run(r);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, kxtest::kximg_line(KX_WARNING, "", KX_MESSAGE(cli_worker_start, strerror(EAGAIN))));
    for (int f = 1; f <= 6; ++f) EXPECT_TRUE(exists(path("out.000" + std::to_string(f) + ".pic"))) << f;
}

// ---- messages about outputs

// A write that fails names the target the user gave, never the temporary
// the tool made for it. A file-size limit fails the write, as a full disk
// does, rather than end the tool by SIGXFSZ with its temporary left behind.
TEST_F(KximgOutputTest, MessagesNameTheTargetNotTheTemporary) {
    write_file(path("big.ppm"), noise_ppm(200, 150, 9));
    for (bool named : {false, true})
        for (const char *out : {"t.pic", "t.png", "t.pam"}) {
            SCOPED_TRACE(std::string(out) + (named ? ", named" : ""));
            Launch r{{"convert", "big.ppm", out}, named ? kNamed : std::vector<std::string>{}};
            r.fsize = 20000;
            Result res = run(r);
            EXPECT_EQ(res.status, 1);
            // one line, under the output's name: a .pic output's failure is the
            // plug-in's scanline report, which names no file, and giving the
            // file up adds no second report
            EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
            EXPECT_EQ(res.err.rfind("kximg: " + std::string(out) + ": error: ", 0), 0u) << res.err;
            if (std::string(out) == "t.pic") {
                EXPECT_NE(res.err.find(kxtest::leading_words(err_tav_STR_bad_write_scan)), std::string::npos)
                    << res.err;
            }
            EXPECT_EQ(res.err.find(".kximg-"), std::string::npos) << res.err;
            EXPECT_EQ(res.err.find("/proc/"), std::string::npos) << res.err;
            EXPECT_FALSE(exists(path(out)));
        }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
