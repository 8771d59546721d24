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
#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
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
constexpr int kWarning = 2;

enum class Read { missing, unusable, ok };

bool read_all(int fd, std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = read(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// The whole of a regular file, opened without waiting on it; fd stays open.
Read read_catalog(const std::string &path, int &fd, std::string &bytes) {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Read::missing : Read::unusable;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCatalog) return Read::unusable;
    bytes.resize(size_t(st.st_size));
    return read_all(fd, bytes) ? Read::ok : Read::unusable;
}

// The catalog at path, or (nl_catd)-1 when there is none there; a file that
// is there but is no usable catalog is reported, once, and not used.
nl_catd open_checked(std::string path) {
    int fd = -1;
    std::string bytes;
    const Read r = read_catalog(path, fd, bytes);
    nl_catd cat = (nl_catd)-1;
    if (r == Read::ok &&
        kxhost::catalog_bytes_ok(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size())) {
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
    } else if (r != Read::missing) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_catalog_damaged, kWarning,
                       err_tav_STR_catalog_damaged, path.c_str());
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
