// Checks a binary message catalog as the C library's gencat writes it and
// its catgets reads it: a header of three 32-bit words (magic, hash table
// size, depth), the table of (set, number, offset) triples, the same table
// in the other byte order, then the texts, each addressed by its offset
// from the first. The C library checks little of this, so a few changed
// bytes can make catgets read far past the file.
#include "catalog_check.h"

#include <cstdint>
#include <cstring>

namespace kxhost {

namespace {

constexpr uint32_t kMagic = 0x960408deu;
constexpr size_t kHeader = 12;
constexpr size_t kTriple = 12;  // set, number, offset

uint32_t word_at(const unsigned char *p, bool swap) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return swap ? __builtin_bswap32(v) : v;
}

}  // namespace

bool catalog_bytes_ok(const unsigned char *bytes, size_t size) {
    // only our own byte order: the C library reads the first table as it
    // stands whatever the magic says, so a catalog of the other order would
    // give it garbage offsets
    if (!bytes || size < kHeader || word_at(bytes, false) != kMagic) return false;
    const uint64_t plane_size = word_at(bytes + 4, false), plane_depth = word_at(bytes + 8, false);
    // catgets takes the hash of a message modulo the size, and looks at one
    // slot of each level of depth at least once
    if (plane_size == 0 || plane_depth == 0) return false;
    const uint64_t room = (size - kHeader) / (2 * kTriple);  // slots both tables could hold
    if (plane_size > room || plane_depth > room / plane_size) return false;
    const uint64_t slots = plane_size * plane_depth;
    const size_t strings = kHeader + size_t(2 * kTriple * slots);
    if (strings >= size) return false;  // no text at all
    // a text ends before the last NUL of the file, or runs past its end
    const unsigned char *last_nul =
        static_cast<const unsigned char *>(memrchr(bytes + strings, 0, size - strings));
    if (!last_nul) return false;
    const uint64_t last_end = uint64_t(last_nul - (bytes + strings));
    // the first table as catgets reads it, and the second (the same in the
    // other byte order), which a reader of that order would take
    for (int t = 0; t < 2; ++t) {
        const unsigned char *table = bytes + kHeader + size_t(t) * size_t(kTriple * slots);
        for (uint64_t i = 0; i < slots; ++i) {
            const unsigned char *e = table + i * kTriple;
            // set 0 marks a free slot; no lookup of ours asks for it
            if (word_at(e, t == 1) == 0) continue;
            if (word_at(e + 8, t == 1) > last_end) return false;
        }
    }
    return true;
}

}  // namespace kxhost
