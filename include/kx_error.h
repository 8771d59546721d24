/* The host's allocator and its catalogued reports, as the plug-ins and
 * programs on the host use them. */
#ifndef KX_ERROR_H
#define KX_ERROR_H

#include <nl_types.h>

#include "kx_cstandard.h"

KX_BEGIN_C

/** A prepared error that ERR_report can report. */
typedef struct kx_error {
    int set;
    int number;
    int severity;
    const char *text; /* default text */
} kx_error;

/* The host's error object for exhausted memory. */
extern const kx_error *const err__malloc;

/** size bytes from the C heap, or null (also when the failure switch fires). */
void *ERR_malloc(size_t size);
/** Releases a block of ERR_malloc. */
void ERR_free(void *block);

/** Reports a catalogued message: the catalog's text for (set, number), else
 *  deftext, formatted printf-style; severity 3 is an error, 2 a warning. */
void ERR_report_cat(nl_catd catalog, int set, int number, int severity, const char *deftext, ...);
/** Reports a prepared error. */
void ERR_report(const kx_error *error);

/** Name put in front of every report line on stderr (default: the program's
 *  short name). A program that wants reports elsewhere installs a handler
 *  with KX_set_report_handler (kx_host.h). */
void ERR_set_program(const char *name);

KX_END_C

#endif
