// The plug-in loader: scans a directory, loads each shared object, reads the
// descriptor it exports under the image plug-in protocol 2.3, lets it
// initialise and registers it by key and extension. What is not a usable
// plug-in is reported as a warning and skipped; the rest still load.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "host_internal.h"
#include "kx_host.h"

namespace {

constexpr const char *kPluginDirEnv = "KX_PLUGIN_DIR";
constexpr const char *kBesideProgram = "/../plug-ins";
constexpr const char *kInstalled = "/../lib/kxtav/plug-ins";
constexpr const char *kBesideLibrary = "/kxtav/plug-ins";
constexpr const char *kBuildTreeLibrary = "/../plug-ins";
// where the build was configured to install them (cmake/install.cmake), for
// layouts in which none of the places above is there
#ifndef KX_PLUGIN_DIR_DEFAULT
#define KX_PLUGIN_DIR_DEFAULT ""
#endif
constexpr const char *kConfigured = KX_PLUGIN_DIR_DEFAULT;
// descriptor variables that predate the generated name table
constexpr const char *kNameNumberOfLuts = "imageNumberOfLuts";
constexpr const char *kNameBitsPerLut = "imageBitsPerLut";

enum class Kind { text, int32, entry };

// Where each exported name lands in the published descriptor. Optional
// names that this host does not keep are not looked up at all.
struct Field {
    const char *name;
    Kind kind;
    bool required;
    size_t offset;
};

#define KX_FIELD(sym, kind, req, member) \
    { sym, Kind::kind, req, offsetof(kx_plugin, member) }
const Field kFields[] = {
    KX_FIELD(TAV_PLUGIN_NAME_imageKey, text, true, key),
    KX_FIELD(TAV_PLUGIN_NAME_imageName, text, true, name),
    KX_FIELD(TAV_PLUGIN_NAME_imageFormatString, text, true, format_string),
    KX_FIELD(TAV_PLUGIN_NAME_imageNameSyntax, text, true, name_syntax),
    KX_FIELD(TAV_PLUGIN_NAME_imageAddExtension, int32, true, add_extension),
    KX_FIELD(TAV_PLUGIN_NAME_imageUsage, int32, true, usage),
    KX_FIELD(TAV_PLUGIN_NAME_imageOrientation, int32, true, orientation),
    KX_FIELD(kNameNumberOfLuts, int32, false, number_of_luts),
    KX_FIELD(kNameBitsPerLut, int32, false, bits_per_lut),
    KX_FIELD(TAV_PLUGIN_NAME_imageNumberOfChannels, int32, true, channels),
    KX_FIELD(TAV_PLUGIN_NAME_imageBitsPerChannel, int32, true, bits_per_channel),
    KX_FIELD(TAV_PLUGIN_NAME_imageNumberOfMattes, int32, true, mattes),
    KX_FIELD(TAV_PLUGIN_NAME_imageBitsPerMatte, int32, true, bits_per_matte),
    KX_FIELD(TAV_PLUGIN_NAME_imageNumberOfZChannels, int32, true, z_channels),
    KX_FIELD(TAV_PLUGIN_NAME_imageBitsPerZChannel, int32, true, bits_per_z_channel),
    KX_FIELD(TAV_PLUGIN_NAME_imageSupportsActiveWindow, int32, true, supports_active_window),
    KX_FIELD(TAV_PLUGIN_NAME_imageAccess, int32, true, access),
    KX_FIELD(TAV_PLUGIN_NAME_imageReadOpen, entry, true, read_open),
    KX_FIELD(TAV_PLUGIN_NAME_imageWriteOpen, entry, true, write_open),
};
#undef KX_FIELD

// The shared object stays mapped for the life of the process (objects opened
// through it may outlive the list), so the texts its descriptor points at do too.
struct Loaded {
    kx_plugin desc{};
    tav_format format{};  // what TAV_find answers for the key
    std::string path;
};

std::vector<std::unique_ptr<Loaded>> g_plugins;
bool g_initialised = false;
std::string g_plugin_dir;

// dlerror names the file first; the report names it already.
const char *load_error(const std::string &path) {
    const char *e = dlerror();
    if (!e) return "";
    if (strncmp(e, path.c_str(), path.size()) == 0 && strncmp(e + path.size(), ": ", 2) == 0)
        return e + path.size() + 2;
    return e;
}

const char *text_of(void *sym) {
    return *static_cast<const char *const *>(sym);
}

bool same_text(const char *a, const char *b) {
    return a && b && strcmp(a, b) == 0;
}

const Loaded *find_key(const char *key) {
    for (const auto &p : g_plugins)
        if (same_text(p->desc.key, key)) return p.get();
    return nullptr;
}

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "name the ELF machine whose plug-ins this host loads"
#endif
constexpr unsigned char kByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

const char *literal(int number, const char *deftext) {
    return catgets(tav__msg_cat, TAV_SET_LITERALS, number, deftext);
}

bool read_at(int fd, uint64_t at, void *buf, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t got = pread(fd, static_cast<char *>(buf) + done, n - done, off_t(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// Why the file cannot be given to dlopen, or null when it can. The dynamic
// loader maps every loadable segment, and touching a part of one that lies
// beyond the end of a truncated file (a half-copied install) is a SIGBUS.
const char *not_loadable(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return literal(TAV_LIT_PLUGIN_NOT_REGULAR, TAV_LITERAL_STR_PLUGIN_NOT_REGULAR);
    const uint64_t size = uint64_t(st.st_size);
    const char *not_elf = literal(TAV_LIT_PLUGIN_NOT_ELF, TAV_LITERAL_STR_PLUGIN_NOT_ELF);
    const char *truncated = literal(TAV_LIT_PLUGIN_TRUNCATED, TAV_LITERAL_STR_PLUGIN_TRUNCATED);
    Elf64_Ehdr eh;
    if (!read_at(fd, 0, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != kByteOrder || eh.e_type != ET_DYN ||
        eh.e_machine != kMachine || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
        eh.e_phnum == PN_XNUM)
        return not_elf;
    if (eh.e_phoff > size || (size - eh.e_phoff) / sizeof(Elf64_Phdr) < eh.e_phnum) return truncated;
    int loads = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!read_at(fd, eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph)) return truncated;
        if (ph.p_type != PT_LOAD) continue;
        ++loads;
        if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset) return truncated;
    }
    return loads ? nullptr : not_elf;
}

// not_loadable for a path, opened without waiting on whatever it names.
const char *not_loadable(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    const char *why = not_loadable(fd);
    close(fd);
    return why;
}

// A plug-in takes the host's operations from the process's global scope. A
// program that loads libkxtav with local symbols (a module of an image
// viewer, a Python extension, another plug-in) would leave them out of it, so
// the library puts itself there before the first plug-in loads.
void make_host_global() {
    static bool done = false;
    if (done) return;
    done = true;
    Dl_info where;
    if (dladdr(reinterpret_cast<void *>(&KX_load_plugins), &where) && where.dli_fname)
        dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

// The shared object at path, opened; null after the report of why not.
void *open_plugin(const std::string &path) {
    make_host_global();
    if (const char *why = not_loadable(path)) {
        KX_REPORT(KX_WARNING, plugin_not_loaded, path.c_str(), why);
        return nullptr;
    }
    dlerror();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) KX_REPORT(KX_WARNING, plugin_not_loaded, path.c_str(), load_error(path));
    return handle;
}

// The plug-in's symbol name; null after the report that it is missing.
void *required(void *handle, const std::string &path, const char *name) {
    void *sym = dlsym(handle, name);
    if (!sym) KX_REPORT(KX_WARNING, plugin_missing_symbol, path.c_str(), name);
    return sym;
}

// Whether the plug-in speaks this host's protocol, version and type, which
// go into d. Asked first: a plug-in of another protocol may lack the rest.
bool speaks_protocol(void *handle, const std::string &path, kx_plugin &d) {
    void *ver = required(handle, path, TAV_PLUGIN_NAME_version);
    void *typ = ver ? required(handle, path, TAV_PLUGIN_NAME_type) : nullptr;
    if (!typ) return false;
    d.version = text_of(ver);
    d.type = text_of(typ);
    if (!same_text(d.version, TAV_LITERAL_HARD_PROTOCOL_VERSION)) {
        KX_REPORT(KX_WARNING, plugin_bad_version, path.c_str(), d.version ? d.version : "",
                  TAV_LITERAL_HARD_PROTOCOL_VERSION);
        return false;
    }
    if (!same_text(d.type, TAV_PLUGIN_NAME_image)) {
        KX_REPORT(KX_WARNING, plugin_bad_type, path.c_str(), d.type ? d.type : "", TAV_PLUGIN_NAME_image);
        return false;
    }
    return true;
}

// Copies the descriptor's variables and entry points into d; false after a
// report when a required one is missing.
bool read_descriptor(void *handle, const std::string &path, kx_plugin &d) {
    if (void *prog = dlsym(handle, TAV_PLUGIN_NAME_program)) d.program = text_of(prog);
    char *base = reinterpret_cast<char *>(&d);
    for (const Field &f : kFields) {
        void *sym = f.required ? required(handle, path, f.name) : dlsym(handle, f.name);
        if (!sym && f.required) return false;
        if (!sym) continue;
        switch (f.kind) {
            case Kind::text:
                memcpy(base + f.offset, sym, sizeof(const char *));
                break;
            case Kind::int32:
                memcpy(base + f.offset, sym, sizeof(kx_int32));
                break;
            case Kind::entry:
                memcpy(base + f.offset, &sym, sizeof sym);
                break;
        }
    }
    return true;
}

// Lets the plug-in of descriptor d initialise, when its key is its own;
// true when it did and published its extension, which goes into d.
bool start(void *handle, const std::string &path, kx_plugin &d) {
    void *ext = required(handle, path, TAV_PLUGIN_NAME_imageExtension);
    void *init = ext ? required(handle, path, TAV_PLUGIN_NAME_imageInit) : nullptr;
    if (!init) return false;
    // a null or empty key is as good as none: nothing could find the plug-in
    if (!d.key || !*d.key) {
        KX_REPORT(KX_WARNING, plugin_missing_symbol, path.c_str(), TAV_PLUGIN_NAME_imageKey);
        return false;
    }
    // the same object again, or a second plug-in for a key: the first keeps it
    if (const Loaded *other = find_key(d.key)) {
        KX_REPORT(KX_WARNING, plugin_duplicate_key, path.c_str(), d.key, other->path.c_str());
        return false;
    }
    kx_int32 (*init_fn)(void);
    memcpy(&init_fn, &init, sizeof init);
    // an extension published without success, or success without one, is no start
    if (init_fn() == 0 || !text_of(ext)) {
        KX_REPORT(KX_WARNING, plugin_init_failed, path.c_str());
        return false;
    }
    d.extension = text_of(ext);
    return true;
}

// Loads one file; true when it became a registered plug-in. What is
// refused has been reported, and its shared object is closed again.
bool load_one(const std::string &path) {
    void *handle = open_plugin(path);
    if (!handle) return false;
    auto p = std::make_unique<Loaded>();
    p->path = path;
    kx_plugin &d = p->desc;
    if (!speaks_protocol(handle, path, d) || !read_descriptor(handle, path, d) || !start(handle, path, d)) {
        dlclose(handle);
        return false;
    }
    d.path = p->path.c_str();
    p->format = {d.key, d.name ? d.name : "", d.orientation, d.access};
    g_plugins.push_back(std::move(p));
    return true;
}

bool matches_extension(const kx_plugin &p, const char *ext, bool fold) {
    if (!p.extension) return false;
    return fold ? strcasecmp(p.extension, ext) == 0 : strcmp(p.extension, ext) == 0;
}

}  // namespace

std::vector<const kx_plugin *> kxhost::claimants(const char *name) {
    std::vector<const kx_plugin *> who;
    if (!name) return who;
    // the extension is the file's, never a directory's
    const char *file = strrchr(name, '/');
    file = file ? file + 1 : name;
    const char *ext = strrchr(file, '.');
    if (!ext || !ext[1]) return who;
    for (const auto &p : g_plugins)
        if (matches_extension(p->desc, ext, false)) who.push_back(&p->desc);
    for (const auto &p : g_plugins)
        if (!matches_extension(p->desc, ext, false) && matches_extension(p->desc, ext, true))
            who.push_back(&p->desc);
    return who;
}

const tav_format *kxhost::plugin_format(const char *key) {
    const Loaded *p = find_key(key);
    return p ? &p->format : nullptr;
}

extern "C" {

const char *KX_plugin_dir(void) {
    if (const char *env = getenv(kPluginDirEnv); env && *env) {
        g_plugin_dir = env;
        return g_plugin_dir.c_str();
    }
    std::string prog = kxhost::program_dir();
    g_plugin_dir = prog + kBesideProgram;
    // an installed tool keeps its plug-ins under lib/
    if (!prog.empty() && !kxhost::is_directory(g_plugin_dir) && kxhost::is_directory(prog + kInstalled)) {
        g_plugin_dir = prog + kInstalled;
        return g_plugin_dir.c_str();
    }
    // a program of its own that links the installed library finds the
    // plug-ins installed beside that library; one that loads the library of
    // a build tree (inside another program's plug-in) finds the tree's
    if (!kxhost::is_directory(g_plugin_dir)) {
        std::string lib = kxhost::library_dir();
        if (!lib.empty() && kxhost::is_directory(lib + kBesideLibrary))
            g_plugin_dir = lib + kBesideLibrary;
        else if (!lib.empty() && kxhost::is_directory(lib + kBuildTreeLibrary))
            g_plugin_dir = lib + kBuildTreeLibrary;
        else if (kxhost::is_directory(kConfigured))
            g_plugin_dir = kConfigured;
    }
    return g_plugin_dir.c_str();
}

int KX_load_plugins(const char *dir) {
    if (!dir) dir = "";
    DIR *d = opendir(dir);
    if (!d) {
        KX_REPORT(KX_WARNING, plugin_dir_unreadable, dir, strerror(errno));
        return 0;
    }
    std::string prefix = dir;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    std::vector<std::string> files;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = prefix + e->d_name;
        if (kxhost::is_regular_file(path)) files.push_back(std::move(path));
    }
    closedir(d);
    // a fixed order, so that which of two plug-ins keeps a key is predictable
    std::sort(files.begin(), files.end());
    int loaded = 0;
    for (const std::string &path : files) loaded += load_one(path) ? 1 : 0;
    return loaded;
}

void KX_unload_plugins(void) {
    g_plugins.clear();
    g_initialised = false;
}

int KX_init(void) {
    if (!g_initialised) {
        g_initialised = true;
        KX_open_catalog();
        KX_load_plugins(KX_plugin_dir());
    }
    return KX_plugin_count();
}

int KX_plugin_count(void) {
    return int(g_plugins.size());
}

const kx_plugin *KX_plugin_at(int i) {
    if (i < 0 || size_t(i) >= g_plugins.size()) return nullptr;
    return &g_plugins[size_t(i)]->desc;
}

const kx_plugin *KX_find_plugin(const char *key_or_ext) {
    if (!key_or_ext || !*key_or_ext) return nullptr;
    if (const Loaded *p = find_key(key_or_ext)) return &p->desc;
    for (const auto &p : g_plugins)
        if (matches_extension(p->desc, key_or_ext, false)) return &p->desc;
    return nullptr;
}

const kx_plugin *KX_plugin_for_name(const char *name) {
    return KX_claimant(name, 0);
}

const kx_plugin *KX_claimant(const char *name, int i) {
    const std::vector<const kx_plugin *> who = kxhost::claimants(name);
    return i >= 0 && size_t(i) < who.size() ? who[size_t(i)] : nullptr;
}

}  // extern "C"
