// How kximg's reports reach the user: every report of the host, its
// plug-ins and kximg itself becomes one line "kximg: NAME: error: TEXT",
// under the name of what it is about, held back, recorded or dropped as
// the command asks. Every catalogued text of the tool goes through
// KXIMG_REPORT with its severity, so that one place decides which messages
// stop the work (errors) and which only tell (warnings).
#ifndef KXIMG_REPORT_H
#define KXIMG_REPORT_H

#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "kx_tav.h"

namespace kximg {

/// The host's severities: an error stops what it is about, a warning does not.
inline constexpr int kWarning = 2;
inline constexpr int kError = 3;

/// Sends every report of the host and its plug-ins through kximg's lines.
void install_report_handler();
/// Names what the reports from here on are about, the NAME of every line
/// "kximg: NAME: error: TEXT" (empty: no NAME). A text that starts with one
/// of names (or subject) and ": " is shown under that name instead.
void set_report_subject(const std::string &subject, std::vector<std::string> names = {});
/// Flushes standard output, remembering why it failed for the exit status.
bool flush_stdout();
/// status, or kExitFail after a report when text output did not reach
/// standard output: a listing cut short on a full disk is no success.
int finish_stdout(int status);
/// The text of the latest error reported since clear_last_error.
std::string last_error();
void clear_last_error();
/// --quiet: reports are recorded only, and errors among them are printed by
/// flush_reports; warnings and notes are dropped.
void set_quiet(bool quiet);
bool quiet();
void flush_reports();
/// While set, reports are dropped: for a request that is asked again at once.
void mute_reports(bool mute);
/// Holds the reports that follow back instead of showing them, until
/// release_reports: shown then when show is true, else dropped. Returns the
/// text of the first error held (empty when none).
void hold_reports();
std::string release_reports(bool show);

}  // namespace kximg

/// Reports message msg of the table (TAV_MSG_msg, err_tav_STR_msg) at
/// severity kError or kWarning with the text's arguments.
#define KXIMG_REPORT(severity, msg, ...)                                             \
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_##msg, ::kximg::severity, \
                   err_tav_STR_##msg __VA_OPT__(, ) __VA_ARGS__)

#endif
