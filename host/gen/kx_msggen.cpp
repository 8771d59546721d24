// Build-time generator: reads the one message table and writes the headers,
// default-text tables (as assembler sources, so the texts are plain data
// symbols that a plug-in can export) and the gencat source of the catalog.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string kind;  // status, lit, hard, msg, name
    int set = 0;
    int number = 0;
    std::string name;
    std::string text;  // unescaped
    int line = 0;
};

[[noreturn]] void die(const std::string &file, int line, const std::string &why) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, why.c_str());
    std::exit(1);
}

// Parses the quoted text that ends a line; \" and \\ are the only escapes.
bool parse_text(const std::string &rest, std::string &out) {
    size_t q = rest.find('"');
    if (q == std::string::npos) return false;
    out.clear();
    for (size_t i = q + 1; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\') {
            if (i + 1 >= rest.size()) return false;
            char n = rest[++i];
            if (n != '"' && n != '\\') return false;
            out += n;
        } else if (c == '"') {
            for (size_t j = i + 1; j < rest.size(); ++j)
                if (rest[j] != ' ' && rest[j] != '\t') return false;
            return true;
        } else {
            out += c;
        }
    }
    return false;
}

// Escapes for a GNU assembler .asciz and for a C string: the same rules.
std::string c_escape(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", c);
            o += b;
        } else
            o += char(c);
    }
    return o;
}

// gencat: a message is the rest of the line; backslash starts an escape.
std::string cat_escape(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == '\\')
            o += "\\\\";
        else
            o += c;
    }
    return o;
}

void write_file(const std::string &path, const std::string &content) {
    // keep the old file when nothing changed, so dependants are not rebuilt
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str() == content) return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    out << content;
}

std::string asm_string(const std::string &sym, const std::string &text) {
    std::ostringstream o;
    o << "\t.globl " << sym << "\n"
      << "#ifdef KX_TABLE_HIDDEN\n\t.hidden " << sym << "\n#endif\n"
      << "\t.type " << sym << ", @object\n"
      << sym << ":\n\t.asciz \"" << c_escape(text) << "\"\n"
      << "\t.size " << sym << ", .-" << sym << "\n";
    return o.str();
}

const char *kAsmHead = "/* generated from kxtav_messages.tbl: do not edit */\n\t.section .rodata\n";
const char *kAsmTail = "\t.section .note.GNU-stack,\"\",@progbits\n";
const char *kHdrOpen = "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
const char *kHdrClose = "#ifdef __cplusplus\n}\n#endif\n";

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kx_msggen TABLE OUTDIR\n");
        return 2;
    }
    const std::string table = argv[1], dir = argv[2];
    std::ifstream in(table);
    if (!in) die(table, 0, "cannot open");

    std::vector<Entry> entries;
    std::set<std::string> names;
    std::set<std::pair<int, int>> numbers;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        std::istringstream ls(line);
        Entry e;
        e.line = lineno;
        ls >> e.kind;
        if (e.kind == "status") {
            ls >> e.number >> e.name;
        } else if (e.kind == "lit" || e.kind == "msg") {
            ls >> e.set >> e.number >> e.name;
            if (!numbers.insert({e.set, e.number}).second) die(table, lineno, "number used twice in its set");
        } else if (e.kind == "hard" || e.kind == "name") {
            ls >> e.name;
        } else {
            die(table, lineno, "unknown line kind '" + e.kind + "'");
        }
        if (!ls || e.name.empty()) die(table, lineno, "malformed line");
        if (e.kind != "name") {
            std::string rest;
            std::getline(ls, rest);
            if (!parse_text(rest, e.text)) die(table, lineno, "malformed text");
            if (e.text.find('\n') != std::string::npos) die(table, lineno, "newline in text");
        }
        if (!names.insert(e.kind + ":" + e.name).second) die(table, lineno, "name used twice");
        entries.push_back(e);
    }

    std::ostringstream errs_h, lits_h, std_h, errs_s, lits_s, names_s, table_c, cat;
    errs_h
        << "/* generated from kxtav_messages.tbl: do not edit */\n#ifndef GENSRC_TAV_ERRORS_H\n#define "
           "GENSRC_TAV_ERRORS_H\n"
        << kHdrOpen
        << "\n/** Message set of the codec's and host's error messages. */\n#define TAV_SET_MESSAGES 902\n\n";
    lits_h << "/* generated from kxtav_messages.tbl: do not edit */\n#ifndef GENSRC_TAV_LITERALS_H\n#define "
              "GENSRC_TAV_LITERALS_H\n"
           << kHdrOpen
           << "\n/** Message set of the catalogued literals. */\n#define TAV_SET_LITERALS 901\n\n";
    std_h << "/* generated from kxtav_messages.tbl: do not edit */\n#ifndef GENSRC_KX_STDERR_H\n#define "
             "GENSRC_KX_STDERR_H\n"
          << kHdrOpen << "\n/* status values of tav__err, the opens' causes and the scanline functions */\n";
    errs_s << kAsmHead;
    lits_s << kAsmHead;
    names_s << kAsmHead;
    table_c << "/* generated from kxtav_messages.tbl: do not edit */\n#include \"GENSRC/kx_stderr.h\"\n"
               "#include \"GENSRC/tav_errors.h\"\n#include \"GENSRC/tav_literals.h\"\n\n"
               "const kx_msg_entry kx_msg_table[] = {\n";
    std::ostringstream status_tab;
    int nmsg = 0, nstatus = 0;
    std::map<int, std::vector<const Entry *>> by_set;
    for (const Entry &e : entries) {
        if (e.kind == "status") {
            std_h << "#define TAV_" << e.name << " (" << e.number << ")\n";
            status_tab << "    {" << e.number << ", \"TAV_" << e.name << "\", \"" << c_escape(e.text)
                       << "\"},\n";
            ++nstatus;
        } else if (e.kind == "msg") {
            errs_h << "#define TAV_MSG_" << e.name << " " << e.number << "\n"
                   << "extern const char err_tav_STR_" << e.name << "[];\n";
            errs_s << asm_string("err_tav_STR_" + e.name, e.text);
            table_c << "    {" << e.set << ", " << e.number << ", \"" << e.name << "\", err_tav_STR_"
                    << e.name << "},\n";
            by_set[e.set].push_back(&e);
            ++nmsg;
        } else if (e.kind == "lit") {
            lits_h << "#define TAV_LIT_" << e.name << " " << e.number << "\n"
                   << "extern const char TAV_LITERAL_STR_" << e.name << "[];\n";
            lits_s << asm_string("TAV_LITERAL_STR_" + e.name, e.text);
            table_c << "    {" << e.set << ", " << e.number << ", \"" << e.name << "\", TAV_LITERAL_STR_"
                    << e.name << "},\n";
            by_set[e.set].push_back(&e);
            ++nmsg;
        } else if (e.kind == "hard") {
            lits_h << "extern const char TAV_LITERAL_HARD_" << e.name << "[];\n";
            lits_s << asm_string("TAV_LITERAL_HARD_" + e.name, e.text);
        }
    }
    // the protocol's name table: one text per name, then a null-ended array
    std::ostringstream arr;
    int nnames = 0;
    for (const Entry &e : entries) {
        if (e.kind != "name") continue;
        names_s << asm_string("TAV_PLUGIN_NAME_" + e.name, e.name);
        arr << "\t.dc.a TAV_PLUGIN_NAME_" << e.name << "\n";
        ++nnames;
    }
    names_s << "\t.section .data.rel.ro,\"aw\"\n\t.balign 8\n\t.globl tav_plugin_names\n"
            << "#ifdef KX_TABLE_HIDDEN\n\t.hidden tav_plugin_names\n#endif\n"
            << "\t.type tav_plugin_names, @object\ntav_plugin_names:\n"
            << arr.str() << "\t.dc.a 0\n"
            << "\t.size tav_plugin_names, .-tav_plugin_names\n";

    std_h << "\n/** One catalogued text of the message table: set 901 literal or set 902 message. */\n"
             "typedef struct kx_msg_entry {\n    int set;\n    int number;\n    const char *symbol;\n    "
             "const char *text;\n} kx_msg_entry;\n"
             "extern const kx_msg_entry kx_msg_table[];\nextern const int kx_msg_table_size;\n\n"
             "/** A status value with its name and meaning. */\n"
             "typedef struct kx_status_entry {\n    int value;\n    const char *symbol;\n    const char "
             "*meaning;\n} kx_status_entry;\n"
             "extern const kx_status_entry kx_status_table[];\nextern const int kx_status_table_size;\n\n"
             "/** The protocol's names, ended by a null pointer. */\nextern const char *const "
             "tav_plugin_names[];\n"
          << "#define TAV_PLUGIN_NAME_COUNT " << nnames << "\n";
    for (const Entry &e : entries)
        if (e.kind == "name") std_h << "extern const char TAV_PLUGIN_NAME_" << e.name << "[];\n";
    table_c << "};\nconst int kx_msg_table_size = " << nmsg << ";\n\n"
            << "const kx_status_entry kx_status_table[] = {\n"
            << status_tab.str() << "};\n"
            << "const int kx_status_table_size = " << nstatus << ";\n";

    errs_h << "\n" << kHdrClose << "#endif\n";
    lits_h << "\n" << kHdrClose << "#endif\n";
    std_h << "\n" << kHdrClose << "#endif\n";
    errs_s << kAsmTail;
    lits_s << kAsmTail;
    names_s << kAsmTail;

    cat << "$ generated from kxtav_messages.tbl: do not edit\n";
    for (const auto &[set, list] : by_set) {
        cat << "$set " << set << "\n";
        for (const Entry *e : list) cat << e->number << " " << cat_escape(e->text) << "\n";
    }

    write_file(dir + "/GENSRC/tav_errors.h", errs_h.str());
    write_file(dir + "/GENSRC/tav_literals.h", lits_h.str());
    write_file(dir + "/GENSRC/kx_stderr.h", std_h.str());
    write_file(dir + "/GENSRC/tav_errors.S", errs_s.str());
    write_file(dir + "/GENSRC/tav_litrls.S", lits_s.str());
    write_file(dir + "/GENSRC/tav_plugins.S", names_s.str());
    write_file(dir + "/GENSRC/kx_msgtable.c", table_c.str());
    write_file(dir + "/GENSRC/kxtav.msg", cat.str());
    return 0;
}
