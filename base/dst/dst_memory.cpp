// Bump arenas: pieces carved upward from a chain of heap blocks, all given
// back at once. Each block starts with a link word (a pointer, 8 bytes here)
// to the block obtained before it; pieces are multiples of 8 bytes, so with
// 8-byte-aligned blocks every piece is 8-byte aligned.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dst_asan.h"
#include "kx_dst.h"

namespace {

constexpr size_t kLink = sizeof(void *);  // link word and rounding unit
constexpr kx_int32 kDefaultBlock = 512;   // link word included, 504 for pieces

constexpr size_t round_up(size_t n) {
    return (n + kLink - 1) & ~(kLink - 1);
}

}  // namespace

/// A new arena without a block. bsize is 512 for a capacity below 4, else
/// the capacity rounded up to a multiple of 8 plus 8 for the link word
/// (4 and 8 give 16, 100 gives 112, 1016 gives 1024). NULL when the heap has
/// no room or the block size would not fit in 32 bits.
extern "C" DST_arena *DST_mem_init(unsigned capacity) {
    kx_int32 bsize = kDefaultBlock;
    if (capacity >= 4) {
        const size_t size = round_up(capacity) + kLink;
        if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
        bsize = static_cast<kx_int32>(size);
    }
    auto *arena = static_cast<DST_arena *>(std::malloc(sizeof(DST_arena)));
    if (!arena) return nullptr;
    arena->blocks = nullptr;
    arena->next_free = nullptr;
    arena->bsize = bsize;
    arena->bytes_left = 0;
    return arena;
}

/// n bytes of uninitialised memory, consuming n rounded up to a multiple of
/// 8. A request that a standard block cannot hold beside its link word gets
/// a block of its own (need + 8 bytes); what the previous block had left is
/// not used again. 0 bytes gives next_free unchanged (NULL before the first
/// block). NULL for a negative n or when the heap has no room, with the
/// arena unchanged.
extern "C" void *DST_mem_ptr(DST_arena *arena, int n) {
    if (!arena || n < 0) return nullptr;
    const size_t need = round_up(static_cast<size_t>(n));
    if (need <= static_cast<size_t>(arena->bytes_left)) {
        char *piece = arena->next_free;
        arena->next_free += need;
        arena->bytes_left -= static_cast<kx_int32>(need);
        dst::unpoison(piece, static_cast<size_t>(n));
        return piece;
    }
    const size_t standard = static_cast<size_t>(arena->bsize);
    const size_t size = need + kLink <= standard ? standard : need + kLink;
    char *block = static_cast<char *>(std::malloc(size));
    if (!block) return nullptr;
    std::memcpy(block, &arena->blocks, kLink);
    arena->blocks = block;
    char *piece = block + kLink;
    arena->next_free = piece + need;
    arena->bytes_left = static_cast<kx_int32>(size - kLink - need);
    // the link word stays addressable: DST_mem_free reads it
    dst::poison(piece, size - kLink);
    dst::unpoison(piece, static_cast<size_t>(n));
    return piece;
}

/// A copy of text (with its NUL) inside the arena; NULL for NULL or when the
/// heap has no room.
extern "C" char *DST_mem_str_ptr(DST_arena *arena, const char *text) {
    if (!text) return nullptr;
    const size_t size = std::strlen(text) + 1;
    if (size > static_cast<size_t>(INT_MAX)) return nullptr;
    char *copy = static_cast<char *>(DST_mem_ptr(arena, static_cast<int>(size)));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

/// Returns every block and the record to the heap; NULL is ignored.
extern "C" void DST_mem_free(DST_arena *arena) {
    if (!arena) return;
    void *block = arena->blocks;
    while (block) {
        void *older;
        std::memcpy(&older, block, kLink);
        std::free(block);
        block = older;
    }
    std::free(arena);
}
