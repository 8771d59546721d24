// The two 4096 x 4096 RGB pictures that the encoder and the decoder
// benchmarks both measure, sample by sample, so that each lays them out as
// it needs (channel planes, or interleaved as the file stores them).
#ifndef KX_BENCH_IMAGES_H
#define KX_BENCH_IMAGES_H

#include <cstdint>

namespace kxbench {

constexpr int kSide = 4096;
constexpr int kChannels = 3;

// Smooth gradients with sensor-like noise up to max: almost no two
// neighbours equal (long dump packets). put(x, y, c, value).
template <typename Put>
void photograph(unsigned max, Put put) {
    uint32_t s = 12345;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < kChannels; ++c) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                unsigned base = (unsigned(x) * (c + 1) + unsigned(y) * (3 - c)) * max / (4 * kSide);
                unsigned v = base + (s & 15);
                put(x, y, c, v > max ? max : v);
            }
}

// Flat rectangles on a banded background, a few thin edges: mostly long
// runs. put(x, y, c, value).
template <typename Put>
void render(Put put) {
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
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

}  // namespace kxbench

#endif
