// How kximg and its format layer report: every catalogued text of the tool
// goes through KXIMG_REPORT with its severity, so that one place decides
// which messages stop the work (errors) and which only tell (warnings).
#ifndef KXIMG_REPORT_H
#define KXIMG_REPORT_H

#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "kx_tav.h"

namespace kximg {

/// The host's severities: an error stops what it is about, a warning does not.
inline constexpr int kWarning = 2;
inline constexpr int kError = 3;

}  // namespace kximg

/// Reports message msg of the table (TAV_MSG_msg, err_tav_STR_msg) at
/// severity kError or kWarning with the text's arguments.
#define KXIMG_REPORT(severity, msg, ...)                                             \
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_##msg, ::kximg::severity, \
                   err_tav_STR_##msg __VA_OPT__(, ) __VA_ARGS__)

#endif
