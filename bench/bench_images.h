// The pictures that the encoder and the decoder benchmarks both measure,
// sample by sample, so that each lays them out as it needs (channel planes,
// or interleaved as the file stores them): two synthetic kinds at any size
// (the size table shows the cost growing with the pixels), and the real
// photograph that `make bench` decodes once (bench/real_photo.sh). Then what
// both programs do around them: names, scratch files, registration, main.
#ifndef KX_BENCH_IMAGES_H
#define KX_BENCH_IMAGES_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kxbench {

constexpr int kChannels = 3;

struct Size {
    int width, height;
};
// 256², 1024², 4096² and a wide strip with as many pixels as 4096²/16 x 16.
inline constexpr Size kSizes[] = {{256, 256}, {1024, 1024}, {4096, 4096}, {16384, 1024}};

// Smooth gradients with sensor-like noise up to max: almost no two
// neighbours equal (long dump packets). put(x, y, c, value).
template <typename Put>
void photograph(int width, int height, unsigned max, Put put) {
    uint32_t s = 12345;
    const unsigned span = 4 * unsigned(width > height ? width : height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < kChannels; ++c) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                unsigned base = (unsigned(x) * (c + 1) + unsigned(y) * (3 - c)) * max / span;
                unsigned v = base + (s & 15);
                put(x, y, c, v > max ? max : v);
            }
}

// Flat rectangles on a banded background, a few thin edges: mostly long
// runs. put(x, y, c, value).
template <typename Put>
void render(int width, int height, Put put) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t rgb[3] = {uint8_t(y / 32), uint8_t(64 + y / 64), 200};  // sky bands
            const int cx = x / 512, cy = y / 512;
            if ((cx + cy) % 3 == 0 && x % 512 > 40 && y % 512 > 40) {  // flat objects
                rgb[0] = uint8_t(40 * cx);
                rgb[1] = uint8_t(30 * cy);
                rgb[2] = 90;
            }
            if (x % 512 == 40 || y % 512 == 40) rgb[0] = rgb[1] = rgb[2] = 255;  // edges
            for (int c = 0; c < kChannels; ++c) put(x, y, c, rgb[c]);
        }
}

// The real photograph: RGB bytes, interleaved.
struct Photo {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::string missing;  // why there is none
};

// The decoded photograph (a binary PPM of maxval 255), from KX_BENCH_PHOTO
// or where `make bench` puts it.
inline Photo real_photograph() {
    Photo p;
    const char *env = getenv("KX_BENCH_PHOTO");
    const std::string path = env && *env ? env : KX_BENCH_PHOTO_PPM;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        p.missing = path + " is missing: `make bench` decodes it from the mate-backgrounds package";
        return p;
    }
    int maxval = 0;
    const bool header = fscanf(f, "P6 %d %d %d", &p.width, &p.height, &maxval) == 3 && fgetc(f) != EOF;
    if (header && maxval == 255 && p.width > 0 && p.height > 0) {
        p.rgb.resize(size_t(p.width) * size_t(p.height) * kChannels);
        if (fread(p.rgb.data(), 1, p.rgb.size(), f) != p.rgb.size()) p.rgb.clear();
    }
    fclose(f);
    if (p.rgb.empty()) p.missing = path + " is not a whole 8-bit binary PPM";
    return p;
}

inline const Photo &the_photograph() {
    static const Photo p = real_photograph();
    return p;
}

// Skips the benchmark, saying why, when its picture is the real photograph
// and that is missing (width 0).
inline bool have_picture(benchmark::State &state, int width) {
    if (width == 0) state.SkipWithError(the_photograph().missing.c_str());
    return width != 0;
}

// "what/WxH", or with another separator a key for a kept picture.
inline std::string name(const char *what, Size s, const char *sep = "/") {
    return std::string(what) + sep + std::to_string(s.width) + "x" + std::to_string(s.height);
}

// A file of this process's own in $TMPDIR (else /tmp): program_PID_what.
inline std::string scratch(const char *program, const std::string &what) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + program + "_" + std::to_string(getpid()) + "_" +
           what;
}

// Every benchmark is timed in milliseconds: a picture takes that long.
template <typename Fn>
void add(const std::string &n, Fn fn) {
    benchmark::RegisterBenchmark(n.c_str(), fn)->Unit(benchmark::kMillisecond);
}

// The body of main: registers, then runs what the command line selects.
inline int run_main(int argc, char **argv, void (*register_all)()) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kxbench

#endif
