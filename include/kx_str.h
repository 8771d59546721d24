/* Interned, reference-counted strings and the small string helpers behind
 * them. Process-wide and unlocked: one thread at a time. The host library
 * holds the one table; it exports STR_define, which a plug-in resolves from
 * the host that loads it, and keeps the rest to itself. */
#ifndef KX_STR_H
#define KX_STR_H

#include "kx_cstandard.h"

KX_BEGIN_C

#define STR_TABLE_SIZE 1023

/** One distinct text of the table. */
typedef struct STR_entry {
    struct STR_entry *next;
    kx_int32 count;
    char *string;
} STR_entry;

/** The table's shared copy of text, null when the heap has no room. */
KX_API char *STR_define(const char *text);
/** Releases one definition of a text with the same bytes; always 0. */
int STR_undefine(const char *text);
/** STR_undefine for each element up to the null one, then frees the array; always 0. */
int STR_undefine_array(char **array);
/** Bucket of text for modulus (h = h * 33 + byte, 32-bit wrapping). */
int STR_hash(const char *text, unsigned modulus);
/** 0 when equal, negative/positive by unsigned bytes; null sorts first. */
int STR_compare(const char *a, const char *b);
/** A new heap copy of text (free() it), null when the heap has no room. */
char *STR_save(const char *text);
/** Bytes before the NUL; 0 for null. */
int STR_length(const char *text);
/** Resizes (or makes, for null) a heap text to n + 1 bytes, NUL at index n. */
char *STR_more(char *text, int n);

KX_END_C

#endif
