// Fuzz target of the reader: the input becomes a file, which is opened
// through TAV_pxr_r_open as the host opens it and read scanline by scanline
// in a scrambled order, then closed. Built with libFuzzer (KX_FUZZ) and,
// with replay_main.cpp, as a plain program that replays the corpus.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kx_error.h"
#include "kx_tav.h"
#include "kx_test_hooks.h"
#include "pxr.h"

namespace {

constexpr size_t kMaxScanlines = 4096 + 2;

// A file in memory with a path that fopen accepts.
struct MemFile {
    int fd = -1;
    std::string path;
    MemFile(const uint8_t *data, size_t size) {
        fd = memfd_create("pxr_fuzz", 0);
        if (fd < 0) return;
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ERR_set_quiet(1), true);
    (void)quiet;
    MemFile file(data, size);
    if (file.fd < 0) return 0;

    // the object as the host makes it for a read
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    if (!obj) return 0;
    obj->key = "pxr";
    obj->name = file.path.c_str();
    obj->name_is_path = 1;
    obj->obj_mode = 'r';
    obj->handle_extra = -1;
    if (!TAV_pxr_r_open(obj)) {
        tav__free_obj(obj);
        return 0;
    }
    pxr_state *st = *obj->data;
    const tav_window w = obj->info->image_window;
    std::vector<int> order;
    for (long y = long(w.y_min) - 1; y <= long(w.y_max) + 1; ++y) order.push_back(int(y));
    // scrambled, but the same for the same input
    uint64_t s = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) s = (s ^ data[i]) * 1099511628211ull;
    for (size_t i = order.size(); i > 1; --i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(order[i - 1], order[size_t(s >> 33) % i]);
    }
    // every scanline of a picture up to 4096 high; of a taller one (where
    // most inputs only claim the height) a scrambled 4096, so that such
    // inputs do not slow the search down by tens of thousands of reports
    if (order.size() > kMaxScanlines) order.resize(kMaxScanlines);
    kx_byte **rows = nullptr;
    for (int y : order) {
        if (pxr_scan_read(st, y, &rows) != 0) continue;
        // touch every sample the host would take
        unsigned sum = 0;
        for (int c = 0; c < st->pixel_size; ++c)
            for (int x = 0; x < st->width; ++x) sum += rows[c][x];
        if (sum == 0xFFFFFFFFu) abort();  // keeps the reads
    }
    pxr_close(obj);
    return 0;
}
