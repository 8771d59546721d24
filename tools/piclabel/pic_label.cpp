// Reads the header of a Pixar picture with pread, so that a stream the codec
// holds on the same file (standard input) keeps its position.
#include "pic_label.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "pxr_header.h"

namespace kxpic {

namespace {

float gamma_of(const pxr::LabelGamma &g) {
    return g.recorded() ? g.number : 0;
}

}  // namespace

bool read_header(int fd, PicHeader &header) {
    using namespace pxr;
    header = PicHeader();
    // the fields the reader open reads, which every picture it opens holds
    uint8_t head[kReadHeaderEnd];
    bool ended;
    if (pread_full(fd, head, sizeof head, 0, sizeof head, ended) != sizeof head) return false;
    if (u32le_at(head + kOffMagic) != kMagic) return false;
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
    int fd = -1;
    if (!pxr::open_reader_path(
            obj, [&fd](const char *path) { return (fd = open(path, O_RDONLY | O_CLOEXEC)) >= 0; }))
        return false;
    const bool ok = read_header(fd, header);
    close(fd);
    return ok;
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
