// What a shared object shows the dynamic loader, read from its ELF dynamic
// symbol and dynamic tables, and the message table's default texts by
// component: what the exports tests hold the built binaries against.
#ifndef KX_TEST_EXPORTS_H
#define KX_TEST_EXPORTS_H

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kxtest {

struct Symbol {
    bool defined;
    unsigned char type;  // STT_OBJECT, STT_FUNC, ...
};

struct DynamicInfo {
    std::map<std::string, Symbol> symbols;  // global and weak, default or protected visibility
    std::vector<std::string> needed;        // DT_NEEDED entries
    std::vector<std::string> run_paths;     // DT_RUNPATH and DT_RPATH entries
    std::set<std::string> linked;           // every name of the static symbol table, local ones too
};

// The exported and imported names of a 64-bit ELF shared object, and the
// names of its static symbol table (none when it is stripped).
::testing::AssertionResult read_dynamic(const std::string &path, DynamicInfo &out);

// The generated default texts of a message table (err_tav_STR_<name>,
// TAV_LITERAL_STR_<name>, TAV_LITERAL_HARD_<name>), by the component whose
// "component" line precedes them.
std::map<std::string, std::set<std::string>> texts_by_component(const std::string &table);

// Names any linked object carries that are no export of its own.
bool toolchain_name(const std::string &name);

// The name an exported symbol stands for: AddressSanitizer gives each
// exported variable an ODR indicator of its own, "__odr_asan.<name>".
std::string unsanitized(const std::string &name);

}  // namespace kxtest

#endif
