// Byte order comparison of texts where NULL sorts before every text, the
// empty one included.
#include "kx_str.h"

/// 0 when equal; else the difference of the first differing unsigned bytes.
extern "C" int STR_compare(const char *a, const char *b) {
    if (!a || !b) {
        if (a == b) return 0;
        return a ? 1 : -1;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    const auto *q = reinterpret_cast<const unsigned char *>(b);
    while (*p && *p == *q) {
        ++p;
        ++q;
    }
    return static_cast<int>(*p) - static_cast<int>(*q);
}
