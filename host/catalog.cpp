// Opens the host's message catalog. A missing catalog is no failure: the
// handle stays (nl_catd)-1 and catgets hands back every default text.
#include <nl_types.h>

#include <cstdlib>
#include <string>

#include "host_internal.h"
#include "kx_host.h"

namespace {

constexpr const char *kCatalogEnv = "KX_MSG_CAT";
// the catalog's place relative to lib/ (the library) or bin/ (the program)
constexpr const char *kCatalogRelative = "/../share/kxtav/kxtav.cat";

nl_catd open_path(std::string path) {
    // a name without a slash would be searched along NLSPATH instead
    if (path.find('/') == std::string::npos) path = "./" + path;
    return catopen(path.c_str(), NL_CAT_LOCALE);
}

}  // namespace

extern "C" void KX_open_catalog(void) {
    if (tav__msg_cat != (nl_catd)-1) {
        catclose(tav__msg_cat);
        tav__msg_cat = (nl_catd)-1;
    }
    // a named catalog is the only one tried: an empty or wrong name means defaults
    if (const char *env = getenv(kCatalogEnv)) {
        if (*env) tav__msg_cat = open_path(env);
        return;
    }
    for (const std::string &dir : {kxhost::library_dir(), kxhost::program_dir()}) {
        if (dir.empty()) continue;
        std::string path = dir + kCatalogRelative;
        if (!kxhost::is_regular_file(path)) continue;
        tav__msg_cat = open_path(path);
        if (tav__msg_cat != (nl_catd)-1) return;
    }
}
