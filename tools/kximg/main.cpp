// kximg: converts, describes and verifies Pixar picture files and frame
// sequences through the host's image plug-ins. This file picks the command
// and owns how reports reach the user.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "kx_host.h"

#ifndef KXIMG_VERSION
#define KXIMG_VERSION "1.0.0"
#endif

namespace kximg {

namespace {

bool g_quiet = false;
bool g_muted = false;
std::string g_subject;             // what the reports are about; empty: nothing in particular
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
    std::string name = g_subject;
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
    line += severity >= kError ? "error: " : "warning: ";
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
    const bool error = severity >= kError;
    std::string rest;
    const std::string line = report_line(severity, shown_text(text), rest);
    if (error) g_last_error = rest;
    if (!g_quiet) {
        Progress::interrupt();
        fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    if (error) g_errors[g_error_total++ % kKeptErrors] = line;
}

struct Command {
    const char *name;
    int (*run)(std::span<char *const>);
    const char *summary;
};

constexpr Command kCommands[] = {
    {"convert", cmd_convert, "convert a picture or a frame sequence between .pic, PNG, PPM and PAM"},
    {"info", cmd_info, "describe pictures (--json for JSON)"},
    {"verify", cmd_verify, "decode every scanline of pictures or sequences"},
    {"plugins", cmd_plugins, "list the loaded image plug-ins and their descriptors"},
    {"generate", cmd_generate, "write a test picture (gradients, flat areas, matte)"},
};

void print_help(FILE *to) {
    fprintf(to,
            "usage: kximg COMMAND [OPTIONS] ARGS...\n"
            "       kximg --help | --version\n"
            "       kximg help COMMAND | kximg COMMAND --help\n\n"
            "Moves pictures between Pixar picture files (.pic) and PNG, PPM and PAM,\n"
            "one picture or a numbered frame sequence (shot.#.pic) at a time.\n"
            "A .pic output has 8-bit samples; --depth 12 writes 12-bit .pic files, which\n"
            "kximg and the Pixar plug-in cannot read back (they read 8-bit files only).\n\n"
            "commands:\n");
    for (const Command &c : kCommands) fprintf(to, "  %-10s%s\n", c.name, c.summary);
    fprintf(to, "\n'-' is standard input or output. Exit status: 0 success, 1 failure, 2 usage error.\n");
}

const Command *find_command(const char *word) {
    for (const Command &c : kCommands)
        if (strcmp(word, c.name) == 0) return &c;
    return nullptr;
}

// Text output that did not reach its file fails the command, whatever it
// was: a listing cut short on a full disk is no success.
int finish_stdout(int status) {
    if (flush_stdout() && !ferror(stdout)) return status;
    KXIMG_REPORT(kError, cli_stdout_error, strerror(g_stdout_errno ? g_stdout_errno : EIO));
    return kExitFail;
}

}  // namespace

void set_report_subject(const std::string &subject, std::vector<std::string> names) {
    g_subject = subject;
    g_names = std::move(names);
    g_names.push_back(subject);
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
        if (first_error.empty() && severity >= 3) first_error = text;
        if (show) on_report(nullptr, 0, 0, severity, text.c_str());
    }
    g_held.clear();
    return first_error;
}

}  // namespace kximg

int main(int argc, char **argv) {
    using namespace kximg;
    KX_set_report_handler(on_report, nullptr);
    if (argc < 2) {
        // no command at all: how to give one, where errors go
        print_help(stderr);
        return kExitUsage;
    }
    const char *word = argv[1];
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 || (strcmp(word, "help") == 0 && argc == 2)) {
        print_help(stdout);
        return finish_stdout(kExitOk);
    }
    if (strcmp(word, "--version") == 0) {
        printf("kximg %s\n", KXIMG_VERSION);
        return finish_stdout(kExitOk);
    }
    // the catalog for every text from here on, and the plug-ins for the commands
    KX_init();
    if (strcmp(word, "help") == 0) {
        // "kximg help convert" is "kximg convert --help"
        const Command *c = find_command(argv[2]);
        if (!c) {
            KXIMG_REPORT(kError, cli_unknown_command, argv[2]);
            return kExitUsage;
        }
        char help[] = "--help";
        std::vector<char *> args = {help};
        args.insert(args.end(), argv + 3, argv + argc);
        return finish_stdout(c->run(std::span<char *const>(args.data(), args.size())));
    }
    const Command *c = find_command(word);
    if (!c) {
        KXIMG_REPORT(kError, cli_unknown_command, word);
        return kExitUsage;
    }
    install_cleanup_handlers();
    const int status = c->run(std::span<char *const>(argv + 2, size_t(argc - 2)));
    flush_reports();
    return finish_stdout(status);
}
