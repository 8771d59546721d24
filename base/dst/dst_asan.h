/* Poisoning of arena memory not handed out and of pooled-string slot tails,
 * so that an overrun inside a block is caught as a heap overrun would be.
 * Without AddressSanitizer both helpers compile to nothing. */
#ifndef KX_DST_ASAN_H
#define KX_DST_ASAN_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define DST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DST_ASAN 1
#endif
#endif

#ifdef DST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace dst {

/* The shadow memory is one per process, so the host's copy of the base
 * library and the plug-in's see the same marks: a slot pooled by one and
 * released by the other stays consistent. */
inline void poison(const void *addr, size_t size) {
#ifdef DST_ASAN
    if (size) ASAN_POISON_MEMORY_REGION(addr, size);
#else
    (void)addr;
    (void)size;
#endif
}

inline void unpoison(const void *addr, size_t size) {
#ifdef DST_ASAN
    if (size) ASAN_UNPOISON_MEMORY_REGION(addr, size);
#else
    (void)addr;
    (void)size;
#endif
}

}  // namespace dst

#endif
