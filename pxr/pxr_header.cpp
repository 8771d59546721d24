// The label's gamma and reading by pread, shared by the codec's reader and
// the header reader beside it (tools/piclabel).
#include "pxr_header.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace pxr {

bool LabelGamma::recorded() const {
    return scanned && std::isfinite(number) && number > 0;
}

LabelGamma label_gamma(const char *text, size_t len) {
    char copy[kLabelLen + 1];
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

}  // namespace pxr
