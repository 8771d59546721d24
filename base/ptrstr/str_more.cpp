// Makes or resizes a heap text; the one place this directory calls the heap
// for texts, so STR_save and the table share its failure rule.
#include <cstdlib>

#include "kx_str.h"

/// A heap block of n + 1 bytes holding a text of at most n characters.
/// NULL when the heap has no room (text then stays valid and the caller's)
/// and for a negative n, which would otherwise shrink the block to nothing.
extern "C" char *STR_more(char *text, int n) {
    if (n < 0) return nullptr;
    const size_t size = static_cast<size_t>(n) + 1;
    if (!text) {
        char *fresh = static_cast<char *>(std::malloc(size));
        if (fresh) fresh[0] = '\0';
        return fresh;
    }
    char *grown = static_cast<char *>(std::realloc(text, size));
    if (grown) grown[n] = '\0';
    return grown;
}
