// The pooled strings' size classes, free lists and arena, shared by
// dst_dstring.cpp and the hooks that let the tests look at them
// (base/testing); nothing outside the base library sees them.
#ifndef KX_DST_POOL_H
#define KX_DST_POOL_H

#include <cstdint>

#include "kx_dst.h"

namespace dst {

inline constexpr kx_int32 asize[DST_CLASS_COUNT] = {8, 16, 32, 64, 128, 256, 512, 1024};

/// Heads of the per-class LIFO lists of free slots.
extern char *freelist[DST_CLASS_COUNT];
/// The arena that every slot is carved from.
extern DST_arena memory_block;

/// Size class of a text of n characters, -1 when none. The slot must exceed
/// n + 2; compared as n < size - 2 so that no length near the int limit
/// wraps into a small class.
constexpr int class_of(int n) {
    if (n < 0) return -1;
    for (int c = 0; c < DST_CLASS_COUNT; ++c)
        if (n < asize[c] - 2) return c;
    return -1;
}
static_assert(class_of(5) == 0 && class_of(6) == 1 && class_of(13) == 1 && class_of(14) == 2);
static_assert(class_of(1021) == 7 && class_of(1022) == -1 && class_of(-1) == -1);
static_assert(class_of(INT32_MAX - 1) == -1 && class_of(INT32_MAX) == -1);
static_assert(sizeof(void *) <= static_cast<size_t>(asize[0]), "a free slot holds its link");

}  // namespace dst

#endif
