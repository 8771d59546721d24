// kximg's commands as a table: each command is one entry, its word, its
// help and its options beside its work, and every command starts with the
// same preamble (its options, --help, --quiet, --progress, its operands).
#ifndef KXIMG_COMMANDS_H
#define KXIMG_COMMANDS_H

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.h"

namespace kximg {

/// The operands a command takes; a wrong count has a report of its own.
enum class Operands {
    None,         // plugins
    Output,       // generate: one output
    InputOutput,  // convert: an input and an output
    Files,        // info, verify: one or more files
};

/// One command.
struct Command {
    const char *name;
    const char *summary;  // its line in kximg --help
    const char *usage;    // COMMAND --help: the usage line, a description and the options
    const char *about;
    std::span<const OptionDef> options;  // its own; --help and --quiet are every command's
    Operands operands;
    /// The work, given the arguments after the command word.
    int (*run)(std::span<char *const> args);
};

extern const Command kConvertCommand, kInfoCommand, kVerifyCommand, kPluginsCommand, kGenerateCommand;

/// Every command, in the order kximg --help lists them.
std::span<const Command *const> all_commands();
/// The command of a word; null when there is none.
const Command *find_command(const char *word);

/// The preamble every command starts with: parses args (on_option gets each
/// of the command's own options and returns false after a report), prints
/// the help when asked, sets --quiet and --progress and checks the count of
/// operands. Returns the exit status when the command ends here, nothing
/// when it goes on.
std::optional<int> begin_command(const Command &command, std::span<char *const> args,
                                 const std::function<bool(const OptionDef &, const char *)> &on_option,
                                 std::vector<std::string> &operands);
/// begin_command for a command whose options o are taken by take(o, def,
/// value), false after a report of a bad value.
template <typename Options>
std::optional<int> begin_command(const Command &command, std::span<char *const> args, Options &o,
                                 bool (*take)(Options &, const OptionDef &, const char *),
                                 std::vector<std::string> &operands) {
    return begin_command(
        command, args, [&o, take](const OptionDef &def, const char *value) { return take(o, def, value); },
        operands);
}

}  // namespace kximg

#endif
