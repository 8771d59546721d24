// The pixel kernels that every scanline passes through: interleaving channel
// rows into pixels, splitting pixels into channel rows, and comparing each
// pixel with its right-hand neighbour. Each has a plain reference and, on
// x86-64, wide versions; one table per instruction level, the best one the
// CPU runs picked once at run time. Building with KX_SIMD=OFF leaves only the
// references.
//
// A small static library of its own under base/ because both the plug-in and
// kximg need it and the plug-in must not depend on the tool. It holds no
// state but the cached choice of level, which every copy computes alike, so a
// process holding two copies (the plug-in's and the tool's) is no matter.
#ifndef PIX_KERNELS_H
#define PIX_KERNELS_H

#include <bit>
#include <cstddef>
#include <cstdint>

namespace pix {

enum class Level : int { kScalar = 0, kSse2 = 1, kSsse3 = 2, kAvx2 = 3 };
inline constexpr int kLevels = 4;

/// n pixels of C channels from C rows of bytes: out[x * C + c] = rows[c][x].
using Interleave8 = void (*)(uint8_t *out, const uint8_t *const *rows, size_t n);
/// The same from rows of 16-bit samples, each stored most significant byte
/// first: 2 * C bytes a pixel.
using Interleave16Be = void (*)(uint8_t *out, const uint16_t *const *rows, size_t n);
/// n interleaved pixels of C bytes into C rows from column x:
/// rows[c][x + i] = in[i * C + c].
using Split8 = void (*)(const uint8_t *in, uint8_t *const *rows, size_t x, size_t n);
/// Neighbour equality of n pixels of B bytes: bit p of bits (word p / 64) is
/// set when pixel p equals pixel p + 1, for p below n - 1; every other bit of
/// the (n + 63) / 64 words is clear.
using EqualBits = void (*)(const uint8_t *line, size_t n, uint64_t *bits);

/// Every kernel of one level. No kernel reads or writes outside the bytes
/// its arguments describe.
struct Kernels {
    Level level;
    Interleave8 interleave8[2];        // [channels - 3]
    Interleave16Be interleave16be[2];  // [channels - 3]
    Split8 split8[3];                  // [channels - 2]
    EqualBits equal_bits[4];           // pixel bytes 3, 4, 6, 8
};

/// The best table this CPU runs, chosen on the first call.
const Kernels &kernels();
/// The table of one level, or null when it is not built or the CPU lacks it.
const Kernels *kernels_at(Level level);
/// "scalar", "sse2", "ssse3" or "avx2".
const char *level_name(Level level);

/// Words of neighbour bits for n pixels.
constexpr size_t equal_words(size_t n) {
    return (n + 63) / 64;
}

inline void interleave8(const Kernels &k, int channels, uint8_t *out, const uint8_t *const *rows, size_t n) {
    k.interleave8[channels - 3](out, rows, n);
}
inline void interleave16be(const Kernels &k, int channels, uint8_t *out, const uint16_t *const *rows,
                           size_t n) {
    k.interleave16be[channels - 3](out, rows, n);
}
inline void split8(const Kernels &k, int channels, const uint8_t *in, uint8_t *const *rows, size_t x,
                   size_t n) {
    k.split8[channels - 2](in, rows, x, n);
}
/// pixel_bytes is 3, 4, 6 or 8.
inline EqualBits equal_bits_for(const Kernels &k, int pixel_bytes) {
    return k.equal_bits[pixel_bytes == 3 ? 0 : pixel_bytes == 4 ? 1 : pixel_bytes == 6 ? 2 : 3];
}

/// The places where a neighbour bit differs from the one before it (before
/// pixel 0 counts as clear), in order: a set bit starts a stretch of pixels
/// equal to their right-hand neighbours, a clear one ends it. For bits as
/// EqualBits leaves them they come in pairs, as the last pixel's bit is
/// clear. Going from edge to edge takes a step per stretch, not per pixel,
/// which is how the encoder cuts a line into packets.
class BitEdges {
   public:
    BitEdges(const uint64_t *bits, size_t words)
        : bits_(bits), words_(words), changes_(bits[0] ^ bits[0] << 1) {}
    /// The next edge into at; false after the last.
    bool next(size_t &at) {
        while (changes_ == 0) {
            if (++word_ >= words_) return false;
            changes_ = bits_[word_] ^ (bits_[word_] << 1 | bits_[word_ - 1] >> 63);
        }
        at = word_ * 64 + size_t(std::countr_zero(changes_));
        changes_ &= changes_ - 1;
        return true;
    }

   private:
    const uint64_t *bits_;
    size_t words_;
    size_t word_ = 0;
    uint64_t changes_;  // the edges in word_ not given yet, a bit each
};

}  // namespace pix

#endif
