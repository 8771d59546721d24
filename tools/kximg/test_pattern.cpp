// The test picture of `kximg generate`: what exercises a picture codec in
// one small image. Smooth gradients (every pixel differs: dump packets),
// flat bars and a checkerboard (runs of every length), and a matte that is
// opaque in an ellipse, transparent outside and ramps in between, the colour
// associated with it.
#include "test_pattern.h"

#include "matte.h"

namespace kximg {

namespace {

class TestPattern final : public RowReader {
   public:
    TestPattern(int width, int height, bool matte) {
        desc_.width = width;
        desc_.height = height;
        desc_.channels = matte ? 4 : 3;
        desc_.maxval = 255;
        desc_.file_channels = desc_.channels;
        desc_.file_bits = 8;
        // a picture with a matte as a .pic holds it, so that every format
        // gets it through the conversion a .pic input takes
        desc_.associated = true;
    }

    const ImageDesc &desc() const override { return desc_; }

    bool read_row(uint16_t *out) override {
        if (row_ >= desc_.height) return false;
        const int w = desc_.width, h = desc_.height, y = row_++;
        const int band = y * 3 / h;  // 0 gradients, 1 bars, 2 checkerboard
        static constexpr uint16_t kBars[][3] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0},
                                                {0, 0, 255},     {0, 0, 0},   {128, 128, 128}};
        for (int x = 0; x < w; ++x, out += desc_.channels) {
            if (band == 0) {
                out[0] = uint16_t(w > 1 ? x * 255 / (w - 1) : 0);
                out[1] = uint16_t(h > 1 ? y * 255 / (h - 1) : 0);
                out[2] = uint16_t(255 - out[0]);
            } else if (band == 1) {
                const uint16_t *c = kBars[x * 6 / w];
                out[0] = c[0];
                out[1] = c[1];
                out[2] = c[2];
            } else {
                const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
                out[0] = dark ? 32 : 224;
                out[1] = dark ? 64 : 192;
                out[2] = dark ? 96 : 160;
            }
            if (desc_.channels == 4) {
                out[3] = matte_at(x, y);
                for (int c = 0; c < 3; ++c) out[c] = associate8(out[c], out[3]);
            }
        }
        return true;
    }

   private:
    // 255 inside the ellipse inscribed in the picture, 0 outside, a ramp over
    // the outer tenth of its radius
    uint16_t matte_at(int x, int y) const {
        const double rx = desc_.width / 2.0, ry = desc_.height / 2.0;
        const double dx = (x + 0.5 - rx) / rx, dy = (y + 0.5 - ry) / ry;
        const double d = dx * dx + dy * dy;
        if (d <= 0.81) return 255;
        if (d >= 1.0) return 0;
        return uint16_t(255.0 * (1.0 - d) / 0.19 + 0.5);
    }

    ImageDesc desc_;
    int row_ = 0;
};

}  // namespace

std::unique_ptr<RowReader> open_test_pattern(int width, int height, bool matte) {
    return std::make_unique<TestPattern>(width, height, matte);
}

}  // namespace kximg
