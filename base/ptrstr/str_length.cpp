// Length of a text, with NULL counting as empty so callers need no guard.
#include <cstring>

#include "kx_str.h"

/// Bytes before the NUL; 0 for NULL.
extern "C" int STR_length(const char *text) {
    if (!text) return 0;
    return static_cast<int>(std::strlen(text));
}
