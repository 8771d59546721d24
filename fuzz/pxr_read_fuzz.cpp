// Fuzz target of the reader: the input becomes a file (a long one, see
// pxr_long_file.h, when it asks for it), which is opened through
// TAV_pxr_r_open as the host opens it (asking for 12-bit samples when
// header byte 254, a spare byte the reader ignores, is set), read scanline
// by scanline in a scrambled order, and closed. Besides the sanitizers it checks the reader's
// promises: every failure leaves a catalogued error report, a scanline that
// was read is whole, and the close gives back every block. Built with
// libFuzzer (KX_FUZZ) and, with replay_main.cpp, as a plain program that
// replays the corpus and the crashers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "kx_tav.h"
#include "kx_test_hooks.h"
#include "mem_file.h"
#include "pxr.h"
#include "pxr_long_file.h"

namespace {

// Requests per input. The first one builds the index over the whole tile
// data whatever the picture claims, so a bound here keeps a 1 KB input that
// claims 32767 scanlines cheap without hiding any part of the file: which
// scanlines are asked for follows the input's bytes. A few wide ones cost as
// much as many narrow ones.
constexpr size_t kMaxRequests = 48;
constexpr size_t kSampleBudget = size_t(1) << 19;
// A spare byte of hdr_spare: set, the open asks for 12-bit samples, as
// kximg and the OpenImageIO plug-in ask for a 12-bit file. Clear or set, 8-
// and 12-bit files alike are searched, and what each kind of open refuses.
constexpr size_t kTwelveBitFlag = 254;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "pxr_read_fuzz: %s\n", what);
    abort();
}

// The latest report must be a new error of the reader's catalogue set.
void expect_error_since(int count_before) {
    const kx_report *r = ERR_last_report(0);
    if (ERR_report_count() <= count_before || !r) fail("a failure without a report");
    if (r->severity != KX_ERROR || r->set != TAV_SET_MESSAGES || !r->text[0])
        fail("a failure whose report is no catalogued error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ERR_set_quiet(1), true);
    (void)quiet;
    // one file and one buffer for every input: a long file's pages are
    // then not faulted in afresh each time
    static MemFile file;
    static std::vector<uint8_t> long_file;
    const bool long_input = pxr_long_file(data, size, long_file);
    if (!file.assign(long_input ? long_file.data() : data, long_input ? long_file.size() : size)) return 0;
    ERR_clear_reports();
    const long live = ERR_live_blocks();

    // the object as the host makes it for a read
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    if (!obj) return 0;
    obj->key = "pxr";
    obj->name = file.path.c_str();
    obj->name_is_path = 1;
    obj->obj_mode = 'r';
    obj->handle_extra = -1;
    obj->obj_read_bits = size > kTwelveBitFlag && data[kTwelveBitFlag] ? 12 : 0;
    if (!TAV_pxr_r_open(obj)) {
        expect_error_since(0);
        tav__free_obj(obj);
        if (ERR_live_blocks() != live) fail("a failed open did not give back its blocks");
        return 0;
    }
    pxr_state *st = *obj->data;
    const tav_window w = obj->info->image_window;
    if (st->width != w.x_max - w.x_min + 1 || st->width < 1 || st->pixel_size < 3 || st->pixel_size > 4)
        fail("an opened file describes an impossible picture");

    // scrambled, but the same for the same input; one past each end first
    std::vector<int> order;
    order.push_back(int(w.y_min) - 1);
    order.push_back(int(w.y_max) + 1);
    uint64_t s = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) s = (s ^ data[i]) * 1099511628211ull;
    const size_t height = size_t(int64_t(w.y_max) - w.y_min + 1);
    const size_t line = size_t(st->width) * size_t(st->pixel_size) * size_t(st->sample_bytes);
    size_t requests = kSampleBudget / line;
    if (requests > kMaxRequests) requests = kMaxRequests;
    if (requests < 4) requests = 4;
    if (height <= requests) {
        // every scanline, in a shuffled order
        for (size_t k = 0; k < height; ++k) order.push_back(w.y_min + int(k));
        for (size_t i = order.size(); i > 3; --i) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            std::swap(order[i - 1], order[2 + size_t(s >> 33) % (i - 2)]);
        }
    } else {
        // the first and last, and the rest anywhere
        order.push_back(w.y_min);
        order.push_back(w.y_max);
        for (size_t i = 2; i < requests; ++i) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            order.push_back(w.y_min + int((s >> 33) % height));
        }
    }

    kx_byte **rows = nullptr;
    for (int y : order) {
        const int before = ERR_report_count();
        if (pxr_scan_read(st, y, &rows) != 0) {
            expect_error_since(before);
            continue;
        }
        if (y < w.y_min || y > w.y_max) fail("a scanline outside the window was delivered");
        // touch every byte of every sample the host would take
        unsigned sum = 0;
        const int row_bytes = st->width * st->sample_bytes;
        for (int c = 0; c < st->pixel_size; ++c)
            for (int x = 0; x < row_bytes; ++x) sum += rows[c][x];
        if (sum == 0xFFFFFFFFu) abort();  // keeps the reads
    }
    if (pxr_close(obj) != 1) fail("the reader's close failed");
    if (ERR_live_blocks() != live) fail("a host block was not released");
    return 0;
}
