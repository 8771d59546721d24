// The allocator's failure switch and counts, and the last reports kept:
// err.cpp keeps them, and the tests' hooks (testing/kx_test_hooks.cpp) set
// and read them. Hidden in the library like everything not marked KX_API.
#ifndef KX_ERR_STATE_H
#define KX_ERR_STATE_H

#include "kx_test_hooks.h"

namespace kxhost {

extern int g_fail_after;  // 0: off; n: the n-th allocation from now fails
extern long g_alloc_count;
extern long g_live;
extern int g_quiet;
inline constexpr int kReportsKept = 64;
extern kx_report g_reports[kReportsKept];
extern int g_report_total;

}  // namespace kxhost

#endif
