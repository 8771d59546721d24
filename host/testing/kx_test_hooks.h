/* Hooks of the host library for its own tests, fuzz targets and benchmarks:
 * make allocations fail, count them, silence reports and read them back,
 * and look into the base utilities' tables. They are defined only in the
 * static kxtav_testing library (host/testing, base/testing), which the
 * tests link instead of libkxtav.so: never installed, never in the shipped
 * library. An embedding program takes reports through KX_set_report_handler
 * (kx_host.h) instead. */
#ifndef KX_TEST_HOOKS_H
#define KX_TEST_HOOKS_H

#include "kx_dst.h"
#include "kx_error.h"

KX_BEGIN_C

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

/** The host's own pool of texts (tav__free_obj releases pooled labels into it):
 *  the slots on the free list of a size class, -1 for no such class. */
int KX_host_pool_free(int size_class);

/** The count of definitions of the interned entry holding text, 0 when none. */
int STR_count_of(const char *text);
/** Size class of a pooled text of n characters, -1 when none. */
int DST_ds_class(int n);
/** Slots on a class's free list, -1 for no such class. */
int DST_ds_free_count(int size_class);
/** The arena that pooled-string slots are carved from. */
const DST_arena *DST_ds_pool(void);

KX_END_C

#endif
