// `kximg plugins`: the loaded image plug-ins and the descriptors they publish.
#include "GENSRC/tav_literals.h"
#include "commands.h"
#include "json.h"
#include "kx_host.h"
#include "options.h"
#include "report.h"

namespace kximg {

namespace {

// "8", "8 or 12": the depths a bit mask of the descriptor offers.
std::string bits_text(kx_int32 mask) {
    std::string out;
    for (int n = 1; n <= 32; ++n) {
        // Bit n - 1 stands for a depth of n, so a mask of 0x880 (bits 7 and 11) gives 8 and 12.
        // The shift is done unsigned so that bit 31, a depth of 32, is tested without the sign
        // being copied down.
        if (!(uint32_t(mask) >> (n - 1) & 1)) continue;
        if (!out.empty()) out += TAV_LITERAL_HARD_KXIMG_PLUGINS_BITS_OR;
        out += std::to_string(n);
    }
    // A mask of zero leaves the text empty, and a fixed phrase takes its place.
    return out.empty() ? TAV_LITERAL_HARD_KXIMG_PLUGINS_NO_BITS : out;
}

// What the host may ask of the plug-in, in words.
std::string access_text(kx_int32 access) {
    // The order of this table is the order of the words in the output.
    static constexpr struct {
        kx_int32 bit;
        const char *text;
    } kBits[] = {{KX_ACCESS_READ, TAV_LITERAL_HARD_KXIMG_ACCESS_READ},
                 {KX_ACCESS_READ_STREAM, TAV_LITERAL_HARD_KXIMG_ACCESS_READ_STREAM},
                 {KX_ACCESS_READ_ANY_ORDER, TAV_LITERAL_HARD_KXIMG_ACCESS_READ_ANY_ORDER},
                 {KX_ACCESS_WRITE, TAV_LITERAL_HARD_KXIMG_ACCESS_WRITE},
                 {KX_ACCESS_WRITE_STREAM, TAV_LITERAL_HARD_KXIMG_ACCESS_WRITE_STREAM},
                 {KX_ACCESS_WRITE_ANY_ORDER, TAV_LITERAL_HARD_KXIMG_ACCESS_WRITE_ANY_ORDER},
                 {KX_ACCESS_WRITE_IN_ORDER, TAV_LITERAL_HARD_KXIMG_ACCESS_WRITE_IN_ORDER}};
    std::string out;
    kx_int32 known = 0;
    for (const auto &b : kBits) {
        // Gathered before the test, so that after the loop it holds the union of the table's bits,
        // whatever access has set.
        known |= b.bit;
        if (!(access & b.bit)) continue;
        if (!out.empty()) out += ", ";
        out += b.text;
    }
    // Bits the table has no words for share one closing phrase, however many there are.
    if (access & ~known) out += (out.empty() ? "" : ", ") + std::string(TAV_LITERAL_HARD_KXIMG_ACCESS_OTHER);
    return out.empty() ? TAV_LITERAL_HARD_KXIMG_ACCESS_NONE : out;
}

// Every text here comes from a directory name or a plug-in's file.
std::string printable(const char *s) {
    // A null pointer gets a fixed phrase, so print_plugin can pass descriptor fields on unchecked;
    // an empty string is not null and goes through terminal_text.
    return s ? terminal_text(s) : std::string(TAV_LITERAL_HARD_KXIMG_PLUGINS_NO_TEXT);
}

// A plug-in and its descriptor, after a blank line.
void print_plugin(const kx_plugin &p) {
    // The strings printable returns are temporaries that live until the printf ends, so their
    // c_str() pointers must not be kept beyond the call.
    printf("\n" TAV_LITERAL_HARD_KXIMG_PLUGINS_HEAD "\n", printable(p.name).c_str(), printable(p.key).c_str(),
           printable(p.extension).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_PATH "\n", printable(p.path).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_PROGRAM "\n", printable(p.program).c_str(),
           printable(p.version).c_str(), printable(p.type).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_NAME_SYNTAX "\n", printable(p.name_syntax).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_FORMAT_STRING "\n", printable(p.format_string).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_ADD_EXTENSION "\n", int(p.add_extension));
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_USAGE "\n", int(p.usage));
    // The raw mask goes along with the words, since access_text lumps unknown bits together.
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_ACCESS "\n", access_text(p.access).c_str(), unsigned(p.access));
    // Every value but TAV_ORIENTATION_TOP_FIRST is worded as bottom row first; the number beside
    // it tells such values apart.
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_ORIENTATION "\n", int(p.orientation),
           p.orientation == TAV_ORIENTATION_TOP_FIRST ? TAV_LITERAL_HARD_KXIMG_TOP_ROW_FIRST
                                                      : TAV_LITERAL_HARD_KXIMG_BOTTOM_ROW_FIRST);
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_CHANNELS "\n", int(p.channels),
           bits_text(p.bits_per_channel).c_str());
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_MATTES "\n", int(p.mattes), bits_text(p.bits_per_matte).c_str());
    // Here and for the tables below, the bits are passed as a plain number, not as a mask through
    // bits_text.
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_Z_CHANNELS "\n", int(p.z_channels), int(p.bits_per_z_channel));
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_LUTS "\n", int(p.number_of_luts), int(p.bits_per_lut));
    printf(TAV_LITERAL_HARD_KXIMG_PLUGINS_ACTIVE_WINDOW "\n",
           p.supports_active_window ? TAV_LITERAL_HARD_KXIMG_YES : TAV_LITERAL_HARD_KXIMG_NO);
}

int cmd_plugins(std::span<char *const> args) {
    std::vector<std::string> names;
    // The command's option table is empty, so there is nothing to store or refuse.
    auto no_options = [](const OptionDef &, const char *) { return true; };
    if (std::optional<int> ended = begin_command(kPluginsCommand, args, no_options, names)) return *ended;
    const int n = KX_plugin_count();
    // no plug-in is a broken installation: nothing .pic can work
    if (n == 0) KX_REPORT(KX_ERROR, cli_no_plugins, KX_plugin_dir() ? KX_plugin_dir() : "");
    // Tested after the error report above, so quiet drops the listing but neither that report nor
    // the exit status.
    if (quiet()) return n > 0 ? kExitOk : kExitFail;
    // A count of zero takes the plural form, and both loops below then do nothing.
    printf(n == 1 ? TAV_LITERAL_HARD_KXIMG_PLUGINS_COUNT_ONE "\n" : TAV_LITERAL_HARD_KXIMG_PLUGINS_COUNT "\n",
           n, printable(KX_plugin_dir()).c_str());
    for (int i = 0; i < n; ++i) print_plugin(*KX_plugin_at(i));
    // an extension of several plug-ins, once, with them in the order a read tries them
    for (int i = 0; i < n; ++i) {
        const kx_plugin *p = KX_plugin_at(i);
        // The null test must come first, as the lookups need an extension. Only the first claimant
        // passes, and only if there is a second: with A and B claiming one extension in that
        // order, A prints the line and B is skipped. The pointer comparison relies on both lookups
        // returning the same descriptor objects.
        if (!p->extension || KX_claimant(p->extension, 0) != p || !KX_claimant(p->extension, 1)) continue;
        std::string keys;
        // Claimants are numbered from 0, and a null ends the list.
        for (int k = 0; const kx_plugin *c = KX_claimant(p->extension, k); ++k)
            keys += (k ? ", " : "") + printable(c->key);
        printf("\n" TAV_LITERAL_HARD_KXIMG_PLUGINS_CLAIMED "\n", printable(p->extension).c_str(),
               keys.c_str());
    }
    return n > 0 ? kExitOk : kExitFail;
}

}  // namespace

constexpr char kPluginsAbout[] =
    "Lists the loaded image plug-ins (from $KX_PLUGIN_DIR or beside the program)\n"
    "with the descriptor each publishes.";

// The empty braces are the option table, which no_options in cmd_plugins matches; an option added
// here needs a handler there.
const Command kPluginsCommand = {"plugins",
                                 "list the loaded image plug-ins and their descriptors",
                                 "kximg plugins",
                                 kPluginsAbout,
                                 {},
                                 Operands::None,
                                 cmd_plugins};

}  // namespace kximg
