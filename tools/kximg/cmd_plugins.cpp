// `kximg plugins`: the loaded image plug-ins and the descriptors they publish.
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
        if (!(uint32_t(mask) >> (n - 1) & 1)) continue;
        if (!out.empty()) out += " or ";
        out += std::to_string(n);
    }
    return out.empty() ? "no" : out;
}

// What the host may ask of the plug-in, in words.
std::string access_text(kx_int32 access) {
    static constexpr struct {
        kx_int32 bit;
        const char *text;
    } kBits[] = {{KX_ACCESS_READ, "reads files"},
                 {KX_ACCESS_READ_STREAM, "reads pipes"},
                 {KX_ACCESS_READ_ANY_ORDER, "reads scanlines in any order"},
                 {KX_ACCESS_WRITE, "writes files"},
                 {KX_ACCESS_WRITE_STREAM, "writes pipes"},
                 {KX_ACCESS_WRITE_ANY_ORDER, "writes scanlines in any order"},
                 {KX_ACCESS_WRITE_IN_ORDER, "writes scanlines in stored order only"}};
    std::string out;
    kx_int32 known = 0;
    for (const auto &b : kBits) {
        known |= b.bit;
        if (!(access & b.bit)) continue;
        if (!out.empty()) out += ", ";
        out += b.text;
    }
    if (access & ~known) out += (out.empty() ? "" : ", ") + std::string("other bits");
    return out.empty() ? "none" : out;
}

int cmd_plugins(std::span<char *const> args) {
    std::vector<std::string> names;
    auto no_options = [](const OptionDef &, const char *) { return true; };
    if (std::optional<int> ended = begin_command(kPluginsCommand, args, no_options, names)) return *ended;
    const int n = KX_plugin_count();
    // no plug-in is a broken installation: nothing .pic can work
    if (n == 0) KX_REPORT(KX_ERROR, cli_no_plugins, KX_plugin_dir() ? KX_plugin_dir() : "");
    if (quiet()) return n > 0 ? kExitOk : kExitFail;
    // every text here comes from a directory name or a plug-in's file
    auto text = [](const char *s) { return s ? terminal_text(s) : std::string("(none)"); };
    printf("%d plug-in%s in %s\n", n, n == 1 ? "" : "s", text(KX_plugin_dir()).c_str());
    for (int i = 0; i < n; ++i) {
        const kx_plugin *p = KX_plugin_at(i);
        printf("\n%s (key \"%s\", extension \"%s\")\n", text(p->name).c_str(), text(p->key).c_str(),
               text(p->extension).c_str());
        printf("  path                %s\n", text(p->path).c_str());
        printf("  program, version    %s, protocol %s, type %s\n", text(p->program).c_str(),
               text(p->version).c_str(), text(p->type).c_str());
        printf("  name syntax         %s\n", text(p->name_syntax).c_str());
        printf("  format string       %s\n", text(p->format_string).c_str());
        printf("  add extension       %d\n", int(p->add_extension));
        printf("  usage               %d\n", int(p->usage));
        printf("  access              %s (0x%X)\n", access_text(p->access).c_str(), unsigned(p->access));
        printf("  orientation         %d, the %s row stored first\n", int(p->orientation),
               p->orientation == TAV_ORIENTATION_TOP_FIRST ? "top" : "bottom");
        printf("  channels            %d, %s bits per sample\n", int(p->channels),
               bits_text(p->bits_per_channel).c_str());
        printf("  mattes              %d, %s bits per sample\n", int(p->mattes),
               bits_text(p->bits_per_matte).c_str());
        printf("  z channels          %d, bits %d\n", int(p->z_channels), int(p->bits_per_z_channel));
        printf("  luts                %d, bits %d\n", int(p->number_of_luts), int(p->bits_per_lut));
        printf("  active window       %s\n", p->supports_active_window ? "yes" : "no");
    }
    // an extension of several plug-ins, once, with them in the order a read tries them
    for (int i = 0; i < n; ++i) {
        const kx_plugin *p = KX_plugin_at(i);
        if (!p->extension || KX_claimant(p->extension, 0) != p || !KX_claimant(p->extension, 1)) continue;
        std::string keys;
        for (int k = 0; const kx_plugin *c = KX_claimant(p->extension, k); ++k)
            keys += (k ? ", " : "") + text(c->key);
        printf("\n%s is claimed by %s (a read tries them in this order, a Pixar picture's plug-in first)\n",
               text(p->extension).c_str(), keys.c_str());
    }
    return n > 0 ? kExitOk : kExitFail;
}

}  // namespace

constexpr char kPluginsAbout[] =
    "Lists the loaded image plug-ins (from $KX_PLUGIN_DIR or beside the program)\n"
    "with the descriptor each publishes.";

const Command kPluginsCommand = {"plugins",
                                 "list the loaded image plug-ins and their descriptors",
                                 "kximg plugins",
                                 kPluginsAbout,
                                 {},
                                 Operands::None,
                                 cmd_plugins};

}  // namespace kximg
