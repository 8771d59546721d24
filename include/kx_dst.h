/* Pooled strings in power-of-two size classes, bump arenas and LIFO free
 * lists. Process-wide and unlocked: one thread at a time. The host library
 * holds the one copy; it exports DST_ds_copy and DST_ds_free, which a
 * plug-in resolves from the host that loads it, so that its pooled texts go
 * back to the same free lists, and keeps the rest to itself. */
#ifndef KX_DST_H
#define KX_DST_H

#include "kx_cstandard.h"

KX_BEGIN_C

#define DST_CLASS_COUNT 8
#define DST_MAX_TEXT 1021

/** A bump allocator over a chain of heap blocks. */
typedef struct DST_arena {
    void *blocks;        /* newest block; its first word links to the older one */
    char *next_free;     /* first unused byte of the newest block */
    kx_int32 bsize;      /* bytes of a standard block, link word included */
    kx_int32 bytes_left; /* unused bytes after next_free */
} DST_arena;

/** An empty text in a slot with room for n characters; null when n has no class. */
char *DST_ds_alloc(int n);
/** Pooled copy of text; null for null or a text longer than 1021. */
KX_API char *DST_ds_copy(const char *text);
/** Puts a pooled text's slot back on its class's free list; null is ignored. */
KX_API void DST_ds_free(char *text);
/** Empties all free lists; texts in use stay valid. */
void DST_ds_purge(void);

/** A new arena without a block (bsize 512 for k < 4, else k rounded up plus the link word). */
DST_arena *DST_mem_init(unsigned capacity);
/** n bytes (rounded up to the link word's size) from the arena. */
void *DST_mem_ptr(DST_arena *arena, int n);
/** A copy of text inside the arena. */
char *DST_mem_str_ptr(DST_arena *arena, const char *text);
/** Returns every block and the record to the heap; null is ignored. */
void DST_mem_free(DST_arena *arena);

/** The list's first node, or a new heap block of size; null (reported) when none. */
void *DST_malloc(void **head, int size);
/** Links node in front of head and returns the new head. */
void *DST_free(void *node, void *head);
/** Frees every node of the list; returns null. */
void *DST_purge(void *head);

KX_END_C

#endif
