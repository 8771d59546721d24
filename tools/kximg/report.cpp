// How reports reach the user: every report of the host, its plug-ins and
// kximg itself comes to one handler, which writes it as a line of its own
// under the name of what it is about, or holds it back under --quiet.
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "GENSRC/tav_literals.h"
#include "json.h"
#include "kx_host.h"
#include "options.h"
#include "progress.h"
#include "safe_output.h"

namespace kximg {

namespace {

bool g_quiet = false;
bool g_muted = false;
std::string g_subject;  // what the reports are about; empty: nothing in particular
std::string g_output;   // what they are about while g_about_output holds
bool g_about_output = false;
std::vector<std::string> g_names;  // files whose texts may start with their name
std::string g_last_error;
int g_stdout_errno = 0;  // why standard output failed, when it did
// under --quiet, the error lines since the last flush_reports (the latest 64)
constexpr size_t kKeptErrors = 64;
std::string g_errors[kKeptErrors];
size_t g_error_total = 0;

// reports held back by hold_reports, with their severities
bool g_holding = false;
std::vector<std::pair<int, std::string>> g_held;

// "kximg: NAME: error: TEXT". The format layer's texts start with the file
// they are about; the line names it once, in front.
std::string report_line(int severity, const std::string &text, std::string &rest_out) {
    std::string name = g_about_output && !g_output.empty() ? g_output : g_subject;
    std::string_view rest = text;
    for (const std::string &n : g_names) {
        if (!n.empty() && rest.size() > n.size() + 2 && rest.substr(0, n.size()) == n &&
            rest.substr(n.size(), 2) == ": ") {
            name = n;
            rest.remove_prefix(n.size() + 2);
            break;
        }
    }
    rest_out = rest;
    std::string line = "kximg: ";
    if (!name.empty()) line += name + ": ";
    line += severity >= KX_ERROR ? TAV_LITERAL_HARD_KXIMG_ERROR ": " : TAV_LITERAL_HARD_KXIMG_WARNING ": ";
    line += rest;
    return line;
}

// Every report of the host, its plug-ins and kximg itself comes here. A
// plug-in names the file it was given, which for an output is a hidden
// temporary the user never asked for: the text names the target instead.
void on_report(void *, int, int, int severity, const char *text) {
    if (g_muted) return;
    if (g_holding) {
        g_held.emplace_back(severity, text);
        return;
    }
    const bool error = severity >= KX_ERROR;
    std::string rest;
    // names and texts from files may hold escape sequences: not for a terminal
    const std::string line = terminal_text(report_line(severity, with_target_names(text), rest));
    if (error) g_last_error = rest;
    if (!g_quiet) {
        Progress::interrupt();
        fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    if (error) g_errors[g_error_total++ % kKeptErrors] = line;
}

}  // namespace

void install_report_handler() {
    KX_set_report_handler(on_report, nullptr);
}

// Text output that did not reach its file fails the command, whatever it
// was: a listing cut short on a full disk is no success. A picture written
// to standard output that failed has said why already.
int finish_stdout(int status) {
    if (flush_stdout() && !ferror(stdout)) return status;
    if (stdout_output_failed()) return kExitFail;
    set_report_subject("");
    KX_REPORT(KX_ERROR, cli_stdout_error, strerror(g_stdout_errno ? g_stdout_errno : EIO));
    return kExitFail;
}

void set_report_subject(const std::string &subject, std::vector<std::string> names) {
    g_subject = subject;
    g_output.clear();
    g_names = std::move(names);
    g_names.push_back(subject);
}

void set_report_output(const std::string &output) {
    g_output = output;
}

AboutOutput::AboutOutput() : was_(g_about_output) {
    g_about_output = true;
}

AboutOutput::~AboutOutput() {
    g_about_output = was_;
}

bool flush_stdout() {
    errno = 0;
    if (fflush(stdout) == 0) return true;
    if (!g_stdout_errno) g_stdout_errno = errno;
    return false;
}

std::string last_error() {
    return g_last_error;
}

void clear_last_error() {
    g_last_error.clear();
}

void set_quiet(bool quiet) {
    g_quiet = quiet;
}

bool quiet() {
    return g_quiet;
}

void mute_reports(bool mute) {
    g_muted = mute;
}

void flush_reports() {
    // flushed after every file, 64 errors are plenty
    const size_t kept = g_error_total < kKeptErrors ? g_error_total : kKeptErrors;
    // --quiet --progress: the line goes before the errors
    if (kept) Progress::interrupt();
    for (size_t i = g_error_total - kept; i < g_error_total; ++i)
        fprintf(stderr, "%s\n", g_errors[i % kKeptErrors].c_str());
    g_error_total = 0;
}

void hold_reports() {
    g_holding = true;
    g_held.clear();
}

std::string release_reports(bool show) {
    g_holding = false;
    std::string first_error;
    for (const auto &[severity, text] : g_held) {
        if (first_error.empty() && severity >= KX_ERROR) {
            // without the file's name in front: the text goes into a line that has it
            report_line(severity, with_target_names(text.c_str()), first_error);
        }
        if (show) on_report(nullptr, 0, 0, severity, text.c_str());
    }
    g_held.clear();
    return first_error;
}

}  // namespace kximg
