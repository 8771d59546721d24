// Plug-ins the host refuses, each with one warning that says why: shared
// objects that lack a name the protocol requires or that the dynamic loader
// cannot load, and copies of the Pixar module whose ELF headers describe no
// loadable object; and names in a plug-in directory that are no files.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

class PluginRefusals : public ::testing::Test {
   protected:
    void SetUp() override {
        ERR_set_quiet(1);
        ERR_clear_reports();
        KX_unload_plugins();
    }
    void TearDown() override { KX_unload_plugins(); }
};

// The warnings since the last clear, keyed by the file name each one gives after dir.
std::map<std::string, std::string> warnings_by_file(const std::string &dir) {
    std::map<std::string, std::string> by;
    for (int i = 0; i < ERR_report_count(); ++i) {
        const kx_report *r = ERR_last_report(i);
        EXPECT_EQ(r->set, 902) << r->text;
        EXPECT_EQ(r->severity, 2) << r->text;
        const std::string text = r->text, lead = "Plug-in " + dir + "/";
        if (text.compare(0, lead.size(), lead) != 0) {
            ADD_FAILURE() << "a warning about something else: " << text;
            continue;
        }
        const std::string rest = text.substr(lead.size());
        const size_t space = rest.find(' ');
        by[rest.substr(0, space)] = std::to_string(r->number) + ": " + rest.substr(space + 1);
    }
    return by;
}

TEST_F(PluginRefusals, EachMissingOrNullNameOrUnresolvedSymbolIsNamed) {
    const std::string dir = KX_REFUSED_DIR;
    EXPECT_EQ(KX_load_plugins(dir.c_str()), 0);
    EXPECT_EQ(KX_plugin_count(), 0);
    const std::map<std::string, std::string> want = {
        {"no_version.so", "205: ignored: it does not define version"},
        {"no_type.so", "205: ignored: it does not define type"},
        {"no_extension.so", "205: ignored: it does not define imageExtension"},
        {"no_init.so", "205: ignored: it does not define imageInit"},
        {"empty_key.so", "205: ignored: it does not define imageKey"},
        // the dynamic loader's reason, without the path it starts with
        {"unresolved.so", "201: ignored: undefined symbol: kx_fake_nowhere"},
        // names defined as null pointers
        {"null_version.so", "202: ignored: protocol version \"\" is not \"2.3\""},
        {"null_type.so", "203: ignored: plug-in type \"\" is not \"image\""},
        {"null_key.so", "205: ignored: it does not define imageKey"},
        {"no_extension_after_init.so", "204: ignored: its initialisation failed"},
    };
    EXPECT_EQ(warnings_by_file(dir), want);
}

// Copies of the real Pixar module, each in a directory of its own (a loaded
// copy stays mapped, so no file is rewritten), with one header field
// changed so that no loadable object is left.
TEST_F(PluginRefusals, HeadersOfNoLoadableObjectAndNamesThatAreNoFiles) {
    const std::string whole = kxtest::read_file(KX_BUILD_DIR "/plug-ins/Pixar");
    Elf64_Ehdr eh;
    ASSERT_GE(whole.size(), sizeof eh);
    memcpy(&eh, whole.data(), sizeof eh);
    const std::string not_elf = "not an ELF shared object for this machine";

    struct Case {
        std::string name, bytes, reason;
    };
    std::vector<Case> cases;
    auto changed = [&](const char *name, size_t at, uint16_t v) {
        Case c{name, whole, not_elf};
        memcpy(&c.bytes[at], &v, sizeof v);
        cases.push_back(c);
    };
    changed("program_headers_of_another_size", offsetof(Elf64_Ehdr, e_phentsize), 32);
    changed("no_program_headers", offsetof(Elf64_Ehdr, e_phnum), 0);
    changed("program_headers_counted_elsewhere", offsetof(Elf64_Ehdr, e_phnum), PN_XNUM);
    {
        // every loadable segment made a null one
        Case c{"no_loadable_segment", whole, not_elf};
        for (unsigned i = 0; i < eh.e_phnum; ++i) {
            const size_t at = eh.e_phoff + i * sizeof(Elf64_Phdr) + offsetof(Elf64_Phdr, p_type);
            uint32_t type;
            memcpy(&type, &c.bytes[at], sizeof type);
            if (type == PT_LOAD) {
                const uint32_t null_type = PT_NULL;
                memcpy(&c.bytes[at], &null_type, sizeof null_type);
            }
        }
        cases.push_back(c);
    }

    const fs::path root = kxtest::process_scratch_dir("plugin_refusals_test");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name;
        fs::create_directories(dir);
        kxtest::write_file(dir / "Pixar", c.bytes);
        KX_unload_plugins();
        ERR_clear_reports();
        EXPECT_EQ(KX_load_plugins(dir.c_str()), 0);
        EXPECT_EQ(warnings_by_file(dir.string()),
                  (std::map<std::string, std::string>{{"Pixar", "201: ignored: " + c.reason}}));
    }

    // a FIFO (which must not be waited on) and a link to a device are no
    // plug-ins and are passed over without a word, as directories are
    const fs::path odd = root / "not_regular";
    fs::create_directories(odd);
    ASSERT_EQ(mkfifo((odd / "fifo.so").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", odd / "null.so");
    KX_unload_plugins();
    ERR_clear_reports();
    EXPECT_EQ(KX_load_plugins(odd.c_str()), 0);
    EXPECT_EQ(ERR_report_count(), 0);
}

}  // namespace
