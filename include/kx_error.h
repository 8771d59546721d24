/* The host's allocator and its catalogued reports, with the hooks that
 * tests use to make allocations fail and to read back what was reported. */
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

/* ---- hooks for programs and tests */

/** Name put in front of every report line (default: the program's short name). */
void ERR_set_program(const char *name);
/** 0: reports go to stderr (default); 1: they are only recorded. */
void ERR_set_quiet(int quiet);
/** Makes the n-th ERR_malloc from now fail (1: the next one); 0 turns it off. */
void ERR_fail_alloc_after(int n);
/** Number of ERR_malloc calls that succeeded since the process started. */
long ERR_alloc_count(void);
/** Number of ERR_malloc blocks not yet released. */
long ERR_live_blocks(void);

/** One recorded report. */
typedef struct kx_report {
    int set;
    int number;
    int severity;
    char text[1024]; /* formatted message */
} kx_report;

/** Number of reports recorded since the last ERR_clear_reports. */
int ERR_report_count(void);
/** The report back steps before the latest (0: the latest); null when there is none.
 *  The last 64 reports are kept. */
const kx_report *ERR_last_report(int back);
/** Forgets the recorded reports. */
void ERR_clear_reports(void);

KX_END_C

#endif
