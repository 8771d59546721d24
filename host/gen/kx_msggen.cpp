// Build-time generator: reads the one message table and writes the headers,
// the default texts of each component (as assembler sources, so the texts
// are plain data symbols that a plug-in can export; the Python package's
// also as a Python module), the protocol's name table and the gencat source
// of the catalog; and, for installing with libkxtav, the headers again with
// the host's texts alone.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every component of the table; each gets kx_texts_<name>.S, which its
// binary links (the Python package's only the table's tests).
const char *const kComponents[] = {"host", "pxr", "kximg", "oiio", "pixbuf", "python"};
// The Python package, which has no binary: its texts also go into a module.
const char *const kPythonComponent = "python";

struct Entry {
    std::string kind;       // status, lit, hard, msg, name
    std::string component;  // lit, msg and hard: whose text it is
    int set = 0;
    int number = 0;
    std::string name;
    std::string text;  // unescaped
};

[[noreturn]] void die(const std::string &file, int line, const std::string &why) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, why.c_str());
    std::exit(1);
}

// ---- reading the table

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

bool known_component(const std::string &c) {
    for (const char *k : kComponents)
        if (c == k) return true;
    return false;
}

// The entries of the table in their order; dies on the first bad line.
std::vector<Entry> read_table(const std::string &table) {
    std::ifstream in(table);
    if (!in) die(table, 0, "cannot open");
    std::vector<Entry> entries;
    std::set<std::string> names;
    std::set<std::pair<int, int>> numbers;
    std::string line, component;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        std::istringstream ls(line);
        Entry e;
        ls >> e.kind;
        if (e.kind == "component") {
            ls >> component;
            if (!known_component(component)) die(table, lineno, "unknown component '" + component + "'");
            continue;
        }
        if (e.kind == "status") {
            ls >> e.number >> e.name;
        } else if (e.kind == "lit" || e.kind == "msg") {
            ls >> e.set >> e.number >> e.name;
            if (component.empty()) die(table, lineno, "a text before the first component line");
            e.component = component;
            if (!numbers.insert({e.set, e.number}).second) die(table, lineno, "number used twice in its set");
        } else if (e.kind == "hard") {
            ls >> e.name;
            if (component.empty()) die(table, lineno, "a text before the first component line");
            e.component = component;
        } else if (e.kind == "name") {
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
    return entries;
}

// ---- writing

// Escapes for a GNU assembler .asciz, a C string and a Python bytes literal:
// the same rules.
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

// The generated symbol that holds an entry's default text.
std::string text_symbol(const Entry &e) {
    if (e.kind == "hard") return "TAV_LITERAL_HARD_" + e.name;
    return (e.kind == "msg" ? "err_tav_STR_" : "TAV_LITERAL_STR_") + e.name;
}

const char *const kGenerated = "/* generated from kxtav_messages.tbl: do not edit */\n";
const char *const kAsmHead = "\t.section .rodata\n";
const char *const kAsmTail = "\t.section .note.GNU-stack,\"\",@progbits\n";
const char *const kHdrOpen = "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
const char *const kHdrClose = "\n#ifdef __cplusplus\n}\n#endif\n#endif\n";

std::string header_open(const std::string &guard) {
    return std::string(kGenerated) + "#ifndef " + guard + "\n#define " + guard + "\n" + kHdrOpen;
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

// Whether an entry goes into headers for only: every component's when
// only is empty.
bool for_component(const Entry &e, const std::string &only) {
    return only.empty() || e.component == only;
}

// tav_errors.h: the set of messages and each message's number and text
// (of component only, when given).
std::string errors_header(const std::vector<Entry> &entries, const std::string &only) {
    std::ostringstream h;
    h << header_open("GENSRC_TAV_ERRORS_H") << "\n/** Message set of the "
      << (only.empty() ? "codec's, host's and kximg's" : "host library's") << " messages. */\n"
      << "#define TAV_SET_MESSAGES 902\n\n";
    for (const Entry &e : entries)
        if (e.kind == "msg" && for_component(e, only))
            h << "#define TAV_MSG_" << e.name << " " << e.number << "\n"
              << "extern const char " << text_symbol(e) << "[];\n";
    h << kHdrClose;
    return h.str();
}

// tav_literals.h: the catalogued literals, and those used as they stand,
// which the code takes as compile-time constants (their component's binary
// carries them as global strings too, see component_texts).
std::string literals_header(const std::vector<Entry> &entries, const std::string &only) {
    std::ostringstream h;
    h << header_open("GENSRC_TAV_LITERALS_H")
      << "\n/** Message set of the catalogued literals. */\n#define TAV_SET_LITERALS 901\n\n";
    for (const Entry &e : entries) {
        if (!for_component(e, only)) continue;
        if (e.kind == "lit")
            h << "#define TAV_LIT_" << e.name << " " << e.number << "\n"
              << "extern const char " << text_symbol(e) << "[];\n";
        else if (e.kind == "hard")
            h << "#define TAV_LITERAL_HARD_" << e.name << " \"" << c_escape(e.text) << "\"\n";
    }
    h << kHdrClose;
    return h.str();
}

// kx_stderr.h: the status values and, unless installed (names false), the
// protocol's names, which every binary that uses them holds for itself.
std::string status_header(const std::vector<Entry> &entries, bool names) {
    std::ostringstream h;
    h << header_open("GENSRC_KX_STDERR_H")
      << "\n/* status values of tav__err, the opens' causes and the scanline functions */\n";
    int nnames = 0;
    for (const Entry &e : entries) {
        if (e.kind == "status") h << "#define TAV_" << e.name << " (" << e.number << ")\n";
        if (e.kind == "name") ++nnames;
    }
    if (!names) return h.str() + kHdrClose;
    h << "\n/** The protocol's names, ended by a null pointer. */\n"
      << "extern const char *const tav_plugin_names[];\n"
      << "#define TAV_PLUGIN_NAME_COUNT " << nnames << "\n";
    for (const Entry &e : entries)
        if (e.kind == "name") h << "extern const char TAV_PLUGIN_NAME_" << e.name << "[];\n";
    h << kHdrClose;
    return h.str();
}

// kx_texts_<component>.S: the default texts of one component, the literals
// used as they stand among them: a plug-in publishes every default text of
// its own, also those that its code takes as constants. Nothing in C or C++
// names these symbols, so the constants of tav_literals.h do not clash.
std::string component_texts(const std::vector<Entry> &entries, const std::string &component) {
    std::ostringstream s;
    s << kGenerated << kAsmHead;
    for (const Entry &e : entries)
        if (e.component == component) s << asm_string(text_symbol(e), e.text);
    s << kAsmTail;
    return s.str();
}

// kx_texts_python.py: the Python package's texts, by name: a catalogued
// one as (set, number, default text) with the text in bytes, as the C
// library takes it (the package asks the host's catalog for it by number,
// with this default); a literal used as it stands as a str.
// python/kestrelix/_texts.py is the copy that pip installs.
std::string python_texts(const std::vector<Entry> &entries) {
    std::ostringstream s;
    s << "# generated from kxtav_messages.tbl: do not edit\n"
      << "\"\"\"The package's texts, as the message table gives them: (set, number,\n"
      << "default text) of a message by name, and the literals used as they stand.\"\"\"\n";
    for (const Entry &e : entries) {
        if (e.component != kPythonComponent) continue;
        const std::string bytes = "b\"" + c_escape(e.text) + "\"";
        if (e.kind == "hard")
            s << e.name << " = " << bytes << ".decode()\n";
        else
            s << e.name << " = (" << e.set << ", " << e.number << ", " << bytes << ")\n";
    }
    return s.str();
}

// tav_plugins.S: one text per protocol name, then a null-ended array of them.
std::string name_table(const std::vector<Entry> &entries) {
    std::ostringstream s, arr;
    s << kGenerated << kAsmHead;
    for (const Entry &e : entries) {
        if (e.kind != "name") continue;
        s << asm_string("TAV_PLUGIN_NAME_" + e.name, e.name);
        arr << "\t.dc.a TAV_PLUGIN_NAME_" << e.name << "\n";
    }
    s << "\t.section .data.rel.ro,\"aw\"\n\t.balign 8\n\t.globl tav_plugin_names\n"
      << "#ifdef KX_TABLE_HIDDEN\n\t.hidden tav_plugin_names\n#endif\n"
      << "\t.type tav_plugin_names, @object\ntav_plugin_names:\n"
      << arr.str() << "\t.dc.a 0\n"
      << "\t.size tav_plugin_names, .-tav_plugin_names\n"
      << kAsmTail;
    return s.str();
}

// kx_msgtable.h and .c: every catalogued text and status with its symbol,
// for the tests that hold the catalog against the table.
std::string msg_table_header() {
    return header_open("GENSRC_KX_MSGTABLE_H") +
           "\n/** One catalogued text of the message table: set 901 literal or set 902 message. */\n"
           "typedef struct kx_msg_entry {\n    int set;\n    int number;\n    const char *symbol;\n"
           "    const char *text;\n} kx_msg_entry;\n"
           "extern const kx_msg_entry kx_msg_table[];\nextern const int kx_msg_table_size;\n\n"
           "/** A status value with its name and meaning. */\n"
           "typedef struct kx_status_entry {\n    int value;\n    const char *symbol;\n"
           "    const char *meaning;\n} kx_status_entry;\n"
           "extern const kx_status_entry kx_status_table[];\nextern const int kx_status_table_size;\n" +
           kHdrClose;
}

std::string msg_table_source(const std::vector<Entry> &entries) {
    std::ostringstream c, status;
    c << kGenerated << "#include \"GENSRC/kx_msgtable.h\"\n#include \"GENSRC/tav_errors.h\"\n"
      << "#include \"GENSRC/tav_literals.h\"\n\nconst kx_msg_entry kx_msg_table[] = {\n";
    int nmsg = 0, nstatus = 0;
    for (const Entry &e : entries) {
        if (e.kind == "msg" || e.kind == "lit") {
            c << "    {" << e.set << ", " << e.number << ", \"" << e.name << "\", " << text_symbol(e)
              << "},\n";
            ++nmsg;
        } else if (e.kind == "status") {
            status << "    {" << e.number << ", \"TAV_" << e.name << "\", \"" << c_escape(e.text) << "\"},\n";
            ++nstatus;
        }
    }
    c << "};\nconst int kx_msg_table_size = " << nmsg << ";\n\n"
      << "const kx_status_entry kx_status_table[] = {\n"
      << status.str() << "};\nconst int kx_status_table_size = " << nstatus << ";\n";
    return c.str();
}

// kxtav.msg: every catalogued text, set by set.
std::string catalog_source(const std::vector<Entry> &entries) {
    std::map<int, std::vector<const Entry *>> by_set;
    for (const Entry &e : entries)
        if (e.kind == "msg" || e.kind == "lit") by_set[e.set].push_back(&e);
    std::ostringstream cat;
    cat << "$ generated from kxtav_messages.tbl: do not edit\n";
    for (const auto &[set, list] : by_set) {
        cat << "$set " << set << "\n";
        for (const Entry *e : list) cat << e->number << " " << cat_escape(e->text) << "\n";
    }
    return cat.str();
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kx_msggen TABLE OUTDIR INSTALLDIR\n");
        return 2;
    }
    const std::vector<Entry> entries = read_table(argv[1]);
    const std::string out = std::string(argv[2]) + "/GENSRC/";
    write_file(out + "tav_errors.h", errors_header(entries, ""));
    write_file(out + "tav_literals.h", literals_header(entries, ""));
    write_file(out + "kx_stderr.h", status_header(entries, true));
    // installed with libkxtav: what it defines, and nothing of the codec's
    // or kximg's
    const std::string installed = std::string(argv[3]) + "/GENSRC/";
    write_file(installed + "tav_errors.h", errors_header(entries, "host"));
    write_file(installed + "tav_literals.h", literals_header(entries, "host"));
    write_file(installed + "kx_stderr.h", status_header(entries, false));
    for (const char *c : kComponents) write_file(out + "kx_texts_" + c + ".S", component_texts(entries, c));
    write_file(out + "kx_texts_python.py", python_texts(entries));
    write_file(out + "tav_plugins.S", name_table(entries));
    write_file(out + "kx_msgtable.h", msg_table_header());
    write_file(out + "kx_msgtable.c", msg_table_source(entries));
    write_file(out + "kxtav.msg", catalog_source(entries));
    return 0;
}
