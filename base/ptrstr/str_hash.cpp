// Bucket numbers for the interned string table: h = h * 33 + byte over the
// unsigned bytes, wrapping in 32 bits, then h % modulus.
#include <cstdint>
#include <cstring>

#include "kx_str.h"

namespace {

inline uint32_t step(uint32_t h, const unsigned char *&p) {
    return h * 33u + *p++;
}

}  // namespace

/// Bucket of text for modulus; 0 for NULL, an empty text or a modulus of 0.
extern "C" int STR_hash(const char *text, unsigned modulus) {
    // a modulus of 0 has no remainder; answering 0 keeps a bad caller alive
    if (!text || !*text || modulus == 0) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t length = std::strlen(text);
    uint32_t h = 0;
    // the first pass takes the odd bytes so that every later pass takes 8
    size_t first = length % 8;
    if (first == 0) first = 8;
    length -= first;
    switch (first) {
        case 8:
            h = step(h, p);
            [[fallthrough]];
        case 7:
            h = step(h, p);
            [[fallthrough]];
        case 6:
            h = step(h, p);
            [[fallthrough]];
        case 5:
            h = step(h, p);
            [[fallthrough]];
        case 4:
            h = step(h, p);
            [[fallthrough]];
        case 3:
            h = step(h, p);
            [[fallthrough]];
        case 2:
            h = step(h, p);
            [[fallthrough]];
        default:
            h = step(h, p);
    }
    for (; length; length -= 8) {
        h = step(h, p);
        h = step(h, p);
        h = step(h, p);
        h = step(h, p);
        h = step(h, p);
        h = step(h, p);
        h = step(h, p);
        h = step(h, p);
    }
    return static_cast<int>(h % modulus);
}
