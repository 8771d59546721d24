// Whole files and scratch directories, as the tests use them.
#ifndef KX_TEST_FILES_H
#define KX_TEST_FILES_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kxtest {

// The bytes of a file, empty when it cannot be read.
std::string read_file(const std::filesystem::path &path);

// Makes bytes the whole content of the file; when that fails, so does the
// calling test.
void write_file(const std::filesystem::path &path, const std::string &bytes);

// The names of the entries of dir that begin with prefix, sorted; none when
// dir cannot be read.
std::vector<std::string> names_starting(const std::filesystem::path &dir, const std::string &prefix);

// A PPM of w x h pixels whose samples come from seed: noise, so that a
// .pic or a PNG of it is about as large as the pixels.
std::string noise_ppm(int w, int h, uint32_t seed);
// The same as a PAM of RGB and alpha, every sample noise.
std::string noise_pam(int w, int h, uint32_t seed);

// $KX_TEST_TMP/name (the system's temporary directory when it is unset),
// created if need be.
std::filesystem::path scratch_dir(const std::string &name);

// A directory of this process's own below scratch_dir(name), for programs
// whose tests ctest runs side by side, each in a process of its own: empty
// at the first call, the same one after, and removed when the process exits.
std::filesystem::path process_scratch_dir(const std::string &name);

}  // namespace kxtest

#endif
