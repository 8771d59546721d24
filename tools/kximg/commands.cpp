// The list of commands and the preamble they share.
#include "commands.h"

#include <cstring>

#include "progress.h"
#include "report.h"

namespace kximg {

namespace {

// Looks up a command by its word in a fixed table and runs the steps that come before a command's
// own work. begin_command parses the arguments, answers a request for help, applies the quiet and
// progress settings and then has operands_fit check the operand count against the command's entry.
// A status it returns ends the command, while nullopt lets the command go on with the operands it
// filled in.
constexpr const Command *kCommands[] = {&kConvertCommand, &kInfoCommand, &kVerifyCommand, &kPluginsCommand,
                                        &kGenerateCommand};

// False after the report of a wrong count of operands.
bool operands_fit(const Command &command, int count) {
    switch (command.operands) {
        case Operands::None:
            if (count == 0) return true;
            KX_REPORT(KX_ERROR, cli_no_operands, command.name, count, command.name);
            return false;
        case Operands::Output:
            if (count == 1) return true;
            KX_REPORT(KX_ERROR, cli_generate_operands, count);
            return false;
        case Operands::InputOutput:
            if (count == 2) return true;
            // One operand has a message of its own; none, or three and more, share the one that
            // states the count.
            if (count == 1)
                KX_REPORT(KX_ERROR, cli_convert_one_operand);
            else
                KX_REPORT(KX_ERROR, cli_convert_operands, count);
            return false;
        case Operands::Files:
            if (count > 0) return true;
            KX_REPORT(KX_ERROR, cli_files_operands, command.name, command.name);
            return false;
    }
    // Every enumerator returns above, so only a value outside the enum gets here, and it is
    // refused without a report.
    return false;
}

}  // namespace

std::span<const Command *const> all_commands() {
    return kCommands;
}

const Command *find_command(const char *word) {
    for (const Command *c : kCommands)
        if (strcmp(word, c->name) == 0) return c;
    return nullptr;
}

std::optional<int> begin_command(const Command &command, std::span<char *const> args,
                                 const std::function<bool(const OptionDef &, const char *)> &on_option,
                                 std::vector<std::string> &operands) {
    Common common;
    const int status = parse_args(command.name, args, command.options, common, on_option, operands);
    if (status != kExitOk) return status;
    // Help is answered before the operands are counted, so "convert --help" succeeds with no
    // operands at all.
    if (common.help) {
        print_command_help(command.usage, command.about, command.options);
        return kExitOk;
    }
    set_quiet(common.quiet);
    // forced only where the command offers --progress
    Progress::configure(common.progress);
    if (!operands_fit(command, int(operands.size()))) return kExitUsage;
    return std::nullopt;
}

}  // namespace kximg
