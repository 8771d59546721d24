// Outputs that never damage what they replace: every file is written under
// a temporary name in the target's directory (so that the rename is atomic)
// and takes the target's name only when it is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace kximg {

namespace {

constexpr size_t kStreamBuffer = 64 * 1024;

// The temporaries of this process, for the interrupt handler. A conversion
// has one at a time; a few slots spare cover nested uses.
constexpr int kSlots = 8;
char g_temp_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_temp_used[kSlots];
unsigned g_counter = 0;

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
    KXIMG_REPORT(kError, img_write_error, name.c_str(), strerror(err));
}

}  // namespace

void install_cleanup_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

SafeOutput::~SafeOutput() {
    discard();
}

bool SafeOutput::open(const std::string &name, int frame) {
    discard();
    direct_ = false;
    if (name == "-") {
        stdout_ = true;
        target_ = temp_ = temp_pattern_ = "/dev/stdout";
        return true;
    }
    stdout_ = false;
    target_ = frame >= 0 ? frame_name(name, frame) : name;
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // a symbolic link stays a link: the file it names is the one replaced,
    // from a temporary beside that file
    struct stat link {
    }, named{};
    if (lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(target_.c_str(), &named) == 0 &&
        S_ISREG(named.st_mode)) {
        if (char *resolved = realpath(target_.c_str(), nullptr)) {
            target_ = resolved;
            free(resolved);
            dir = target_.substr(0, std::max<size_t>(target_.rfind('/'), 1));
        }
    }
    // absolute, so that a plug-in that puts its own directory in front of
    // bare names (KX_IMG_DIR) still writes beside the target
    char *real = realpath(dir.c_str(), nullptr);
    if (!real) {
        KXIMG_REPORT(kError, cli_temp_create, dir.c_str(), strerror(errno));
        return false;
    }
    std::string abs_dir = real;
    free(real);
    if (abs_dir.back() != '/') abs_dir += '/';
    struct stat old {};
    const bool exists = stat(target_.c_str(), &old) == 0;
    // a FIFO, a device (/dev/null, /dev/stdout) or a directory is written in
    // place: a rename would put a regular file where it stood
    direct_ = exists && !S_ISREG(old.st_mode);
    if (direct_) {
        temp_pattern_ = abs_dir + base;
        temp_ = frame >= 0 ? frame_name(temp_pattern_, frame) : temp_pattern_;
        return true;
    }
    const bool replaces = exists;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_pattern_ =
            abs_dir + ".kximg-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++) + "-" + base;
        temp_ = frame >= 0 ? frame_name(temp_pattern_, frame) : temp_pattern_;
        int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            KXIMG_REPORT(kError, cli_temp_create, dir.c_str(), strerror(errno));
            return false;
        }
        // a replaced file keeps its permissions
        if (replaces) (void)fchmod(fd, old.st_mode & 07777);
        ::close(fd);
        live_ = true;
        slot_ = claim_slot(temp_);
        return true;
    }
    KXIMG_REPORT(kError, cli_temp_create, dir.c_str(), strerror(EEXIST));
    return false;
}

FILE *SafeOutput::stream() {
    if (file_) return file_;
    if (stdout_) {
        file_ = stdout;
        return file_;
    }
    if (!live_ && !direct_) return nullptr;
    file_ = fopen(temp_.c_str(), "wb");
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

bool SafeOutput::commit() {
    if (!close_stream()) {
        discard();
        return false;
    }
    if (stdout_ || direct_) return true;
    if (!live_) return false;
    // on disk before it replaces anything
    int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        report_write_error(target_, err);
        discard();
        return false;
    }
    ::close(fd);
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        KXIMG_REPORT(kError, cli_rename, temp_.c_str(), target_.c_str(), strerror(errno));
        discard();
        return false;
    }
    live_ = false;
    release_slot(slot_);
    return true;
}

void SafeOutput::discard() {
    if (file_) {
        if (file_ != stdout) fclose(file_);
        file_ = nullptr;
    }
    if (live_) unlink(temp_.c_str());  // a plug-in may have removed it already
    live_ = false;
    release_slot(slot_);
}

}  // namespace kximg
