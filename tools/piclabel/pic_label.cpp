// Reads the label field of a Pixar picture with pread, so that a stream the
// codec holds on the same file (standard input) keeps its position.
#include "pic_label.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GENSRC/tav_literals.h"

namespace kxpic {

namespace {

// The header up to the end of the label: magic (4), version (2), label (246).
constexpr size_t kLabelAt = 6;
constexpr size_t kLabelLen = 246;
constexpr unsigned char kMagic[4] = {0x80, 0xE8, 0x00, 0x00};

bool read_whole(int fd, unsigned char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, buf + got, n - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool label_of_path(const char *path, std::string &label) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_label(fd, label);
    close(fd);
    return ok;
}

}  // namespace

bool read_label(int fd, std::string &label) {
    label.clear();
    unsigned char head[kLabelAt + kLabelLen];
    if (!read_whole(fd, head, sizeof head) || memcmp(head, kMagic, sizeof kMagic) != 0) return false;
    const char *text = reinterpret_cast<const char *>(head + kLabelAt);
    label.assign(text, strnlen(text, kLabelLen));
    return true;
}

bool read_label(const image_object *obj, std::string &label) {
    label.clear();
    if (!obj || !obj->name) return false;
    if (strcmp(obj->name, TAV_LITERAL_HARD_DEV_STDIN) == 0) return read_label(STDIN_FILENO, label);
    if (obj->name_is_path) return label_of_path(obj->name, label);
    // the paths the reader tries, in its order: the name (a frame's built
    // from its pattern), then the same under $KX_IMG_DIR
    if (label_of_path(tav__build_handle(nullptr, obj->name, obj->handle_extra), label)) return true;
    return label_of_path(
        tav__build_handle(getenv(TAV_LITERAL_HARD_ENV_IMG_DIR), obj->name, obj->handle_extra), label);
}

float recorded_gamma(const std::string &label) {
    float g = 0;
    if (sscanf(label.c_str(), TAV_LITERAL_HARD_PXR_LABEL_GAMMA, &g) != 1 || !std::isfinite(g) || g <= 0)
        return 0;
    return g;
}

}  // namespace kxpic
