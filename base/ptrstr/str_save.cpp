// A private heap copy of a text, released by the caller with free().
#include <cstring>

#include "kx_str.h"

/// A new heap copy of text; NULL for NULL or when the heap has no room.
extern "C" char *STR_save(const char *text) {
    if (!text) return nullptr;
    const int length = STR_length(text);
    char *copy = STR_more(nullptr, length);
    if (copy) std::memcpy(copy, text, static_cast<size_t>(length) + 1);
    return copy;
}
