// What the built plug-in shows its loader: exactly the protocol's names (the
// descriptor variables and entry points) and the default texts of its own
// messages, each of the right kind, and no text of the host's or kximg's;
// the host's operations only as undefined references
// resolved from the program that loads it, and no dependency on the host
// library itself. Read from the ELF dynamic symbol and dynamic tables.
#include <elf.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "exports.h"
#include "test_files.h"

namespace {

using kxtest::DynamicInfo;
using kxtest::read_dynamic;
using kxtest::read_file;
using kxtest::toolchain_name;

const std::string kPlugin = KX_BUILD_DIR "/plug-ins/Pixar";

std::map<std::string, std::set<std::string>> texts_by_component() {
    return kxtest::texts_by_component(KX_SOURCE_DIR "/host/kxtav_messages.tbl");
}

const char *const kDescriptor[] = {
    "program",
    "version",
    "type",
    "imageKey",
    "imageExtension",
    "imageName",
    "imageFormatString",
    "imageNameSyntax",
    "imageAddExtension",
    "imageUsage",
    "imageOrientation",
    "imageNumberOfLuts",
    "imageBitsPerLut",
    "imageNumberOfChannels",
    "imageBitsPerChannel",
    "imageNumberOfMattes",
    "imageBitsPerMatte",
    "imageNumberOfZChannels",
    "imageBitsPerZChannel",
    "imageSupportsActiveWindow",
    "imageAccess",
};
const char *const kEntries[] = {"imageInit", "imageReadOpen", "imageWriteOpen"};

TEST(PluginExports, ExactlyTheProtocolNamesAndTheDefaultTexts) {
    DynamicInfo plugin;
    ASSERT_TRUE(read_dynamic(kPlugin, plugin));
    auto by_component = texts_by_component();
    const std::set<std::string> texts = by_component["pxr"];
    ASSERT_GT(texts.size(), 30u);
    ASSERT_GT(by_component["host"].size(), 5u);
    ASSERT_GT(by_component["kximg"].size(), 40u);

    for (const char *name : kDescriptor) {
        auto it = plugin.symbols.find(name);
        ASSERT_NE(it, plugin.symbols.end()) << name << " is not exported";
        EXPECT_TRUE(it->second.defined) << name;
        EXPECT_EQ(it->second.type, STT_OBJECT) << name;
    }
    for (const char *name : kEntries) {
        auto it = plugin.symbols.find(name);
        ASSERT_NE(it, plugin.symbols.end()) << name << " is not exported";
        EXPECT_TRUE(it->second.defined) << name;
        EXPECT_EQ(it->second.type, STT_FUNC) << name;
    }
    for (const std::string &name : texts) {
        auto it = plugin.symbols.find(name);
        ASSERT_NE(it, plugin.symbols.end()) << name << " is not exported";
        EXPECT_TRUE(it->second.defined && it->second.type == STT_OBJECT) << name;
    }

    std::set<std::string> allowed(texts);
    allowed.insert(std::begin(kDescriptor), std::end(kDescriptor));
    allowed.insert(std::begin(kEntries), std::end(kEntries));
    std::vector<std::string> extra;
    for (const auto &[name, sym] : plugin.symbols)
        if (sym.defined && !allowed.count(kxtest::unsanitized(name)) && !toolchain_name(name))
            extra.push_back(name);
    EXPECT_TRUE(extra.empty()) << "exported beyond the protocol: " << ::testing::PrintToString(extra);

    // nor does it take a text of another component from whoever loads it
    for (const char *other : {"host", "kximg", "oiio", "pixbuf", "python"})
        for (const std::string &name : by_component[other])
            EXPECT_EQ(plugin.symbols.count(name), 0u) << other << "'s " << name;
}

TEST(PluginExports, HostOperationsAreLeftToTheLoadingProgram) {
    DynamicInfo plugin, host;
    ASSERT_TRUE(read_dynamic(kPlugin, plugin));
    ASSERT_TRUE(read_dynamic(KX_BUILD_DIR "/lib/libkxtav.so", host));
    for (const std::string &lib : plugin.needed)
        EXPECT_EQ(lib.find("kxtav"), std::string::npos) << "linked against " << lib;

    // every name both define would be the plug-in's private copy of a host
    // operation or variable, or a text that two binaries carry
    int host_refs = 0;
    for (const auto &[name, sym] : plugin.symbols) {
        auto h = host.symbols.find(name);
        if (h == host.symbols.end() || !h->second.defined || toolchain_name(name)) continue;
        EXPECT_FALSE(sym.defined) << name << " is defined in the plug-in";
        ++host_refs;
    }
    // imageInit reads the host's catalog handle, the opens set the host's
    // status, and the string table and pooled texts are the host's one copy
    for (const char *name : {"tav__msg_cat", "tav__err", "STR_define", "DST_ds_copy"}) {
        auto it = plugin.symbols.find(name);
        ASSERT_NE(it, plugin.symbols.end()) << name;
        EXPECT_FALSE(it->second.defined) << name;
    }
    EXPECT_GE(host_refs, 2);
    // the host really offers what the plug-in relies on, and the plug-in
    // takes nothing else from it: a host with just these can load it
    const std::set<std::string> relied = {
        "ERR_malloc",  "ERR_free",          "ERR_report_cat", "ERR_report",    "FMT_init", "FMT_info",
        "TAV_find",    "tav__build_handle", "tav__init_ifd",  "tav__free_obj", "tav__err", "tav__msg_cat",
        "err__malloc", "STR_define",        "DST_ds_copy",    "DST_ds_free"};
    for (const std::string &name : relied) {
        auto it = host.symbols.find(name);
        ASSERT_NE(it, host.symbols.end()) << name;
        EXPECT_TRUE(it->second.defined) << name;
    }
    for (const auto &[name, sym] : plugin.symbols) {
        auto h = host.symbols.find(name);
        if (sym.defined || h == host.symbols.end() || !h->second.defined || toolchain_name(name)) continue;
        EXPECT_TRUE(relied.count(name)) << "the plug-in takes " << name << " from the host";
    }
}

TEST(PluginExports, VersionBannerIsInTheFileButNotExported) {
    const std::string f = read_file(kPlugin);
    EXPECT_NE(f.find("Kestrelix Image Plug-In Protocol 2.3, $Date: 1994/05/26 18:59:04 $"),
              std::string::npos);
    DynamicInfo plugin;
    ASSERT_TRUE(read_dynamic(kPlugin, plugin));
    EXPECT_EQ(plugin.symbols.count("plugin_version"), 0u);
}

}  // namespace
