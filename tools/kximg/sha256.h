// SHA-256 (FIPS 180-4), for the fixity digests of verify --digest: fed a
// piece at a time, so that a picture's rows go in as they are decoded.
#ifndef KXIMG_SHA256_H
#define KXIMG_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kximg {

class Sha256 {
   public:
    using Digest = std::array<uint8_t, 32>;

    Sha256() { reset(); }
    void reset();
    /// Adds n bytes to the message.
    void update(const void *data, size_t n);
    /// The digest of everything added since the last reset; resets.
    Digest finish();
    /// A digest as 64 lower-case hexadecimal digits.
    static std::string hex(const Digest &d);

   private:
    void compress(const uint8_t *block);

    uint32_t state_[8];
    uint8_t block_[64];
    size_t used_;      // bytes of block_ filled
    uint64_t length_;  // bytes added
};

}  // namespace kximg

#endif
