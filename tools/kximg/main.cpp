// kximg: converts, describes and verifies Pixar picture files and frame
// sequences through the host's image plug-ins. This file picks the command
// and owns how reports reach the user.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "kx_host.h"

#ifndef KXIMG_VERSION
#define KXIMG_VERSION "1.0.0"
#endif

namespace kximg {

namespace {

std::string g_prefix = "kximg";
bool g_quiet = false;
bool g_muted = false;
// under --quiet, the errors since the last flush_reports (the latest 64)
constexpr size_t kKeptErrors = 64;
std::string g_errors[kKeptErrors];
size_t g_error_total = 0;

// reports held back by hold_reports, with their severities
bool g_holding = false;
std::vector<std::pair<int, std::string>> g_held;

// Every report of the host, its plug-ins and kximg itself comes here. A
// plug-in names the file it was given, which for an output is a hidden
// temporary the user never asked for: the text names the target instead.
void on_report(void *, int, int, int severity, const char *text) {
    if (g_muted) return;
    if (g_holding) {
        g_held.emplace_back(severity, text);
        return;
    }
    const bool error = severity >= 3;
    const std::string shown = shown_text(text);
    if (!g_quiet) {
        fprintf(stderr, "%s: %s: %s\n", g_prefix.c_str(), error ? "error" : "warning", shown.c_str());
        return;
    }
    if (error) g_errors[g_error_total++ % kKeptErrors] = shown;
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

void print_help() {
    printf(
        "usage: kximg COMMAND [OPTIONS] ARGS...\n"
        "       kximg --help | --version\n"
        "       kximg COMMAND --help\n\n"
        "Moves pictures between Pixar picture files (.pic) and PNG, PPM and PAM,\n"
        "one picture or a numbered frame sequence (shot.#.pic) at a time.\n\n"
        "commands:\n");
    for (const Command &c : kCommands) printf("  %-10s%s\n", c.name, c.summary);
    printf("\n'-' is standard input or output. Exit status: 0 success, 1 failure, 2 usage error.\n");
}

}  // namespace

void set_report_prefix(const std::string &prefix) {
    g_prefix = prefix;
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
        fprintf(stderr, "%s: error: %s\n", g_prefix.c_str(), g_errors[i % kKeptErrors].c_str());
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
        print_help();
        return kExitUsage;
    }
    const char *word = argv[1];
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 || strcmp(word, "help") == 0) {
        print_help();
        return kExitOk;
    }
    if (strcmp(word, "--version") == 0) {
        printf("kximg %s\n", KXIMG_VERSION);
        return kExitOk;
    }
    // the catalog for every text from here on, and the plug-ins for the commands
    KX_init();
    for (const Command &c : kCommands) {
        if (strcmp(word, c.name) != 0) continue;
        install_cleanup_handlers();
        int status = c.run(std::span<char *const>(argv + 2, size_t(argc - 2)));
        flush_reports();
        if (fflush(stdout) != 0 && status == kExitOk) status = kExitFail;
        return status;
    }
    KXIMG_REPORT(kError, cli_unknown_command, word);
    return kExitUsage;
}
