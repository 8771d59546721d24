// Opens the host's message catalog. A missing catalog is no failure: the
// handle stays (nl_catd)-1 and catgets hands back every default text. A
// catalog is read and checked here first, and the C library is given only a
// file that passed: a damaged one would crash catgets, and a FIFO would
// block catopen for ever.
#include <fcntl.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "catalog_check.h"
#include "host_internal.h"
#include "kx_host.h"

namespace {

constexpr const char *kCatalogEnv = "KX_MSG_CAT";
// the catalog's place relative to lib/ (the library) or bin/ (the program)
constexpr const char *kCatalogRelative = "/../share/kxtav/kxtav.cat";
// where the build was configured to install it (cmake/install.cmake):
// relative to the installed library, for a libdir below lib/ (a multiarch
// one), and as a whole, for a library that is no longer beside it
#ifndef KX_CATALOG_FROM_LIBDIR
#define KX_CATALOG_FROM_LIBDIR ""
#endif
#ifndef KX_CATALOG_DEFAULT
#define KX_CATALOG_DEFAULT ""
#endif
constexpr const char *kCatalogFromLibdir = KX_CATALOG_FROM_LIBDIR;
constexpr const char *kCatalogConfigured = KX_CATALOG_DEFAULT;
// far beyond any catalog of ours; a bigger file is no catalog
constexpr off_t kMaxCatalog = off_t(16) << 20;

enum class Read { missing, unreadable, damaged, ok };

// The system's reason for a failed call, or n == 0: the file ended early.
Read read_all(int fd, std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = read(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Read::unreadable;
        if (n == 0) return Read::damaged;  // shorter than it was a moment ago
        at += size_t(n);
    }
    return Read::ok;
}

// The whole of a regular file, opened without waiting on it; fd stays open.
// When it cannot be read, why is the system's reason (errno) or that it is
// no regular file.
Read read_catalog(const std::string &path, int &fd, std::string &bytes, const char *&why) {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Read::missing;
        why = strerror(errno);
        return Read::unreadable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        return Read::unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        why = catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PLUGIN_NOT_REGULAR,
                      TAV_LITERAL_STR_PLUGIN_NOT_REGULAR);
        return Read::unreadable;
    }
    if (st.st_size > kMaxCatalog) return Read::damaged;
    bytes.resize(size_t(st.st_size));
    const Read r = read_all(fd, bytes);
    if (r == Read::unreadable) why = strerror(errno);
    return r;
}

// The catalog at path, or (nl_catd)-1 when there is none there; a file that
// is there but is no usable catalog is reported, once, and not used: one
// that cannot be read with the reason, one that can as damaged.
nl_catd open_checked(std::string path) {
    int fd = -1;
    std::string bytes;
    const char *why = "";
    Read r = read_catalog(path, fd, bytes, why);
    if (r == Read::ok &&
        !kxhost::catalog_bytes_ok(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()))
        r = Read::damaged;
    nl_catd cat = (nl_catd)-1;
    if (r == Read::ok) {
        // the C library opens the very file that was checked, through our
        // descriptor, even if the name is meanwhile something else
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        cat = catopen(self.c_str(), NL_CAT_LOCALE);
        if (cat == (nl_catd)-1) {
            // no /proc: the name, checked a moment ago (a name without a
            // slash would be searched along NLSPATH instead)
            if (path.find('/') == std::string::npos) path = "./" + path;
            cat = catopen(path.c_str(), NL_CAT_LOCALE);
        }
    } else if (r == Read::unreadable) {
        KX_REPORT(KX_WARNING, catalog_unreadable, path.c_str(), why);
    } else if (r == Read::damaged) {
        KX_REPORT(KX_WARNING, catalog_damaged, path.c_str());
    }
    if (fd >= 0) close(fd);
    return cat;
}

}  // namespace

extern "C" void KX_open_catalog(void) {
    if (tav__msg_cat != (nl_catd)-1) {
        catclose(tav__msg_cat);
        tav__msg_cat = (nl_catd)-1;
    }
    // a named catalog is the only one tried: an empty or wrong name means defaults
    if (const char *env = getenv(kCatalogEnv)) {
        if (*env) tav__msg_cat = open_checked(env);
        return;
    }
    const std::string lib = kxhost::library_dir(), prog = kxhost::program_dir();
    std::vector<std::string> places;
    if (!lib.empty()) places.push_back(lib + kCatalogRelative);
    if (!lib.empty() && *kCatalogFromLibdir) places.push_back(lib + "/" + kCatalogFromLibdir);
    if (!prog.empty()) places.push_back(prog + kCatalogRelative);
    places.push_back(kCatalogConfigured);
    for (const std::string &path : places) {
        if (!kxhost::is_regular_file(path)) continue;
        // a damaged installed catalog means defaults, not the next place
        tav__msg_cat = open_checked(path);
        return;
    }
}
