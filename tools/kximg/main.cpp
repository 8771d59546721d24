// kximg: converts, describes and verifies Pixar picture files and frame
// sequences through the host's image plug-ins. This file picks the command.
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "kx_host.h"
#include "options.h"
#include "report.h"
#include "safe_output.h"

#ifndef KXIMG_VERSION
#define KXIMG_VERSION "1.0.0"
#endif

namespace kximg {

namespace {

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
    for (const Command *c : all_commands()) fprintf(to, "  %-10s%s\n", c->name, c->summary);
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

}  // namespace

}  // namespace kximg

int main(int argc, char **argv) {
    using namespace kximg;
    buffer_stdout();
    install_report_handler();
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
            KX_REPORT(KX_ERROR, cli_unknown_command, argv[at + 1]);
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
            KX_REPORT(KX_ERROR, cli_global_option, word);
        else
            KX_REPORT(KX_ERROR, cli_unknown_command, word);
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
