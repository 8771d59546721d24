// Command-line options: "--name value", "--name=value", "-c value", "-cvalue",
// options and operands in any order, "--" to end the options.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace kximg {

namespace {

// What every command takes besides its own options.
constexpr OptionDef kCommon[] = {
    {"help", 'h', nullptr, "show this help"},
    {"quiet", 'q', nullptr, "print nothing but errors (and a progress line asked for)"},
};

// The command's own table is searched before the common one, so a command that defines an option
// of the same name gets its own entry. The result points into one of the two tables, which
// apply_common relies on.
const OptionDef *find_long(std::span<const OptionDef> defs, std::string_view name) {
    for (const OptionDef &def : defs)
        if (name == def.name) return &def;
    for (const OptionDef &def : kCommon)
        if (name == def.name) return &def;
    return nullptr;
}

// A short_name of 0 means the option has no short form, hence the test before the comparison.
const OptionDef *find_short(std::span<const OptionDef> defs, char c) {
    for (const OptionDef &def : defs)
        if (def.short_name && def.short_name == c) return &def;
    for (const OptionDef &def : kCommon)
        if (def.short_name == c) return &def;
    return nullptr;
}

// The options Common holds: the shared ones, and --progress where a command offers it.
bool apply_common(const OptionDef *def, Common &common) {
    // The common options are recognised by address, not by name: a command's own "help" entry
    // would go on to on_option instead. The assignment doubles as the true result.
    if (def == &kCommon[0]) return common.help = true;
    if (def == &kCommon[1]) return common.quiet = true;
    // Compared by name because the entry found lies in the command's own table, not at the address
    // of kProgressOption.
    if (strcmp(def->name, kProgressOption.name) == 0) return common.progress = true;
    return false;
}

}  // namespace

// Stops at the first error, but --help does not stop it: a bad option later on the line still
// gives kExitUsage. Operands are appended, so what the caller's vector already holds stays.
int parse_args(const char *command, std::span<char *const> args, std::span<const OptionDef> defs,
               Common &common, const std::function<bool(const OptionDef &, const char *)> &on_option,
               std::vector<std::string> &operands) {
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const char *arg = args[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            operands.emplace_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        const OptionDef *def = nullptr;
        const char *value = nullptr;
        std::string as_written;  // the option as the user wrote it, for messages
        if (arg[1] == '-') {
            // For "--depth=12" the '=' is at index 7, so the name is the 5 characters after the
            // dashes and the value is "12". "--depth=" gives an empty value, not a missing one.
            const char *eq = strchr(arg + 2, '=');
            std::string_view name =
                eq ? std::string_view(arg + 2, size_t(eq - arg - 2)) : std::string_view(arg + 2);
            def = find_long(defs, name);
            as_written = "--" + std::string(name);
            if (def && eq) {
                if (!def->takes_value())
                    def = nullptr;  // "--quiet=1" is not an option we know
                else
                    value = eq + 1;
            }
            if (!def) as_written = arg;
        } else {
            def = find_short(defs, arg[1]);
            as_written = std::string("-") + arg[1];
            // Short options do not bundle: the rest of the word is the value, as in "-j4", and
            // "-qx" is unknown because -q takes none.
            if (def && arg[2] != '\0') {
                if (def->takes_value())
                    value = arg + 2;
                else
                    def = nullptr;
            }
            if (!def) as_written = arg;
        }
        if (!def) {
            KX_REPORT(KX_ERROR, cli_unknown_option, command, as_written.c_str(), command);
            return kExitUsage;
        }
        if (def->takes_value() && !value) {
            if (i + 1 >= args.size()) {
                KX_REPORT(KX_ERROR, cli_option_value, command, as_written.c_str());
                return kExitUsage;
            }
            // The next argument is taken whatever it looks like, even "--" or "-5", and the loop
            // does not see it again.
            value = args[++i];
        }
        if (apply_common(def, common)) continue;
        if (!on_option(*def, value)) return kExitUsage;
    }
    return kExitOk;
}

void print_command_help(const char *usage, const char *about, std::span<const OptionDef> defs) {
    printf("usage: %s\n\n%s\n\noptions:\n", usage, about);
    auto line = [](const OptionDef &def) {
        // Both heads put the long name at the same column, with or without a short form.
        std::string head = def.short_name ? std::string("  -") + def.short_name + ", --" + def.name
                                          : std::string("      --") + def.name;
        if (def.value_name) head += std::string(" ") + def.value_name;
        printf("%-24s  %s\n", head.c_str(), def.help);
    };
    for (const OptionDef &def : defs) line(def);
    for (const OptionDef &def : kCommon) line(def);
}

bool parse_int(const char *text, long long lo, long long hi, long long *out) {
    if (!text || !*text) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // A nonzero *end means trailing text, as in "12x". strtoll itself would accept a leading space
    // or plus sign, so these are refused here. On failure *out is left untouched.
    if (errno || *end || v < lo || v > hi || text[0] == ' ' || text[0] == '+') return false;
    *out = v;
    return true;
}

bool parse_number(const char *text, double lo, double hi, double *out) {
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    // strtod also reads "inf" and "nan"; a NaN would slip through both range comparisons, which
    // are false for it.
    if (errno || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace kximg
