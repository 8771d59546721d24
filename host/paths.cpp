// Where the host library and the running program are installed: the catalog
// and the plug-ins are found relative to them, so a build tree and an
// installed tree work without configuration.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "host_internal.h"
#include "kx_host.h"

namespace kxhost {
namespace {

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string program_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return parent_of(std::string(buf, size_t(n)));
}

std::string library_dir() {
    Dl_info info{};
    // any function of this library tells the loader which object to name
    if (dladdr(reinterpret_cast<void *>(&KX_open_catalog), &info) == 0 || !info.dli_fname) return "";
    char *real = realpath(info.dli_fname, nullptr);
    if (!real) return "";
    std::string dir = parent_of(real);
    free(real);
    return dir;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kxhost
