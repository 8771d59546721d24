// The host's reports kept as text for a front-end that shows them its own
// way (an OpenImageIO error, a GError): the errors and the warnings, a line
// each, collected by a handler installed with KX_set_report_handler. Header
// only, for the integrations in this tree; not installed.
#ifndef KX_COLLECTED_REPORTS_H
#define KX_COLLECTED_REPORTS_H

#include <string>

#include "kx_error.h"

namespace kxreports {

struct Reports {
    std::string errors;
    std::string warnings;

    std::string text() const {
        if (warnings.empty()) return errors;
        if (errors.empty()) return warnings;
        return errors + "\n" + warnings;
    }
    bool empty() const { return errors.empty() && warnings.empty(); }
};

inline void add_line(std::string &to, const char *text) {
    if (!to.empty()) to += '\n';
    to += text ? text : "";
}

/// The handler: context is the Reports. Called by the host, from C, on the
/// thread that makes the host calls.
inline void collect(void *context, int, int, int severity, const char *text) noexcept {
    auto *r = static_cast<Reports *>(context);
    try {
        add_line(severity >= KX_ERROR ? r->errors : r->warnings, text);
    } catch (...) {
        // out of memory while keeping a report: the failure still shows
    }
}

}  // namespace kxreports

#endif
