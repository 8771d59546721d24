// The fixity digest of a picture (verify --digest): SHA-256 over a canonical
// form of its pixels, which every file holding the same picture as a .pic
// holds it shares, whatever its format, storage or compression:
//
//   "kximg-pixels 1\n"
//   "WIDTHxHEIGHT CHANNELS BITS\n"      e.g. "640x480 4 8\n"
//
// then the rows, top row first, each pixel's samples interleaved (r, g, b,
// then the matte), a byte each at 8 bits and a big-endian 16-bit word each
// at 12 and 16. The colour is associated with the matte, as in a .pic: the
// straight colour of a PNG or PAM is premultiplied first, exactly as a
// conversion to .pic premultiplies it. CHANNELS is 3 or 4 (grey expanded to
// RGB, as kximg reads it); BITS is 12 for MAXVAL 4095 (a 12-bit .pic), else
// 8 up to MAXVAL 255 and 16 above, samples of a MAXVAL other than 255, 4095
// and 65535 scaled to 255 or 65535 with rounding.
#ifndef KXIMG_PIXEL_DIGEST_H
#define KXIMG_PIXEL_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "img_io.h"
#include "row_steps.h"
#include "sha256.h"

namespace kximg {

class PixelDigest {
   public:
    /// For the rows of in, whose colour is associated when in.associated says so.
    explicit PixelDigest(const ImageDesc &in);
    /// Whether the rows are to come as bytes (else as 16-bit samples).
    bool bytes() const { return steps_.bytes(); }
    /// The next row (width * channels samples), changed in place.
    void add(uint8_t *row);
    void add(uint16_t *row);
    /// The digest, 64 hexadecimal digits.
    std::string finish();

   private:
    RowSteps steps_;
    size_t width_, samples_;
    int bits_;
    std::vector<uint8_t> stored_;  // one row as the canonical form holds it
    Sha256 sha_;
};

}  // namespace kximg

#endif
