// Reads the header of a Pixar picture with pread, so that a stream the codec
// holds on the same file (standard input) keeps its position.
#include "pic_label.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pxr_header.h"

namespace kxpic {

namespace {

float gamma_of(const pxr::LabelGamma &g) {
    return g.recorded() ? g.number : 0;
}

// The descriptor of path when it is a regular file, else -1: a FIFO named
// like a picture is opened without waiting for a writer, and let go.
int open_regular(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) return fd;
    close(fd);
    errno = EINVAL;
    return -1;
}

bool read_header_of_fd(int fd, PicHeader &header) {
    const bool ok = read_header(fd, header);
    close(fd);
    return ok;
}

}  // namespace

bool read_header(int fd, PicHeader &header) {
    using namespace pxr;
    header = PicHeader();
    // the fields the reader open reads, which every picture it opens holds
    uint8_t head[kReadHeaderEnd];
    bool ended;
    const size_t got = pread_full(fd, head, sizeof head, 0, sizeof head, ended);
    header.magic = got >= 4 && u32le_at(head + kOffMagic) == kMagic;
    if (got != sizeof head || !header.magic) return false;
    const uint8_t *label = head + kOffLabel;
    header.label.assign(reinterpret_cast<const char *>(label), label_length(label));
    const LabelGamma gamma = label_gamma(header.label.data(), header.label.size());
    header.has_gamma = gamma.recorded();
    header.gamma = gamma_of(gamma);
    header.storage = s16le_at(head + kOffPicStorage);
    header.raw = storage_is_raw(header.storage);
    header.twelve_bit = storage_is_12bit(header.storage);
    return true;
}

bool read_header(const image_object *obj, PicHeader &header) {
    header = PicHeader();
    if (!obj || !obj->name) return false;
    if (pxr::reads_standard_input(obj)) return read_header(STDIN_FILENO, header);
    // the file the reader open found, never waited on: a FIFO is refused
    int fd = -1;
    if (!pxr::open_reader_path(obj, [&fd](const char *path) { return (fd = open_regular(path)) >= 0; }))
        return false;
    return read_header_of_fd(fd, header);
}

bool read_header(const char *name, kx_int32 handle_extra, PicHeader &header) {
    header = PicHeader();
    if (!name) return false;
    // the object that KX_open_read makes for a read: paths built by the host
    image_object obj{};
    obj.name = name;
    obj.name_is_path = 0;
    obj.handle_extra = handle_extra;
    return read_header(&obj, header);
}

bool read_header_at(const char *path, PicHeader &header) {
    header = PicHeader();
    const int fd = path ? open_regular(path) : -1;
    return fd >= 0 && read_header_of_fd(fd, header);
}

bool read_label(const image_object *obj, std::string &label) {
    PicHeader header;
    const bool ok = read_header(obj, header);
    label = header.label;
    return ok;
}

float recorded_gamma(const std::string &label) {
    return gamma_of(pxr::label_gamma(label.data(), label.size()));
}

}  // namespace kxpic
