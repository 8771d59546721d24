// The canonical form of a picture's pixels and its SHA-256 (pixel_digest.h).
#include "pixel_digest.h"

#include <cstdio>

#include "row_ops.h"

namespace kximg {

namespace {

// The largest value of the canonical form's samples for samples of maxval.
int canonical_maxval(int maxval) {
    return maxval == 4095 ? 4095 : maxval <= 255 ? 255 : 65535;
}

}  // namespace

PixelDigest::PixelDigest(const ImageDesc &in)
    : width_(size_t(in.width)), samples_(size_t(in.width) * size_t(in.channels)) {
    ImageDesc canonical = in;
    canonical.maxval = canonical_maxval(in.maxval);
    canonical.associated = true;
    steps_.prepare(in, canonical);
    bits_ = canonical.maxval == 255 ? 8 : canonical.maxval == 4095 ? 12 : 16;
    stored_.resize(samples_ * (bits_ == 8 ? 1 : 2));
    char head[64];
    const int n =
        snprintf(head, sizeof head, "kximg-pixels 1\n%dx%d %d %d\n", in.width, in.height, in.channels, bits_);
    sha_.update(head, size_t(n));
}

void PixelDigest::add(uint8_t *row) {
    steps_.apply(row, width_);
    sha_.update(row, samples_);
}

void PixelDigest::add(uint16_t *row) {
    steps_.apply(row, width_);
    if (bits_ == 8)
        rows::narrow(row, stored_.data(), samples_);
    else
        rows::to_be16(row, stored_.data(), samples_);
    sha_.update(stored_.data(), stored_.size());
}

std::string PixelDigest::finish() {
    return Sha256::hex(sha_.finish());
}

}  // namespace kximg
