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
extern KX_API const kx_error *const err__malloc;

/** size bytes from the C heap, or null (also when the failure switch fires). */
KX_API void *ERR_malloc(size_t size);
/** Releases a block of ERR_malloc. */
KX_API void ERR_free(void *block);

/* The two severities of a report: after an error the operation that reports
 * it fails; after a warning it goes on. */
#define KX_WARNING 2
#define KX_ERROR 3

/** Reports a catalogued message: the catalog's text for (set, number), else
 *  deftext, formatted printf-style; severity KX_ERROR or KX_WARNING. */
KX_API void ERR_report_cat(nl_catd catalog, int set, int number, int severity, const char *deftext, ...);
/** Reports a prepared error. */
KX_API void ERR_report(const kx_error *error);

/** Name put in front of every report line on stderr (default: the program's
 *  short name). A program that wants reports elsewhere installs a handler
 *  with KX_set_report_handler (kx_host.h). */
KX_API void ERR_set_program(const char *name);

/* Reports message NAME of the message table (number TAV_MSG_NAME, default
 * text err_tav_STR_NAME, both from GENSRC/tav_errors.h) at a severity, with
 * the text's arguments: KX_REPORT(KX_ERROR, cannot_open, name, why).
 * (C++20 and C23: it needs __VA_OPT__.) */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L)
#define KX_REPORT(severity, NAME, ...)                                         \
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_##NAME, (severity), \
                   err_tav_STR_##NAME __VA_OPT__(, ) __VA_ARGS__)
#endif

KX_END_C

#endif
