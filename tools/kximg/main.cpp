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
    // names and texts from files may hold escape sequences: not for a terminal
    const std::string line = terminal_text(report_line(severity, shown_text(text), rest));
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
            "usage: kximg [-q] COMMAND [OPTIONS] ARGS...\n"
            "       kximg --help | --version\n"
            "       kximg help COMMAND | kximg COMMAND --help\n\n"
            "Moves pictures between Pixar picture files (.pic) and PNG, PPM and PAM,\n"
            "one picture or a numbered frame sequence (shot.#.pic) at a time.\n"
            "A .pic output has 8-bit samples; --depth 12 writes 12-bit .pic files, which\n"
            "kximg and the Pixar plug-in cannot read back (they read 8-bit files only).\n\n"
            "commands:\n");
    for (const Command &c : kCommands) fprintf(to, "  %-10s%s\n", c.name, c.summary);
    fprintf(to,
            "\n-q (--quiet) and --progress may come before COMMAND as well as after it;\n"
            "every other option follows COMMAND.\n"
            "'-' is standard input or output. Exit status: 0 success, 1 failure, 2 usage error.\n");
}

// The options that may stand before the command word, as in "kximg -q info
// FILE": each is handed to the command as if it followed the word.
bool is_leading_option(const char *arg) {
    for (const char *o : {"-q", "--quiet", "--progress"})
        if (strcmp(arg, o) == 0) return true;
    return false;
}

const Command *find_command(const char *word) {
    for (const Command &c : kCommands)
        if (strcmp(word, c.name) == 0) return &c;
    return nullptr;
}

// Text output that did not reach its file fails the command, whatever it
// was: a listing cut short on a full disk is no success. A picture written
// to standard output that failed has said why already.
int finish_stdout(int status) {
    if (flush_stdout() && !ferror(stdout)) return status;
    if (stdout_output_failed()) return kExitFail;
    set_report_subject("");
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
        if (first_error.empty() && severity >= kError) {
            // without the file's name in front: the text goes into a line that has it
            report_line(severity, shown_text(text.c_str()), first_error);
        }
        if (show) on_report(nullptr, 0, 0, severity, text.c_str());
    }
    g_held.clear();
    return first_error;
}

}  // namespace kximg

int main(int argc, char **argv) {
    using namespace kximg;
    KX_set_report_handler(on_report, nullptr);
    int at = 1;
    std::vector<char *> leading;
    for (; at < argc && is_leading_option(argv[at]); ++at) leading.push_back(argv[at]);
    if (at == argc) {
        // no command at all: how to give one, where errors go
        print_help(stderr);
        return kExitUsage;
    }
    const char *word = argv[at];
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 ||
        (strcmp(word, "help") == 0 && at + 1 == argc)) {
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
        const Command *c = find_command(argv[at + 1]);
        if (!c) {
            KXIMG_REPORT(kError, cli_unknown_command, argv[at + 1]);
            return kExitUsage;
        }
        char help[] = "--help";
        std::vector<char *> args = {help};
        args.insert(args.end(), argv + at + 2, argv + argc);
        return finish_stdout(c->run(std::span<char *const>(args.data(), args.size())));
    }
    const Command *c = find_command(word);
    if (!c) {
        // "kximg -j 4 convert ...": say where the option goes
        if (word[0] == '-' && word[1] != '\0')
            KXIMG_REPORT(kError, cli_global_option, word);
        else
            KXIMG_REPORT(kError, cli_unknown_command, word);
        return kExitUsage;
    }
    install_cleanup_handlers();
    // the leading options first: "--" among the command's own stays where it was
    std::vector<char *> args = leading;
    args.insert(args.end(), argv + at + 1, argv + argc);
    const int status = c->run(std::span<char *const>(args.data(), args.size()));
    flush_reports();
    return finish_stdout(status);
}
