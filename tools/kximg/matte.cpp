// The conversions between straight and associated alpha (matte.h). The
// weighted forms are computed as OpenImageIO computes them, in single
// precision, so that the truncation falls where it falls there.
#include "matte.h"

#include <cmath>

namespace kximg {

void MatteConversion::prepare(MatteStep step, unsigned maxval, double gamma) {
    step_ = step;
    maxval_ = maxval;
    const float g = float(gamma);
    weighted_ = step != MatteStep::None && g != 1.0f;
    table_.clear();
    factor_.clear();
    if (step == MatteStep::None) return;
    if (weighted_) {
        factor_.resize(size_t(maxval) + 1);
        const float inverse = float(1.0 / maxval);
        for (unsigned a = 0; a <= maxval; ++a)
            factor_[a] = step == MatteStep::Associate ? std::pow(float(a) * inverse, g)
                         : a == 0                     ? 0.0f
                                                      : std::pow(float(maxval) / float(a), g);
    }
    if (maxval != 255) return;
    table_.resize(256 * 256);
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) table_[a * 256 + c] = uint8_t(one(c, a));
}

unsigned MatteConversion::one(unsigned c, unsigned a) const {
    const unsigned m = maxval_;
    if (step_ == MatteStep::Associate) {
        if (!weighted_) return c * a / m;
        const float v = float(c) * factor_[a];
        return v >= float(m) ? m : unsigned(v);
    }
    // a colour under a zero matte is left as it is, as OpenImageIO leaves it
    if (a == 0) return c;
    if (!weighted_) {
        const unsigned v = c * m / a;
        return v < m ? v : m;
    }
    const float v = float(c) * factor_[a];
    return v >= float(m) ? m : unsigned(v);
}

void MatteConversion::apply(uint8_t *p, size_t width) const {
    if (step_ == MatteStep::None) return;
    const uint8_t *t = table_.data();
    for (size_t x = 0; x < width; ++x, p += 4) {
        const uint8_t *row = t + size_t(p[3]) * 256;
        p[0] = row[p[0]];
        p[1] = row[p[1]];
        p[2] = row[p[2]];
    }
}

void MatteConversion::apply(uint16_t *p, size_t width) const {
    if (step_ == MatteStep::None) return;
    if (!table_.empty()) {
        // samples of at most 255 in 16-bit rows
        const uint8_t *t = table_.data();
        for (size_t x = 0; x < width; ++x, p += 4) {
            const uint8_t *row = t + size_t(p[3]) * 256;
            for (int c = 0; c < 3; ++c) p[c] = row[p[c]];
        }
        return;
    }
    for (size_t x = 0; x < width; ++x, p += 4)
        for (int c = 0; c < 3; ++c) p[c] = uint16_t(one(p[c], p[3]));
}

}  // namespace kximg
