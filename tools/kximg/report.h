// How kximg's reports reach the user: every report of the host, its
// plug-ins and kximg itself becomes one line "kximg: NAME: error: TEXT",
// under the name of what it is about, held back, recorded or dropped as
// the command asks. kximg reports as the host and the plug-in do, through
// KX_REPORT (kx_error.h) with KX_ERROR or KX_WARNING and a message of the
// table, which this header brings along.
#ifndef KXIMG_REPORT_H
#define KXIMG_REPORT_H

#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "kx_tav.h"

namespace kximg {

/// Sends every report of the host and its plug-ins through kximg's lines.
void install_report_handler();
/// Names what the reports from here on are about, the NAME of every line
/// "kximg: NAME: error: TEXT" (empty: no NAME). A text that starts with one
/// of names (or subject) and ": " is shown under that name instead.
void set_report_subject(const std::string &subject, std::vector<std::string> names = {});
/// The output that the reports made while an AboutOutput lives are about:
/// their lines go under its name instead of the subject's, so that a write
/// that fails (a full disk) names the output, not the input. Empty: under
/// the subject. set_report_subject clears it.
void set_report_output(const std::string &output);
/// While one lives, reports are about the output of set_report_output.
class AboutOutput {
   public:
    AboutOutput();
    ~AboutOutput();
    AboutOutput(const AboutOutput &) = delete;
    AboutOutput &operator=(const AboutOutput &) = delete;

   private:
    bool was_;
};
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

#endif
