// The host's recorded reports (kx_test_hooks.h) held against the messages a
// test expects (messages.h), for the tests that link the host's test hooks.
#ifndef KX_TEST_REPORTS_H
#define KX_TEST_REPORTS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_test_hooks.h"
#include "messages.h"

namespace kxtest {

/// Whether r is message m at severity: set, number and the whole text.
inline ::testing::AssertionResult is_report(const kx_report *r, const Message &m, int severity = KX_ERROR) {
    if (!r) return ::testing::AssertionFailure() << "no report, expected " << m;
    if (r->set != m.set || r->number != m.number || r->severity != severity || r->text != m.text)
        return ::testing::AssertionFailure()
               << "report " << r->set << "/" << r->number << " severity " << r->severity << " \"" << r->text
               << "\", expected " << m << " severity " << severity;
    return ::testing::AssertionSuccess();
}

/// Whether the latest report is message m at severity.
inline ::testing::AssertionResult last_report_is(const Message &m, int severity = KX_ERROR) {
    return is_report(ERR_last_report(0), m, severity);
}

/// The numbers of the reports recorded since the last clear, oldest first.
inline std::vector<int> reported_numbers() {
    std::vector<int> out;
    for (int i = ERR_report_count() - 1; i >= 0; --i)
        if (const kx_report *r = ERR_last_report(i)) out.push_back(r->number);
    return out;
}

}  // namespace kxtest

#endif
