// Throughput of the reader: the encoder benchmark's pictures (a
// photograph-like one, mostly dump packets, and a render-like one, mostly
// runs, at every size of the table, and the real photograph with its many
// short packets), written once with the test kit's file builder, then
// opened, indexed and decoded scanline by scanline, in storage order and (at
// 4096²) in a random order; the index build alone; a raw file; and memcpy of
// the same pixel bytes as the yardstick. Before a file is timed, it is
// decoded once and compared with its picture pixel for pixel. The files are
// read from the page cache, so what is measured is the decoder and the
// stream buffer, not a disk. MB/s are of pixel bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_images.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "pxr.h"
#include "pxr_fixture.h"

namespace {

using kxbench::add;
using kxbench::kChannels;
using kxbench::name;
using kxbench::Size;

// A picture interleaved as the file stores it.
struct Picture {
    int width = 0, height = 0;
    pxrfix::Bytes pixels;
    size_t bytes() const { return pixels.size(); }
};

Picture photograph(Size s) {
    Picture p{s.width, s.height, pxrfix::Bytes(size_t(s.width) * size_t(s.height) * kChannels)};
    kxbench::photograph(s.width, s.height, 255, [&](int x, int y, int c, unsigned v) {
        p.pixels[(size_t(y) * size_t(s.width) + size_t(x)) * kChannels + size_t(c)] = uint8_t(v);
    });
    return p;
}

Picture render(Size s) {
    Picture p{s.width, s.height, pxrfix::Bytes(size_t(s.width) * size_t(s.height) * kChannels)};
    kxbench::render(s.width, s.height, [&](int x, int y, int c, uint8_t v) {
        p.pixels[(size_t(y) * size_t(s.width) + size_t(x)) * kChannels + size_t(c)] = v;
    });
    return p;
}

Picture real() {
    const kxbench::Photo &ph = kxbench::the_photograph();
    return {ph.width, ph.height, ph.rgb};
}

// A file of a picture, written once per process and removed at exit; empty
// path when there is no picture or it cannot be written.
struct File {
    Picture picture;
    std::string path;
    std::string fault;  // set once checked, empty when the file decodes to the picture
    bool checked = false;
    File(const std::string &name, Picture p, bool raw) : picture(std::move(p)) {
        if (picture.width == 0) return;
        pxrfix::Header h;
        h.tile_width = picture.width;
        h.tile_height = picture.height;
        if (raw) h.pic_storage = 2;
        pxrfix::Builder b(h);
        if (raw)
            b.raw_lines(picture.pixels);
        else
            b.encode_lines(picture.pixels, picture.height);
        const std::string at = kxbench::scratch("pxr_decode_bench", name);
        if (b.write(at)) path = at;
    }
    ~File() {
        if (!path.empty()) unlink(path.c_str());
    }
};

File &kept(const std::string &name, Picture (*make)(Size), Size s, bool raw = false) {
    static std::map<std::string, std::unique_ptr<File>> files;
    auto &f = files[name];
    if (!f) f = std::make_unique<File>(name, make(s), raw);
    return *f;
}

image_object *open(const File &f) {
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    obj->key = "pxr";
    obj->name = f.path.c_str();
    obj->name_is_path = 1;
    obj->obj_mode = 'r';
    if (TAV_pxr_r_open(obj) == 1) return obj;
    tav__free_obj(obj);
    return nullptr;
}

// Decodes the whole file once and compares it with its picture.
std::string check(const File &f) {
    image_object *obj = open(f);
    if (!obj) return "cannot open the file";
    std::string fault;
    const size_t w = size_t(f.picture.width);
    const pxr_state *st = *obj->data;
    for (int k = 0; k < f.picture.height && fault.empty(); ++k) {
        // stored scanline k, whichever host number the orientation gives it
        const kx_int32 y = TAV_host_scanline(st->orientation, st->y_bottom, st->y_top, k);
        kx_byte **rows = nullptr;
        if (pxr_scan_read(*obj->data, y, &rows) != 0) {
            fault = "scanline " + std::to_string(y) + " failed";
            break;
        }
        const uint8_t *want = f.picture.pixels.data() + size_t(k) * w * kChannels;
        for (size_t x = 0; x < w && fault.empty(); ++x)
            for (int c = 0; c < kChannels; ++c)
                if (rows[c][x] != want[x * kChannels + size_t(c)])
                    fault = "scanline " + std::to_string(y) + " differs";
    }
    pxr_close(obj);
    return fault;
}

// Skips the benchmark (with why) unless the file is there and decodes right.
bool ready(benchmark::State &state, File &f) {
    ERR_set_quiet(1);
    if (!kxbench::have_picture(state, f.picture.width)) return false;
    if (f.path.empty()) {
        state.SkipWithError("cannot write the file");
        return false;
    }
    if (!f.checked) {
        f.fault = check(f);
        f.checked = true;
    }
    if (!f.fault.empty()) state.SkipWithError(f.fault.c_str());
    return f.fault.empty();
}

// Open, index, every scanline in the given order, close.
void decode(benchmark::State &state, File &f, bool shuffled) {
    if (!ready(state, f)) return;
    std::vector<int> order(size_t(f.picture.height));
    std::iota(order.begin(), order.end(), 0);
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (auto _ : state) {
        image_object *obj = open(f);
        if (!obj) {
            state.SkipWithError("cannot open the file");
            return;
        }
        kx_byte **rows = nullptr;
        for (int y : order)
            if (pxr_scan_read(*obj->data, y, &rows) != 0) {
                state.SkipWithError("a scanline failed");
                break;
            }
        benchmark::DoNotOptimize(rows);
        pxr_close(obj);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.picture.bytes()));
}

// The offset index alone: open and build, no scanline decoded.
void index_only(benchmark::State &state, File &f) {
    if (!ready(state, f)) return;
    for (auto _ : state) {
        image_object *obj = open(f);
        if (!obj || pxr_set_scan_fseek(*obj->data) != 0) {
            state.SkipWithError("cannot index the file");
            if (obj) pxr_close(obj);
            return;
        }
        pxr_close(obj);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.picture.bytes()));
}

void memcpy_rows(benchmark::State &state, File &f) {
    if (!kxbench::have_picture(state, f.picture.width)) return;
    const size_t line_bytes = size_t(f.picture.width) * kChannels;
    std::vector<uint8_t> line(line_bytes);
    for (auto _ : state) {
        for (int y = 0; y < f.picture.height; ++y)
            memcpy(line.data(), f.picture.pixels.data() + size_t(y) * line_bytes, line_bytes);
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.picture.bytes()));
}

void register_all() {
    for (Size s : kxbench::kSizes) {
        add(name("BM_DecodePhotographInOrder", s),
            [s](benchmark::State &st) { decode(st, kept(name("photo", s, "_"), photograph, s), false); });
        add(name("BM_DecodeRenderInOrder", s),
            [s](benchmark::State &st) { decode(st, kept(name("render", s, "_"), render, s), false); });
        add(name("BM_MemcpySameBytes", s),
            [s](benchmark::State &st) { memcpy_rows(st, kept(name("photo", s, "_"), photograph, s)); });
    }
    const Size big{4096, 4096};
    add(name("BM_DecodePhotographRandom", big),
        [big](benchmark::State &st) { decode(st, kept(name("photo", big, "_"), photograph, big), true); });
    add(name("BM_DecodeRenderRandom", big),
        [big](benchmark::State &st) { decode(st, kept(name("render", big, "_"), render, big), true); });
    add(name("BM_ReadRawInOrder", big),
        [big](benchmark::State &st) { decode(st, kept("raw", photograph, big, true), false); });
    add(name("BM_IndexPhotograph", big),
        [big](benchmark::State &st) { index_only(st, kept(name("photo", big, "_"), photograph, big)); });
    add(name("BM_IndexRender", big),
        [big](benchmark::State &st) { index_only(st, kept(name("render", big, "_"), render, big)); });

    const kxbench::Photo &p = kxbench::the_photograph();
    const Size rs{p.width, p.height};
    auto photo = []() -> File & { return kept("real", [](Size) { return real(); }, {}); };
    add(name("BM_DecodeRealPhotographInOrder", rs),
        [photo](benchmark::State &st) { decode(st, photo(), false); });
    add(name("BM_DecodeRealPhotographRandom", rs),
        [photo](benchmark::State &st) { decode(st, photo(), true); });
    add(name("BM_IndexRealPhotograph", rs), [photo](benchmark::State &st) { index_only(st, photo()); });
    add(name("BM_MemcpySameBytes", rs), [photo](benchmark::State &st) { memcpy_rows(st, photo()); });
}

}  // namespace

int main(int argc, char **argv) {
    return kxbench::run_main(argc, argv, register_all);
}
