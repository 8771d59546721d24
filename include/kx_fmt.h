/* The host's table of named resolutions, walked one entry at a time. */
#ifndef KX_FMT_H
#define KX_FMT_H

#include <nl_types.h>

#include "kx_cstandard.h"

KX_BEGIN_C

/** One named resolution. */
typedef struct resolution_entry {
    const char *name;
    kx_int32 width;
    kx_int32 height;
    kx_float32 aspect;
} resolution_entry;

/** Restarts the walk of the resolution table. */
KX_API void FMT_init(nl_catd catalog);
/** The next entry of the walk, null after the last. */
KX_API const resolution_entry *FMT_info(void);
/** The entry a reader of key names a width x height picture by: one whose
 *  name starts with the key first, then a "pixar" one, then any; null when
 *  no entry has that size. Leaves the walk of FMT_info where it was. For
 *  programs: a plug-in finds the same entry by walking with FMT_init and
 *  FMT_info, the only parts of the table it relies on. */
KX_API const resolution_entry *FMT_find(const char *key, kx_int32 width, kx_int32 height);
/** Installs a table of count entries in place of the built-in one (null: the
 *  built-in table again). The entries must outlive their use. */
KX_API void FMT_set_table(const resolution_entry *entries, size_t count);

KX_END_C

#endif
