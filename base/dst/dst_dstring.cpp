// Pooled strings: texts in fixed slots of eight power-of-two size classes,
// carved from one process-wide arena and recycled through per-class LIFO
// free lists. A slot holds its class byte, the text, its NUL and at least
// one unused byte; a free slot's first word (8 bytes here) links the next
// free slot of its class. Slots are 8-byte-aligned arena pieces.
#include <cstdint>
#include <cstring>

#include "dst_asan.h"
#include "kx_dst.h"

namespace {

constexpr kx_int32 asize[DST_CLASS_COUNT] = {8, 16, 32, 64, 128, 256, 512, 1024};

char *freelist[DST_CLASS_COUNT];

// Standard blocks of 1024 bytes, 1016 of them for slots after the link
// word: 127 class-0 slots each, and every class-7 slot (1024) a block of its
// own of 1032 bytes. Never freed: texts in use live in these blocks.
DST_arena memory_block = {nullptr, nullptr, 1024, 0};

// The slot must exceed n + 2; compared as n < size - 2 so that no length
// near the int limit wraps into a small class.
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

}  // namespace

/// Size class of a text of n characters, -1 when none (for tests).
extern "C" int DST_ds_class(int n) {
    return class_of(n);
}

/// The arena that slots are carved from (for tests).
extern "C" const DST_arena *DST_ds_pool(void) {
    return &memory_block;
}

/// Number of slots on a class's free list, -1 for no such class (for tests).
extern "C" int DST_ds_free_count(int size_class) {
    if (size_class < 0 || size_class >= DST_CLASS_COUNT) return -1;
    int n = 0;
    for (char *slot = freelist[size_class]; slot; ++n) {
        dst::unpoison(slot, sizeof(char *));
        char *next;
        std::memcpy(&next, slot, sizeof next);
        dst::poison(slot, sizeof(char *));
        slot = next;
    }
    return n;
}

/// An empty text in a slot with room for n characters and the NUL; NULL when
/// n has no class (below 0 or above 1021) or the heap has no room.
extern "C" char *DST_ds_alloc(int n) {
    const int c = class_of(n);
    if (c < 0) return nullptr;
    const size_t size = static_cast<size_t>(asize[c]);
    char *slot = freelist[c];
    if (slot) {
        dst::unpoison(slot, sizeof(char *));
        std::memcpy(&freelist[c], slot, sizeof(char *));
    } else {
        slot = static_cast<char *>(DST_mem_ptr(&memory_block, asize[c]));
        if (!slot) return nullptr;
    }
    // what lies past the room asked for is not the caller's
    const size_t used = static_cast<size_t>(n) + 2;
    dst::unpoison(slot, used);
    dst::poison(slot + used, size - used);
    slot[0] = static_cast<char>(c);
    slot[1] = '\0';
    return slot + 1;
}

/// Pooled copy of text; NULL for NULL, a text longer than 1021 characters or
/// when the heap has no room.
extern "C" char *DST_ds_copy(const char *text) {
    if (!text) return nullptr;
    const size_t length = strnlen(text, DST_MAX_TEXT + 1);
    if (length > DST_MAX_TEXT) return nullptr;
    char *copy = DST_ds_alloc(static_cast<int>(length));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

/// Puts a pooled text's slot at the head of its class's free list; NULL is
/// ignored. A class byte out of range (not a pooled text) is ignored too.
extern "C" void DST_ds_free(char *text) {
    if (!text) return;
    char *slot = text - 1;
    const auto c = static_cast<unsigned char>(slot[0]);
    if (c >= DST_CLASS_COUNT) return;
    dst::unpoison(slot, sizeof(char *));
    std::memcpy(slot, &freelist[c], sizeof(char *));
    freelist[c] = slot;
    // a released text is dead: any use of it, a second release included,
    // reads poisoned memory
    dst::poison(slot, static_cast<size_t>(asize[c]));
}

/// Empties all free lists. The slots dropped are pieces of blocks that texts
/// in use share, so they cannot go back to the heap; they stay unused.
extern "C" void DST_ds_purge(void) {
    for (char *&head : freelist) head = nullptr;
}
