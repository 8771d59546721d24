// The host's hooks for its tests, fuzz targets and benchmarks (declared in
// kx_test_hooks.h): linked only into kxtav_testing, never into the shipped
// library.
#include "kx_test_hooks.h"

#include "err_state.h"
#include "kx_dst.h"

extern "C" {

void ERR_set_quiet(int quiet) {
    kxhost::g_quiet = quiet;
}

void ERR_fail_alloc_after(int n) {
    kxhost::g_fail_after = n > 0 ? n : 0;
}

long ERR_alloc_count(void) {
    return kxhost::g_alloc_count;
}

long ERR_live_blocks(void) {
    return kxhost::g_live;
}

int ERR_report_count(void) {
    return kxhost::g_report_total;
}

const kx_report *ERR_last_report(int back) {
    using kxhost::g_report_total;
    if (back < 0 || back >= kxhost::kReportsKept || back >= g_report_total) return nullptr;
    return &kxhost::g_reports[(g_report_total - 1 - back) % kxhost::kReportsKept];
}

void ERR_clear_reports(void) {
    kxhost::g_report_total = 0;
}

int KX_host_pool_free(int size_class) {
    return DST_ds_free_count(size_class);
}

}  // extern "C"
