// What the built plug-in shows its loader: exactly the protocol's names (the
// descriptor variables and entry points) and the default texts of its own
// messages, each of the right kind, and no text of the host's or kximg's;
// the host's operations only as undefined references
// resolved from the program that loads it, and no dependency on the host
// library itself. Read from the ELF dynamic symbol and dynamic tables.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

const std::string kPlugin = KX_BUILD_DIR "/plug-ins/Pixar";

struct Symbol {
    bool defined;
    unsigned char type;  // STT_OBJECT, STT_FUNC, ...
};

struct DynamicInfo {
    std::map<std::string, Symbol> symbols;  // global and weak, default or protected visibility
    std::vector<std::string> needed;        // DT_NEEDED entries
};

using kxtest::read_file;

template <class T>
bool at(const std::string &f, uint64_t off, T &out) {
    if (off > f.size() || f.size() - off < sizeof(T)) return false;
    memcpy(&out, f.data() + off, sizeof(T));
    return true;
}

std::string text_at(const std::string &f, const Elf64_Shdr &strtab, uint64_t index) {
    if (index >= strtab.sh_size || strtab.sh_offset + strtab.sh_size > f.size()) return "";
    const char *s = f.data() + strtab.sh_offset + index;
    return std::string(s, strnlen(s, strtab.sh_size - index));
}

// The exported and imported names of a 64-bit ELF shared object.
::testing::AssertionResult read_dynamic(const std::string &path, DynamicInfo &out) {
    const std::string f = read_file(path);
    Elf64_Ehdr eh;
    if (!at(f, 0, eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return ::testing::AssertionFailure() << path << " is not a 64-bit ELF file";
    if (eh.e_type != ET_DYN) return ::testing::AssertionFailure() << path << " is not a shared object";
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    for (size_t i = 0; i < sh.size(); ++i)
        if (!at(f, eh.e_shoff + i * eh.e_shentsize, sh[i]))
            return ::testing::AssertionFailure() << path << ": bad section table";
    bool have_dynsym = false;
    for (const Elf64_Shdr &s : sh) {
        if (s.sh_link >= sh.size()) continue;
        const Elf64_Shdr &strtab = sh[s.sh_link];
        if (s.sh_type == SHT_DYNSYM) {
            have_dynsym = true;
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                if (!at(f, s.sh_offset + off, sym)) break;
                const int bind = ELF64_ST_BIND(sym.st_info);
                const int vis = ELF64_ST_VISIBILITY(sym.st_other);
                if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
                if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
                std::string name = text_at(f, strtab, sym.st_name);
                if (name.empty()) continue;
                out.symbols[name] = {sym.st_shndx != SHN_UNDEF,
                                     static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info))};
            }
        } else if (s.sh_type == SHT_DYNAMIC) {
            for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
                Elf64_Dyn d;
                if (!at(f, s.sh_offset + off, d) || d.d_tag == DT_NULL) break;
                if (d.d_tag == DT_NEEDED) out.needed.push_back(text_at(f, strtab, d.d_un.d_val));
            }
        }
    }
    if (!have_dynsym) return ::testing::AssertionFailure() << path << " has no dynamic symbol table";
    return ::testing::AssertionSuccess();
}

// The generated default texts of the message table, by component (the
// "component" line that precedes them).
std::map<std::string, std::set<std::string>> texts_by_component() {
    std::ifstream in(KX_SOURCE_DIR "/host/kxtav_messages.tbl");
    std::map<std::string, std::set<std::string>> by;
    std::string line, component;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, name;
        int set, number;
        ls >> kind;
        if (kind == "component") ls >> component;
        if (kind == "msg" && ls >> set >> number >> name) by[component].insert("err_tav_STR_" + name);
        if (kind == "lit" && ls >> set >> number >> name) by[component].insert("TAV_LITERAL_STR_" + name);
        if (kind == "hard" && ls >> name) by[component].insert("TAV_LITERAL_HARD_" + name);
    }
    return by;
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

// Names any linked object carries that are no export of its own.
bool toolchain_name(const std::string &n) {
    return n == "_init" || n == "_fini";
}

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
    for (const auto &[name, sym] : plugin.symbols) {
        // AddressSanitizer gives each exported variable an ODR indicator of its own
        static const std::string kOdr = "__odr_asan.";
        const bool odr = name.compare(0, kOdr.size(), kOdr) == 0;
        const std::string of = odr ? name.substr(kOdr.size()) : name;
        if (sym.defined && !allowed.count(of) && !toolchain_name(name)) extra.push_back(name);
    }
    EXPECT_TRUE(extra.empty()) << "exported beyond the protocol: " << ::testing::PrintToString(extra);

    // nor does it take a text of another component from whoever loads it
    for (const char *other : {"host", "kximg"})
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
