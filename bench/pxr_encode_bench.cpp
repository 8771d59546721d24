// Throughput of the scanline encoder: a 4096 x 4096 photograph-like image
// (neighbours nearly always differ: long dump packets) and a render-like one
// (large flat areas: run packets), written through the writer's open, scanline
// function and close to a sink that discards the bytes, so that what is
// measured is the encoder and the stream buffer, not a disk. memcpy of the
// same pixel bytes is the yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_images.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "pxr.h"

namespace {

using kxbench::kChannels;
using kxbench::kSide;

// Channel planes of a whole image, one sample type.
template <typename T>
struct Image {
    std::vector<T> planes[kChannels];
    Image() {
        for (auto &p : planes) p.resize(size_t(kSide) * kSide);
    }
    T *row(int c, int y) { return planes[c].data() + size_t(y) * kSide; }
};

template <typename T>
Image<T> photograph(unsigned max) {
    Image<T> img;
    kxbench::photograph(max, [&](int x, int y, int c, unsigned v) { img.row(c, y)[x] = T(v); });
    return img;
}

Image<uint8_t> render() {
    Image<uint8_t> img;
    kxbench::render([&](int x, int y, int c, uint8_t v) { img.row(c, y)[x] = v; });
    return img;
}

// One whole picture through the writer; false when any step failed.
template <typename T>
bool encode(Image<T> &img, int bits) {
    image_info *ii = KX_new_info();
    if (!ii) return false;
    ii->image_window = {0, kSide - 1, 0, kSide - 1};
    ii->chan_width = ii->matte_width = bits;
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    if (!obj) return false;
    obj->key = "pxr";
    obj->name = "/dev/null";
    obj->name_is_path = 1;
    obj->image_count = 1;
    obj->info = ii;
    bool ok = TAV_pxr_w_open(obj) == 1;
    for (int y = 0; ok && y < kSide; ++y) {
        void *rows[kChannels] = {img.row(0, y), img.row(1, y), img.row(2, y)};
        ok = obj->scan_func(*obj->data, y, rows) == 0;
    }
    if (ok) return obj->close_func(obj) == 1;  // releases the object and the info
    tav__free_obj(obj);
    return false;
}

template <typename T>
void run(benchmark::State &state, Image<T> &img, int bits) {
    ERR_set_quiet(1);
    for (auto _ : state)
        if (!encode(img, bits)) state.SkipWithError("the writer failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * kChannels * int64_t(sizeof(T)));
}

void BM_EncodePhotograph8(benchmark::State &state) {
    static Image<uint8_t> img = photograph<uint8_t>(255);
    run(state, img, 8);
}

void BM_EncodeRender8(benchmark::State &state) {
    static Image<uint8_t> img = render();
    run(state, img, 8);
}

void BM_EncodePhotograph12(benchmark::State &state) {
    static Image<uint16_t> img = photograph<uint16_t>(4095);
    run(state, img, 12);
}

// The same pixel bytes copied once, one scanline at a time.
void BM_MemcpySameBytes(benchmark::State &state) {
    static Image<uint8_t> img = photograph<uint8_t>(255);
    std::vector<uint8_t> line(size_t(kSide) * kChannels);
    for (auto _ : state) {
        for (int y = 0; y < kSide; ++y)
            for (int c = 0; c < kChannels; ++c) memcpy(line.data() + size_t(c) * kSide, img.row(c, y), kSide);
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * kChannels);
}

BENCHMARK(BM_EncodePhotograph8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRender8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePhotograph12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
