// Straight and associated alpha. The matte of a .pic file is associated
// (the colour is premultiplied by it), the alpha of PNG and PAM is straight;
// a conversion between the two changes the colour on the way, rounded as
// OpenImageIO's PNG reader and writer round, so that kximg and oiiotool make
// the same samples of the same file. With m the largest sample value, c a
// colour sample and a its matte:
//
//   associate   floor(c * a / m)
//   separate    c when a is 0, else min(m, floor(c * m / a))
//
// and, where the straight side records a gamma g other than 1 (a PNG gAMA),
// OpenImageIO weights the matte by that gamma, in single precision:
//
//   associate   trunc(c * powf(a * (1/m), g))
//   separate    c when a is 0, else min(m, trunc(c * powf(m / a, g)))
//
// Both truncate: separating and associating again brings back only some
// colours under a matte strictly between 0 and m.
#ifndef KXIMG_MATTE_H
#define KXIMG_MATTE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kximg {

/// What a conversion does to the colour under the matte.
enum class MatteStep {
    None,       // the colour stays as it is
    Associate,  // straight to associated: multiplied by the matte
    Separate,   // associated to straight: divided by it
};

/// One of the steps, prepared for RGBA rows of samples 0..maxval: tables
/// made once, so that a row costs a lookup or an integer product a sample.
class MatteConversion {
   public:
    /// step for samples 0..maxval (1 to 65535); gamma is the straight
    /// side's (1 when it records none).
    void prepare(MatteStep step, unsigned maxval, double gamma);
    bool active() const { return step_ != MatteStep::None; }
    /// The step on width RGBA pixels in place (bytes: maxval 255).
    void apply(uint8_t *rgba, size_t width) const;
    void apply(uint16_t *rgba, size_t width) const;

   private:
    unsigned one(unsigned c, unsigned a) const;

    MatteStep step_ = MatteStep::None;
    unsigned maxval_ = 255;
    bool weighted_ = false;       // by the gamma: through factor_
    std::vector<uint8_t> table_;  // maxval 255: the result of (a, c) at a * 256 + c
    std::vector<float> factor_;   // weighted: the factor of each matte value
};

/// floor(c * a / 255): the associated colour of a straight 8-bit sample.
constexpr uint8_t associate8(unsigned c, unsigned a) {
    return uint8_t(c * a / 255);
}

/// The first of width RGBA pixels whose colour exceeds its matte, -1 when
/// none does (as in every associated picture).
template <typename T>
long first_over_matte(const T *rgba, size_t width) {
    for (size_t x = 0; x < width; ++x, rgba += 4)
        if (rgba[0] > rgba[3] || rgba[1] > rgba[3] || rgba[2] > rgba[3]) return long(x);
    return -1;
}

}  // namespace kximg

#endif
