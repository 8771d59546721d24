// The label's gamma and reading by pread, shared by the codec's reader and
// the header reader beside it (tools/piclabel).
#include "pxr_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace pxr {

bool LabelGamma::recorded() const {
    // The float scan also accepts text such as "inf" or "nan", hence the finite test on top of the
    // sign test.
    return scanned && std::isfinite(number) && number > 0;
}

LabelGamma label_gamma(const char *text, size_t len) {
    char copy[kLabelLen + 1];
    // The label may fill its field without a terminator, so the length is bounded and the copy
    // ended for sscanf.
    const size_t n = strnlen(text, len < size_t(kLabelLen) ? len : size_t(kLabelLen));
    memcpy(copy, text, n);
    copy[n] = '\0';
    LabelGamma g;
    float number;
    if (sscanf(copy, TAV_LITERAL_HARD_PXR_LABEL_GAMMA, &number) == 1) {
        g.scanned = true;
        g.number = number;
    }
    return g;
}

// Asks for up to n bytes but returns once want have arrived: with n 4096 and want 100, a first
// read of 60 leads to another for 4036. A result below want means end of file if ended is set,
// else an error in errno.
size_t pread_full(int fd, void *dst, size_t n, int64_t off, size_t want, bool &ended) {
    auto *out = static_cast<uint8_t *>(dst);
    size_t got = 0;
    ended = false;
    while (got < want) {
        const ssize_t r = pread(fd, out + got, n - got, off_t(off + int64_t(got)));
        if (r > 0) {
            got += size_t(r);
        } else if (r == 0) {
            ended = true;
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return got;
}

int open_seekable(const char *path, bool &refused) {
    refused = false;
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int err = fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && !S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) < 0) {
        refused = true;
        err = ESPIPE;
    }
    // reads of a file that can seek wait for their bytes as usual
    const int flags = err == 0 ? fcntl(fd, F_GETFL) : 0;
    if (err == 0 && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) err = errno;
    if (err == 0) return fd;
    close(fd);
    // close can change errno, so the saved cause is put back after it.
    errno = err;
    return -1;
}

}  // namespace pxr
