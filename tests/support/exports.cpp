/*
 * Reads a whole shared object into memory and walks its section headers, copying every ELF record
 * out through one bounds check and taking names from the string table the section links to. A
 * single pass over the sections fills the result, so their order in the file does not matter.
 * Separately, a line parser turns a message table into sets of generated text names by component,
 * and two helpers judge or trim a single symbol name without touching a file.
 */
#include "exports.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "test_files.h"

namespace kxtest {
namespace {

template <class T>
bool at(const std::string &f, uint64_t off, T &out) {
    // Subtracting only once off is known to lie inside the file keeps a huge offset from wrapping
    // round, as off + sizeof(T) could. The copy also lets a record sit at any alignment.
    if (off > f.size() || f.size() - off < sizeof(T)) return false;
    memcpy(&out, f.data() + off, sizeof(T));
    return true;
}

std::string text_at(const std::string &f, const Elf64_Shdr &strtab, uint64_t index) {
    if (index >= strtab.sh_size || strtab.sh_offset + strtab.sh_size > f.size()) return "";
    const char *s = f.data() + strtab.sh_offset + index;
    // strnlen stops at the end of the table, so a name without a terminator is cut there.
    return std::string(s, strnlen(s, strtab.sh_size - index));
}

}  // namespace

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
            // Whole records only: a 60-byte section holds two 24-byte symbols, at 0 and 24.
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                if (!at(f, s.sh_offset + off, sym)) break;
                const int bind = ELF64_ST_BIND(sym.st_info);
                const int vis = ELF64_ST_VISIBILITY(sym.st_other);
                if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
                if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
                std::string name = text_at(f, strtab, sym.st_name);
                if (name.empty()) continue;
                // Imports are kept too, with defined false. A name met twice, as with symbol
                // versions, keeps its last entry.
                out.symbols[name] = {sym.st_shndx != SHN_UNDEF,
                                     static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info))};
            }
        } else if (s.sh_type == SHT_SYMTAB) {
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                if (!at(f, s.sh_offset + off, sym)) break;
                std::string name = text_at(f, strtab, sym.st_name);
                if (!name.empty()) out.linked.insert(std::move(name));
            }
        } else if (s.sh_type == SHT_DYNAMIC) {
            for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
                Elf64_Dyn d;
                // DT_NULL ends the array even when the section has spare entries behind it.
                if (!at(f, s.sh_offset + off, d) || d.d_tag == DT_NULL) break;
                if (d.d_tag == DT_NEEDED) out.needed.push_back(text_at(f, strtab, d.d_un.d_val));
                if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH)
                    out.run_paths.push_back(text_at(f, strtab, d.d_un.d_val));
            }
        }
    }
    if (!have_dynsym) return ::testing::AssertionFailure() << path << " has no dynamic symbol table";
    return ::testing::AssertionSuccess();
}

std::map<std::string, std::set<std::string>> texts_by_component(const std::string &table) {
    std::ifstream in(table);
    std::map<std::string, std::set<std::string>> by;
    std::string line, component;
    // component carries over from line to line: after "component img", "msg 1 7 bad_open" files
    // err_tav_STR_bad_open under img. The two numbers are read only to reach the name.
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

bool toolchain_name(const std::string &name) {
    return name == "_init" || name == "_fini";
}

std::string unsanitized(const std::string &name) {
    static const std::string kOdr = "__odr_asan.";
    return name.compare(0, kOdr.size(), kOdr) == 0 ? name.substr(kOdr.size()) : name;
}

}  // namespace kxtest
