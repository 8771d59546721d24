// What the shipped host library shows the dynamic loader: exactly its
// documented interface (docs/host_api.md), the names marked KX_API in the
// headers, and the default texts of its own messages; no test hook, no
// name of the base utilities that the plug-ins do not use, no C++ name.
// Read from the ELF dynamic symbol table of build/lib/libkxtav.so.
#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exports.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using kxtest::DynamicInfo;
using kxtest::read_dynamic;
using kxtest::read_file;

const std::string kLibrary = KX_BUILD_DIR "/lib/libkxtav.so";

// The interface: what programs call (kx_host.h, kx_error.h, kx_fmt.h) and
// what the plug-ins resolve from the host (kx_tav.h, kx_error.h, kx_fmt.h,
// and of the base utilities STR_define, DST_ds_copy and DST_ds_free).
const char *const kFunctions[] = {
    "KX_init",           "KX_load_plugins",
    "KX_unload_plugins", "KX_plugin_dir",
    "KX_plugin_count",   "KX_plugin_at",
    "KX_find_plugin",    "KX_plugin_for_name",
    "KX_open_catalog",   "KX_set_report_handler",
    "KX_new_info",       "KX_new_rgb_info",
    "KX_open_read",      "KX_open_write",
    "KX_read_scan",      "KX_write_scan",
    "KX_close",          "KX_abandon",
    "ERR_malloc",        "ERR_free",
    "ERR_report_cat",    "ERR_report",
    "ERR_set_program",   "FMT_init",
    "FMT_info",          "FMT_find",
    "FMT_set_table",     "TAV_find",
    "tav__build_handle", "tav__init_ifd",
    "tav__free_obj",     "STR_define",
    "DST_ds_copy",       "DST_ds_free",
    "KX_claimant",       "KX_open_read_bits",
};
const char *const kVariables[] = {"tav__err", "tav__msg_cat", "err__malloc"};

std::map<std::string, std::set<std::string>> texts_by_component() {
    return kxtest::texts_by_component(KX_SOURCE_DIR "/host/kxtav_messages.tbl");
}

// The names declared with the KX_API mark in the headers of include/: the
// identifier before the parameter list of a function, or before the ';' of
// a variable.
std::set<std::string> marked_names() {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(KX_SOURCE_DIR "/include")) {
        if (e.path().extension() != ".h") continue;
        std::istringstream in(read_file(e.path()));
        std::string decl;
        for (std::string line; std::getline(in, line);) {
            if (decl.empty() && line.rfind("KX_API ", 0) != 0 && line.rfind("extern KX_API ", 0) != 0)
                continue;
            decl += line;
            const size_t end = decl.find_first_of("(;[");
            if (end == std::string::npos) continue;  // the declaration goes on
            size_t begin = end;
            while (begin > 0 && (isalnum((unsigned char)decl[begin - 1]) || decl[begin - 1] == '_')) --begin;
            names.insert(decl.substr(begin, end - begin));
            decl.clear();
        }
    }
    return names;
}

TEST(HostExports, ExactlyTheDocumentedInterfaceAndTheHostsOwnTexts) {
    DynamicInfo lib;
    ASSERT_TRUE(read_dynamic(kLibrary, lib));
    auto by_component = texts_by_component();
    const std::set<std::string> texts = by_component["host"];
    ASSERT_GT(texts.size(), 10u);

    auto expect_defined = [&](const std::string &name, unsigned char type) {
        auto it = lib.symbols.find(name);
        ASSERT_NE(it, lib.symbols.end()) << name << " is not exported";
        EXPECT_TRUE(it->second.defined) << name;
        EXPECT_EQ(it->second.type, type) << name;
    };
    for (const char *name : kFunctions) expect_defined(name, STT_FUNC);
    for (const char *name : kVariables) expect_defined(name, STT_OBJECT);
    for (const std::string &name : texts) expect_defined(name, STT_OBJECT);

    std::set<std::string> allowed(texts);
    allowed.insert(std::begin(kFunctions), std::end(kFunctions));
    allowed.insert(std::begin(kVariables), std::end(kVariables));
    std::vector<std::string> extra;
    for (const auto &[name, sym] : lib.symbols)
        if (sym.defined && !allowed.count(kxtest::unsanitized(name)) && !kxtest::toolchain_name(name))
            extra.push_back(name);
    EXPECT_TRUE(extra.empty()) << "exported beyond the interface: " << ::testing::PrintToString(extra);

    // the tests' hooks are not even linked in, hidden or not
    ASSERT_FALSE(lib.linked.empty()) << kLibrary << " is stripped";
    EXPECT_TRUE(lib.linked.count("ERR_malloc"));
    for (const char *hook : {"ERR_fail_alloc_after", "ERR_set_quiet", "ERR_last_report", "ERR_report_count",
                             "ERR_clear_reports", "ERR_alloc_count", "ERR_live_blocks", "KX_host_pool_free",
                             "STR_count_of", "DST_ds_free_count", "DST_ds_pool", "DST_ds_class"})
        EXPECT_EQ(lib.linked.count(hook), 0u) << hook << " is linked into the library";
}

TEST(HostExports, TheInterfaceIsWhatIsDocumentedAndMarked) {
    const std::string doc = read_file(KX_SOURCE_DIR "/docs/host_api.md");
    ASSERT_FALSE(doc.empty());
    std::set<std::string> listed(std::begin(kFunctions), std::end(kFunctions));
    listed.insert(std::begin(kVariables), std::end(kVariables));
    auto word = [](char c) { return isalnum((unsigned char)c) || c == '_'; };
    for (const std::string &name : listed) {
        bool named = false;
        for (size_t at = doc.find(name); at != std::string::npos && !named; at = doc.find(name, at + 1))
            named = (at == 0 || !word(doc[at - 1])) && !word(doc[at + name.size()]);
        EXPECT_TRUE(named) << name << " is not in docs/host_api.md";
    }
    EXPECT_EQ(marked_names(), listed) << "the names marked KX_API in include/";
}

}  // namespace
