// Whole files and scratch directories for the tests; see test_files.h.
#include "test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace kxtest {

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // When the file is empty or did not open, nothing is inserted and only the failbit of s is
    // set, so the result is an empty string and no error is raised.
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing first flushes the buffer, so a write that fails only then still shows in good()
    // below.
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

namespace {

// Appends one byte per sample from a linear congruential generator, so equal seeds give equal
// pictures. Bits 16 to 23 of the state are used because the low bits repeat after short periods;
// seed 1 steps to 1103527590, whose byte is 198.
std::string with_noise(std::string header, size_t samples, uint32_t seed) {
    for (size_t i = 0; i < samples; ++i) {
        seed = seed * 1103515245u + 12345u;
        header += char(seed >> 16);
    }
    return header;
}

}  // namespace

std::string noise_ppm(int w, int h, uint32_t seed) {
    // The factors are widened before multiplying, so a large picture does not overflow int.
    return with_noise("P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n",
                      size_t(w) * size_t(h) * 3, seed);
}

std::string noise_pam(int w, int h, uint32_t seed) {
    return with_noise("P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                          "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                      size_t(w) * size_t(h) * 4, seed);
}

std::vector<std::string> names_starting(const fs::path &dir, const std::string &prefix) {
    std::vector<std::string> found;
    std::error_code ignored;
    // With an error code, a directory that cannot be opened gives the end iterator and the loop
    // does not run.
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ignored)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) found.push_back(std::move(name));
    }
    // Directory iteration has no specified order.
    std::sort(found.begin(), found.end());
    return found;
}

fs::path scratch_dir(const std::string &name) {
    const char *t = getenv("KX_TEST_TMP");
    // A variable that is set but empty counts as unset.
    fs::path dir = (t && *t ? fs::path(t) : fs::temp_directory_path()) / name;
    fs::create_directories(dir);
    return dir;
}

namespace {

// The directories process_scratch_dir made, removed at exit; a forked child
// that exits normally leaves its parent's alone.
struct ProcessDirs {
    pid_t owner = getpid();
    std::map<std::string, fs::path> by_name;
    ~ProcessDirs() {
        if (getpid() != owner) return;
        std::error_code ignored;
        for (const auto &entry : by_name) fs::remove_all(entry.second, ignored);
    }
};

}  // namespace

fs::path process_scratch_dir(const std::string &name) {
    // Built on the first call, which fixes the owner, and destroyed at normal exit.
    static ProcessDirs dirs;
    auto [it, added] = dirs.by_name.try_emplace(name);
    if (added) {
        // the parent stays: another process may be about to make its own in it
        it->second = scratch_dir(name) / std::to_string(getpid());
        // Process numbers are reused, so a killed run may have left files under this one.
        fs::remove_all(it->second);
        fs::create_directories(it->second);
    }
    return it->second;
}

}  // namespace kxtest
