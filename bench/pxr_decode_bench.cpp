// Throughput of the reader: the encoder benchmark's two 4096 x 4096 images
// (a photograph-like one, mostly dump packets, and a render-like one, mostly
// runs), written once with the tests' file builder, then opened, indexed and
// decoded scanline by scanline, in storage order and in a random order; the
// index build alone; a raw file; and memcpy of the same pixel bytes as the
// yardstick. The files are read from the page cache, so what is measured is
// the decoder and the stream buffer, not a disk. MB/s are of pixel bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_images.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "pxr.h"
#include "pxr_fixture.h"

namespace {

using kxbench::kChannels;
using kxbench::kSide;

// The encoder benchmark's images (bench_images.h), interleaved as the file stores them.
pxrfix::Bytes photograph() {
    pxrfix::Bytes img(size_t(kSide) * kSide * kChannels);
    kxbench::photograph(255, [&](int x, int y, int c, unsigned v) {
        img[(size_t(y) * kSide + size_t(x)) * kChannels + size_t(c)] = uint8_t(v);
    });
    return img;
}

pxrfix::Bytes render() {
    pxrfix::Bytes img(size_t(kSide) * kSide * kChannels);
    kxbench::render([&](int x, int y, int c, uint8_t v) {
        img[(size_t(y) * kSide + size_t(x)) * kChannels + size_t(c)] = v;
    });
    return img;
}

std::string scratch(const char *name) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/pxr_decode_bench_" + std::to_string(getpid()) + "_" +
           name;
}

// A file of the image, written once per process and removed at exit.
struct File {
    std::string path;
    File(const char *name, const pxrfix::Bytes &img, bool raw) : path(scratch(name)) {
        pxrfix::Header h;
        h.tile_width = h.tile_height = kSide;
        if (raw) h.pic_storage = 2;
        pxrfix::Builder b(h);
        if (raw)
            b.raw_lines(img);
        else
            b.encode_lines(img, kSide);
        if (!b.write(path)) path.clear();
    }
    ~File() {
        if (!path.empty()) unlink(path.c_str());
    }
};

const File &photo_file() {
    static File f("photo.pic", photograph(), false);
    return f;
}
const File &render_file() {
    static File f("render.pic", render(), false);
    return f;
}
const File &raw_file() {
    static File f("raw.pic", photograph(), true);
    return f;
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

// Open, index, every scanline in the given order, close.
void decode(benchmark::State &state, const File &f, bool shuffled) {
    ERR_set_quiet(1);
    std::vector<int> order(kSide);
    std::iota(order.begin(), order.end(), 0);
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (auto _ : state) {
        image_object *obj = f.path.empty() ? nullptr : open(f);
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
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * kChannels);
}

void BM_DecodePhotographInOrder(benchmark::State &s) {
    decode(s, photo_file(), false);
}
void BM_DecodePhotographRandom(benchmark::State &s) {
    decode(s, photo_file(), true);
}
void BM_DecodeRenderInOrder(benchmark::State &s) {
    decode(s, render_file(), false);
}
void BM_DecodeRenderRandom(benchmark::State &s) {
    decode(s, render_file(), true);
}
void BM_ReadRawInOrder(benchmark::State &s) {
    decode(s, raw_file(), false);
}

// The offset index alone: open and build, no scanline decoded.
void index_only(benchmark::State &state, const File &f) {
    ERR_set_quiet(1);
    for (auto _ : state) {
        image_object *obj = f.path.empty() ? nullptr : open(f);
        if (!obj || pxr_set_scan_fseek(*obj->data) != 0) {
            state.SkipWithError("cannot index the file");
            if (obj) pxr_close(obj);
            return;
        }
        pxr_close(obj);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * kChannels);
}

void BM_IndexPhotograph(benchmark::State &s) {
    index_only(s, photo_file());
}
void BM_IndexRender(benchmark::State &s) {
    index_only(s, render_file());
}

void BM_MemcpySameBytes(benchmark::State &state) {
    static pxrfix::Bytes img = photograph();
    std::vector<uint8_t> line(size_t(kSide) * kChannels);
    for (auto _ : state) {
        for (int y = 0; y < kSide; ++y)
            memcpy(line.data(), img.data() + size_t(y) * line.size(), line.size());
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * kChannels);
}

BENCHMARK(BM_DecodePhotographInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotographRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRenderInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRenderRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRawInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexPhotograph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexRender)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
