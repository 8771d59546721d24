// Outputs that never damage what they replace. A file is written as an
// unnamed file in the target's directory where the filesystem has them, so
// that a kill at any moment leaves nothing behind, else under a hidden
// temporary name there; it takes the target's name only when complete. A
// file that replaces another is on disk before the rename, so that a crash
// leaves the old file or the new one.
#include "safe_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

#include "GENSRC/tav_literals.h"
#include "report.h"
#include "sequence.h"
#include "workers.h"

namespace kximg {

namespace {

constexpr size_t kStreamBuffer = 64 * 1024;
constexpr const char *kTempPrefix = ".kximg-";

// The temporaries of this process that have a name, for the interrupt
// handler. A conversion has one at a time; a few slots spare cover nested uses.
constexpr int kSlots = 8;
char g_temp_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_temp_used[kSlots];
unsigned g_counter = 0;

bool g_sync_all = false;
bool g_stdout_failed = false;   // an output to standard output was dropped
std::set<std::string> g_swept;  // directories cleared of dead runs' temporaries

// Hidden names and the targets they stand for, for reports: the latest few.
struct Alias {
    std::string hidden, target;
};
std::vector<Alias> g_aliases;
constexpr size_t kAliases = 8;

int claim_slot(const std::string &path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_temp_used[i]) continue;
        memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
        g_temp_used[i] = 1;
        return i;
    }
    return -1;
}

void release_slot(int &slot) {
    if (slot >= 0) g_temp_used[slot] = 0;
    slot = -1;
}

void on_interrupt(int sig) {
    terminate_workers();
    for (int i = 0; i < kSlots; ++i)
        if (g_temp_used[i]) unlink(g_temp_paths[i]);
    // SA_RESETHAND restored the default: end the way the signal asked
    raise(sig);
}

void report_write_error(const std::string &name, int err) {
    KX_REPORT(KX_ERROR, img_write_error, name.c_str(), strerror(err));
}

bool env_set(const char *name) {
    const char *v = getenv(name);
    return v && *v && strcmp(v, "0") != 0;
}

// KXIMG_TRACE_OUTPUTS names a file that gets a line for every flush and
// every placement, so that tests see what reached the disk without tracing
// system calls. Each line is one append, whole even from several workers.
void trace(const char *what, const std::string &path) {
    const char *file = getenv("KXIMG_TRACE_OUTPUTS");
    if (!file || !*file) return;
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = std::string(what) + " " + path + "\n";
    (void)!write(fd, line.data(), line.size());
    ::close(fd);
}

// The process numbers in temporary names mean something only where they
// were given: this host (by name, as a shared directory sees several) and
// this PID namespace (a container). Temporaries of another space are never
// touched.
const std::string &pid_space() {
    static const std::string space = [] {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        std::string key = host;
        struct stat ns {};
        // appended, not ":" + text (GCC 12's -Wrestrict inside libstdc++ at -O3)
        if (stat("/proc/self/ns/pid", &ns) == 0) key.append(1, ':').append(std::to_string(ns.st_ino));
        uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : key) h = (h ^ c) * 16777619u;
        char hex[9];
        snprintf(hex, sizeof hex, "%08x", h);
        return std::string(hex);
    }();
    return space;
}

// A name for a temporary of this process: .kximg-PID.SPACE-N-BASE.
std::string hidden_name(const std::string &abs_dir, const std::string &base) {
    return abs_dir + kTempPrefix + std::to_string(getpid()) + "." + pid_space() + "-" +
           std::to_string(g_counter++) + "-" + base;
}

// The owner's process number when name is a temporary of a process of
// this PID space, else 0.
pid_t owner_of(const char *name) {
    if (strncmp(name, kTempPrefix, strlen(kTempPrefix)) != 0) return 0;
    const char *p = name + strlen(kTempPrefix);
    if (*p < '0' || *p > '9') return 0;  // strtol would take a sign or blanks
    char *end = nullptr;
    errno = 0;
    long pid = strtol(p, &end, 10);
    if (errno || end == p || *end != '.' || pid <= 0 || pid > INT_MAX) return 0;
    const std::string &space = pid_space();
    if (strncmp(end + 1, space.c_str(), space.size()) != 0 || end[1 + space.size()] != '-') return 0;
    p = end + 1 + space.size() + 1;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == end + 1 + space.size() + 1 || *p != '-') return 0;
    return pid_t(pid);
}

// A process that no longer exists, or that has ended and waits only to be
// reaped (its parent was killed with it): it writes nothing any more.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char *paren = strrchr(buf, ')');
    return paren && (paren[1] == ' ') && (paren[2] == 'Z' || paren[2] == 'X');
}

void sweep(const std::string &abs_dir) {
    DIR *d = opendir(abs_dir.c_str());
    if (!d) return;
    const uid_t me = geteuid();
    while (dirent *e = readdir(d)) {
        pid_t pid = owner_of(e->d_name);
        // a live process (ours included, or one we may not signal) keeps its file
        if (pid == 0 || pid == getpid() || !process_gone(pid)) continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

void sweep_once(const std::string &abs_dir) {
    if (g_swept.insert(abs_dir).second) sweep(abs_dir);
}

// The directory of a target, absolute and ending in '/', and the name in it.
bool split_target(const std::string &path, std::string &abs_dir, std::string &base, bool report = true) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
    char *real = realpath(dir.c_str(), nullptr);
    if (!real) {
        if (report) KX_REPORT(KX_ERROR, cli_temp_create, path.c_str(), dir.c_str(), strerror(errno));
        return false;
    }
    abs_dir = real;
    free(real);
    if (abs_dir.back() != '/') abs_dir += '/';
    return true;
}

void add_alias(const std::string &hidden, const std::string &target) {
    std::erase_if(g_aliases, [&](const Alias &a) { return a.hidden == hidden; });
    if (g_aliases.size() >= kAliases) g_aliases.erase(g_aliases.begin());
    g_aliases.push_back({hidden, target});
}

bool sync_directory(const std::string &abs_dir) {
    int fd = ::open(abs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    ::close(fd);
    if (ok) trace("sync-dir", abs_dir);
    return ok;
}

}  // namespace

void trace_output(const char *what, const std::string &path) {
    trace(what, path);
}

void install_cleanup_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // past a file-size limit a write fails with EFBIG, reported like a full
    // disk, instead of the signal ending the tool with its temporary left
    signal(SIGXFSZ, SIG_IGN);
}

void set_sync_outputs(bool all) {
    g_sync_all = all;
}

void buffer_stdout() {
    // stdio sizes the buffer by the descriptor's block size, 4 KiB for a pipe
    // and for most files, so a picture on standard output (the plug-in's
    // included, which writes "/dev/stdout" through this stream) went out in
    // 4 KiB writes; a terminal keeps its line buffering
    static char buf[kStreamBuffer];
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, buf, _IOFBF, sizeof buf);
}

void remove_stale_temporaries(const std::string &target) {
    std::string abs_dir, base;
    // a directory that cannot be found is the output's to report
    if (split_target(target, abs_dir, base, false)) sweep_once(abs_dir);
}

void sweep_temporaries_again() {
    for (const std::string &dir : g_swept) sweep(dir);
}

bool stdout_output_failed() {
    return g_stdout_failed;
}

std::string with_target_names(const char *text) {
    std::string s = text ? text : "";
    for (auto a = g_aliases.rbegin(); a != g_aliases.rend(); ++a) {
        for (size_t at = s.find(a->hidden); at != std::string::npos; at = s.find(a->hidden, at)) {
            const size_t after = at + a->hidden.size();
            // "/proc/self/fd/5" is no part of "/proc/self/fd/51"
            if (after < s.size() && isalnum(static_cast<unsigned char>(s[after]))) {
                at = after;
                continue;
            }
            s.replace(at, a->hidden.size(), a->target);
            at += a->target.size();
        }
    }
    return s;
}

SafeOutput::~SafeOutput() {
    discard();
}

bool SafeOutput::open(const std::string &name, int frame) {
    discard();
    direct_ = unnamed_ = false;
    if (name == "-") {
        stdout_ = true;
        committed_ = false;
        target_ = temp_ = TAV_LITERAL_HARD_DEV_STDOUT;
        return true;
    }
    stdout_ = false;
    target_ = frame >= 0 ? frame_name(name, frame) : name;
    // the target as named, for reports; target_ becomes the file a link names
    const std::string target_name = target_;
    std::string base;
    // absolute, so that a plug-in that puts its own directory in front of
    // bare names (KX_IMG_DIR) still writes beside the target
    if (!split_target(target_, abs_dir_, base)) return false;
    // a symbolic link stays a link: the file it names is the one replaced,
    // from a temporary beside that file. One that names no file (dangling,
    // or a loop) is refused: written through, it would let whoever made the
    // link choose where a new file goes; replaced, the link would be lost.
    struct stat link {
    }, named{};
    const bool is_link = lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (is_link && stat(target_.c_str(), &named) != 0) {
        KX_REPORT(KX_ERROR, cli_dangling_link, target_name.c_str(), strerror(errno));
        return false;
    }
    if (is_link && S_ISREG(named.st_mode)) {
        if (char *resolved = realpath(target_.c_str(), nullptr)) {
            target_ = resolved;
            free(resolved);
            abs_dir_ = target_.substr(0, target_.rfind('/') + 1);
        }
    }
    struct stat old {};
    const bool exists = stat(target_.c_str(), &old) == 0;
    // a FIFO, a device (/dev/null, /dev/stdout) or a directory is written in
    // place: a rename would put a regular file where it stood
    direct_ = exists && !S_ISREG(old.st_mode);
    if (direct_) {
        temp_ = abs_dir_ + base;
        return true;
    }
    replaces_ = exists;
    base_ = base;
    if (!env_set("KXIMG_NAMED_TEMPORARIES")) {
        int fd = ::open(abs_dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // a plug-in opens files by name: it gets the file's name under /proc
            temp_ = "/proc/self/fd/" + std::to_string(fd);
            if (access(temp_.c_str(), W_OK) == 0) {
                if (replaces_) (void)fchmod(fd, old.st_mode & 07777);
                fd_ = fd;
                unnamed_ = live_ = true;
                add_alias(temp_, target_name);
                return true;
            }
            ::close(fd);
        }
        // no unnamed files on this filesystem (or no /proc): a named temporary
    }
    // where temporaries have names, killed runs leave them: the directory is
    // read for those once, and not for every file where they are rare
    sweep_once(abs_dir_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = hidden_name(abs_dir_, base);
        int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            KX_REPORT(KX_ERROR, cli_temp_create, target_name.c_str(), abs_dir_.c_str(), strerror(errno));
            return false;
        }
        // a replaced file keeps its permissions
        if (replaces_) (void)fchmod(fd, old.st_mode & 07777);
        ::close(fd);
        live_ = true;
        slot_ = claim_slot(temp_);
        add_alias(temp_, target_name);
        return true;
    }
    KX_REPORT(KX_ERROR, cli_temp_create, target_name.c_str(), abs_dir_.c_str(), strerror(EEXIST));
    return false;
}

FILE *SafeOutput::stream() {
    if (file_) return file_;
    if (stdout_) {
        file_ = stdout;
        return file_;
    }
    if (!live_ && !direct_) return nullptr;
    if (unnamed_) {
        int fd = dup(fd_);
        file_ = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (!file_ && fd >= 0) ::close(fd);
    } else {
        file_ = fopen(temp_.c_str(), "wb");
    }
    if (!file_) {
        report_write_error(target_, errno);
        return nullptr;
    }
    buf_ = std::make_unique<char[]>(kStreamBuffer);
    setvbuf(file_, buf_.get(), _IOFBF, kStreamBuffer);
    return file_;
}

bool SafeOutput::close_stream() {
    if (!file_) return true;
    FILE *f = file_;
    file_ = nullptr;
    bool ok = fflush(f) == 0 && !ferror(f);
    int err = errno;
    if (f != stdout) {
        if (fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
    }
    if (!ok) report_write_error(target_, err ? err : EIO);
    return ok;
}

bool SafeOutput::sync_file() {
    int fd = unnamed_ ? fd_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    int err = errno;
    if (fd >= 0 && !unnamed_) ::close(fd);
    if (!ok) {
        report_write_error(target_, err);
        return false;
    }
    trace("sync", target_);
    return true;
}

bool SafeOutput::commit() {
    if (!close_stream()) {
        discard();
        return false;
    }
    if (stdout_) committed_ = true;
    if (stdout_ || direct_) return true;
    if (!live_) return false;
    // a new file is linked without a flush, as other tools leave theirs; one
    // that replaces a file reaches the disk first, so that a crash cannot
    // leave an empty file where a good one stood
    bool flush = replaces_ || g_sync_all;
    if (flush && !sync_file()) {
        discard();
        return false;
    }
    if (unnamed_ && !replaces_) {
        // no name until now: a kill at any moment leaves nothing
        if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            trace("link", target_);
            return finish_commit(flush);
        }
        if (errno != EEXIST) {
            KX_REPORT(KX_ERROR, cli_rename, target_.c_str(), strerror(errno));
            discard();
            return false;
        }
        // something took the name meanwhile: replaced like any existing file
        replaces_ = true;
        if (!flush && !sync_file()) {
            discard();
            return false;
        }
        flush = true;
    }
    std::string named = temp_;
    if (unnamed_) {
        // linkat cannot replace: a hidden name first, then the rename over
        // the target, which is what keeps the replacement atomic
        int attempt = 0;
        for (; attempt < 100; ++attempt) {
            named = hidden_name(abs_dir_, base_);
            if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != EEXIST) attempt = 100;
        }
        if (attempt == 100) {
            KX_REPORT(KX_ERROR, cli_rename, target_.c_str(), strerror(errno));
            discard();
            return false;
        }
        slot_ = claim_slot(named);
    }
    if (rename(named.c_str(), target_.c_str()) != 0) {
        KX_REPORT(KX_ERROR, cli_rename, target_.c_str(), strerror(errno));
        if (unnamed_) unlink(named.c_str());
        discard();
        return false;
    }
    trace("rename", target_);
    return finish_commit(flush);
}

bool SafeOutput::finish_commit(bool flush) {
    live_ = false;
    release_slot(slot_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // the new name is durable with its directory; the file is in place
    // either way, so a failed flush of the directory is no failure
    if (flush) sync_directory(abs_dir_);
    return true;
}

void SafeOutput::discard() {
    if (stdout_ && !committed_) g_stdout_failed = true;
    stdout_ = false;
    if (file_) {
        if (file_ != stdout) fclose(file_);
        file_ = nullptr;
    }
    if (live_ && !unnamed_) unlink(temp_.c_str());  // a plug-in may have removed it already
    if (fd_ >= 0) ::close(fd_);                     // an unnamed file goes with its last descriptor
    fd_ = -1;
    live_ = false;
    release_slot(slot_);
}

}  // namespace kximg
