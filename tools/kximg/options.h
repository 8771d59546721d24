// A command's line: its exit statuses, its options and how they are
// parsed ("--name value", "--name=value", "-c value", "-cvalue", options and
// operands in any order, "--" to end the options), and its --help.
#ifndef KXIMG_OPTIONS_H
#define KXIMG_OPTIONS_H

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kximg {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitUsage = 2;

/// One option of a command: "--name" and, when short_name is set, "-c".
struct OptionDef {
    const char *name;
    char short_name;
    const char *value_name;  // null: the option takes no value
    const char *help;        // for COMMAND --help
    bool takes_value() const { return value_name != nullptr; }
};

/// Offered by the commands that show progress: a line even when stderr is no terminal.
inline constexpr OptionDef kProgressOption = {"progress", 0, nullptr,
                                              "show a progress line even when stderr is not a terminal"};

/// Settings every command understands (progress: those that offer kProgressOption).
struct Common {
    bool help = false;
    bool quiet = false;
    bool progress = false;  // forced on
};

/// Parses args (after the command word) into options and operands. Options
/// and operands may be mixed; "--" ends the options and "-" is an operand.
/// on_option gets each option with its value (null when it takes none) and
/// returns false after reporting a bad value. Returns kExitOk or kExitUsage.
int parse_args(const char *command, std::span<char *const> args, std::span<const OptionDef> defs,
               Common &common, const std::function<bool(const OptionDef &, const char *)> &on_option,
               std::vector<std::string> &operands);
/// Prints a command's usage line, description and option table to stdout.
void print_command_help(const char *usage, const char *about, std::span<const OptionDef> defs);

/// Parsers of option values; false when the text is not one.
bool parse_int(const char *text, long long lo, long long hi, long long *out);
/// A finite number from lo to hi.
bool parse_number(const char *text, double lo, double hi, double *out);

}  // namespace kximg

#endif
