// `kximg plugins`: the loaded image plug-ins and the descriptors they publish.
#include "cli.h"
#include "kx_host.h"

namespace kximg {

int cmd_plugins(std::span<char *const> args) {
    Common common;
    std::vector<std::string> names;
    int st = parse_args(
        "plugins", args, {}, common, [](const OptionDef &, const char *) { return true; }, names);
    if (st != kExitOk) return st;
    if (common.help) {
        print_command_help("kximg plugins",
                           "Lists the loaded image plug-ins (from $KX_PLUGIN_DIR or beside the program)\n"
                           "with the descriptor each publishes.",
                           {});
        return kExitOk;
    }
    set_quiet(common.quiet);
    if (!names.empty()) {
        KXIMG_REPORT(kError, cli_no_operands, "plugins", int(names.size()), "plugins");
        return kExitUsage;
    }
    const int n = KX_plugin_count();
    if (common.quiet) return n > 0 ? kExitOk : kExitFail;
    printf("%d plug-in%s in %s\n", n, n == 1 ? "" : "s", KX_plugin_dir());
    auto text = [](const char *s) { return s ? s : "(none)"; };
    for (int i = 0; i < n; ++i) {
        const kx_plugin *p = KX_plugin_at(i);
        printf("\n%s (key \"%s\", extension \"%s\")\n", text(p->name), text(p->key), text(p->extension));
        printf("  path                %s\n", text(p->path));
        printf("  program, version    %s, protocol %s, type %s\n", text(p->program), text(p->version),
               text(p->type));
        printf("  name syntax         %s\n", text(p->name_syntax));
        printf("  format string       %s\n", text(p->format_string));
        printf("  add extension       %d\n", int(p->add_extension));
        printf("  usage, access       %d, 0x%X\n", int(p->usage), unsigned(p->access));
        printf("  orientation         %d\n", int(p->orientation));
        printf("  channels            %d, bits 0x%X\n", int(p->channels), unsigned(p->bits_per_channel));
        printf("  mattes              %d, bits 0x%X\n", int(p->mattes), unsigned(p->bits_per_matte));
        printf("  z channels          %d, bits %d\n", int(p->z_channels), int(p->bits_per_z_channel));
        printf("  luts                %d, bits %d\n", int(p->number_of_luts), int(p->bits_per_lut));
        printf("  active window       %s\n", p->supports_active_window ? "yes" : "no");
    }
    // no plug-in is a broken installation: nothing .pic can work
    return n > 0 ? kExitOk : kExitFail;
}

}  // namespace kximg
