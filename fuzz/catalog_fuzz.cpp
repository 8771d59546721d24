// Fuzz target of the message catalog check: the input is a binary catalog.
// The check runs on the input itself, a buffer of exactly its size, so the
// sanitizer sees any read past it. Then the input is opened as KX_MSG_CAT,
// as every program of ours opens a catalog: one the check refuses must leave
// the built-in texts and one warning; one it passes is used: every text of
// the sets the host and its plug-ins ask for is looked up and read to its
// end, and reports of several kinds of conversion are formatted through it.
// A passed catalog that crashes the C library or the host is a finding.
// Built with libFuzzer (KX_FUZZ) and, with replay_main.cpp, as a plain
// program that replays corpus_catalog/ and the crashers.
#include <nl_types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "catalog_check.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "mem_file.h"

namespace {

// Numbers beyond every message and literal of ours, in the sets we use.
constexpr int kLastNumber = 320;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "catalog_fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ERR_set_quiet(1), true);
    (void)quiet;
    const bool ok = kxhost::catalog_bytes_ok(data, size);

    MemFile file(data, size);
    if (!file.ok()) return 0;
    setenv("KX_MSG_CAT", file.path.c_str(), 1);
    ERR_clear_reports();
    KX_open_catalog();
    if (!ok) {
        const kx_report *r = ERR_last_report(0);
        if (tav__msg_cat != (nl_catd)-1 || ERR_report_count() != 1 || !r ||
            r->number != TAV_MSG_catalog_damaged)
            fail("a refused catalog was used, or not reported once");
        return 0;
    }
    size_t total = 0;
    for (int set : {TAV_SET_LITERALS, TAV_SET_MESSAGES})
        for (int n = 0; n <= kLastNumber; ++n) total += strlen(catgets(tav__msg_cat, set, n, ""));
    // the host takes a catalog text only where its conversions match the
    // default's; each of these defaults has other ones
    ERR_clear_reports();
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_read_scan, 2, err_tav_STR_bad_read_scan, 7,
                   "why");
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_magic, 2, err_tav_STR_pxr_bad_magic,
                   "name", 0x1234u, 0xe880u);
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_pxr_bad_tile_size, 2,
                   err_tav_STR_pxr_bad_tile_size, "name", -1, 40000);
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_decode, 2, err_tav_STR_bad_decode, 3);
    for (int i = 0; i < ERR_report_count(); ++i) total += strlen(ERR_last_report(i)->text);
    // back to the built-in texts, as a program without a catalog has them
    setenv("KX_MSG_CAT", "", 1);
    KX_open_catalog();
    if (total == SIZE_MAX) abort();  // keeps the reads
    return 0;
}
