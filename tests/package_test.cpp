// Makes the Debian packages of this build tree as `make package` does
// (cpack -G DEB), unpacks them into a staging root as dpkg would lay them
// out, and uses them from there: every part is in its package at the
// standard paths, no packaged binary carries a run path, the tool converts
// and describes a picture, the README's example builds against the packaged
// headers and library through the packaged pkg-config file and reads the
// picture, and lintian, where it is installed, reports no error. The
// packaged files have no RUNPATH, so the staged programs run with
// LD_LIBRARY_PATH naming the staged library directory. One process makes
// the packages once for all the tests (see tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exports.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using kxtest::read_file;
using kxtest::write_file;

// What the build was configured with (tests/CMakeLists.txt).
const std::string kCpack = KX_CPACK_COMMAND;
const std::string kCCompiler = KX_C_COMPILER;
const std::string kLibDir = KX_INSTALL_LIBDIR;  // relative to /usr
const std::string kVersion = KX_VERSION;
constexpr bool kSanitized = KX_SANITIZED_BUILD;
constexpr bool kImageioPlugin = KX_IMAGEIO_BUILT;

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool on_path(const std::string &program) {
    return std::system(("command -v " + quote(program) + " >/dev/null 2>&1").c_str()) == 0;
}

struct Outcome {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out, err;
};

class PackageTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        if (!on_path("dpkg-deb")) return;
        std::string tmpl = (kxtest::scratch_dir("package_test") / "XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        fs::create_directories(root_ / "debs");
        made_ = run("cd " + quote((root_ / "debs").string()) + " && " + quote(kCpack) + " -G DEB --config " +
                    quote(KX_BUILD_DIR "/CPackConfig.cmake") + " -B " + quote((root_ / "debs").string()));
        for (const auto &e : fs::directory_iterator(root_ / "debs")) {
            if (e.path().extension() != ".deb") continue;
            const std::string name = e.path().filename().string();
            debs_[name.substr(0, name.find('_'))] = e.path();
            run("dpkg-deb -x " + quote(e.path().string()) + " " + quote((root_ / "stage").string()));
        }
    }

    static void TearDownTestSuite() {
        if (!root_.empty() && !::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(root_);
    }

    void SetUp() override {
        if (!on_path("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed: no Debian packages to unpack";
        ASSERT_FALSE(root_.empty());
        ASSERT_EQ(made_.status, 0) << made_.out << made_.err;
        // what the staged pieces find must come from the staging root alone
        unsetenv("KX_PLUGIN_DIR");
        unsetenv("KX_MSG_CAT");
        unsetenv("KX_IMG_DIR");
        work_ =
            root_ / ("work-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(work_);
    }

    static Outcome run(const std::string &command) {
        const fs::path out = root_ / "cmd.out", err = root_ / "cmd.err";
        const int raw = std::system(
            (command + " >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null").c_str());
        Outcome r;
        r.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // A command with the staged library directory on the loader's path.
    static Outcome run_staged(const std::string &command) {
        return run("LD_LIBRARY_PATH=" + quote(stage("usr/" + kLibDir).string()) + " " + command);
    }

    static fs::path stage(const std::string &rel) { return root_ / "stage" / rel; }

    // The paths a package holds, as dpkg-deb lists them ("usr/bin/kximg").
    static std::set<std::string> contents(const std::string &package) {
        std::set<std::string> paths;
        auto it = debs_.find(package);
        if (it == debs_.end()) return paths;
        std::istringstream in(run("dpkg-deb -c " + quote(it->second.string())).out);
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(" ./");
            if (at == std::string::npos) continue;
            std::string path = line.substr(at + 3);
            path = path.substr(0, path.find(" -> "));  // a symbolic link's target
            if (!path.empty() && path.back() == '/') path.pop_back();
            paths.insert(path);
        }
        return paths;
    }

    static std::string field(const std::string &package, const std::string &name) {
        auto it = debs_.find(package);
        if (it == debs_.end()) return "";
        return run("dpkg-deb -f " + quote(it->second.string()) + " " + name).out;
    }

    static inline fs::path root_;
    static inline Outcome made_;
    static inline std::map<std::string, fs::path> debs_;  // by package name
    fs::path work_;
};

TEST_F(PackageTest, EveryPartIsInItsPackageAtTheStandardPaths) {
    const std::string lib = "usr/" + kLibDir;
    const std::map<std::string, std::vector<std::string>> expected = {
        {"libkxtav1",
         {lib + "/libkxtav.so.1", lib + "/kxtav/plug-ins/Pixar", "usr/share/kxtav/kxtav.cat",
          "usr/share/doc/libkxtav1/copyright", "usr/share/doc/libkxtav1/changelog.Debian.gz"}},
        {"libkxtav-dev",
         {"usr/include/kestrelix/kx_host.h", "usr/include/kestrelix/GENSRC/tav_errors.h",
          lib + "/libkxtav.so", lib + "/pkgconfig/kxtav.pc", lib + "/cmake/kxtav/kxtavConfig.cmake",
          "usr/share/doc/libkxtav-dev/copyright"}},
        {"kximg", {"usr/bin/kximg", "usr/share/man/man1/kximg.1.gz", "usr/share/doc/kximg/copyright"}},
    };
    for (const auto &[package, paths] : expected) {
        ASSERT_EQ(debs_.count(package), 1u) << package << " was not made";
        EXPECT_EQ(debs_[package].filename().string().rfind(package + "_" + kVersion + "-1_", 0), 0u)
            << debs_[package];
        const std::set<std::string> has = contents(package);
        for (const std::string &path : paths) EXPECT_EQ(has.count(path), 1u) << package << " lacks " << path;
    }
    if (kImageioPlugin) {
        EXPECT_EQ(contents("kxtav-imageio").count(lib + "/kxtav/imageio/pixar.imageio.so"), 1u);
        EXPECT_NE(field("kxtav-imageio", "Depends").find("libkxtav1 (= " + kVersion + "-1)"),
                  std::string::npos);
    }
    EXPECT_EQ(debs_.size(), kImageioPlugin ? 4u : 3u);
    // the programs' packages bring the library's exact version; the library
    // tells dpkg-shlibdeps which package serves its soname
    EXPECT_NE(field("kximg", "Depends").find("libkxtav1 (= " + kVersion + "-1)"), std::string::npos);
    EXPECT_NE(field("libkxtav-dev", "Depends").find("libkxtav1 (= " + kVersion + "-1)"), std::string::npos);
    Outcome shlibs = run("dpkg-deb -I " + quote(debs_["libkxtav1"].string()) + " shlibs");
    EXPECT_EQ(shlibs.out, "libkxtav 1 libkxtav1 (>= " + kVersion + ")\n") << shlibs.err;
}

TEST_F(PackageTest, NoPackagedBinaryCarriesARunPathAndNoSharedObjectIsExecutable) {
    int elf = 0;
    for (const auto &e : fs::recursive_directory_iterator(root_ / "stage")) {
        if (!e.is_regular_file() || e.is_symlink() ||
            read_file(e.path()).rfind("\x7f"
                                      "ELF",
                                      0) != 0)
            continue;
        ++elf;
        kxtest::DynamicInfo info;
        ASSERT_TRUE(kxtest::read_dynamic(e.path().string(), info));
        EXPECT_TRUE(info.run_paths.empty()) << e.path() << ": " << ::testing::PrintToString(info.run_paths);
        const bool program = e.path().parent_path().filename() == "bin";
        const bool executable = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(executable, program) << e.path();
    }
    EXPECT_EQ(elf, kImageioPlugin ? 4 : 3);  // kximg, libkxtav, Pixar, pixar.imageio.so
}

TEST_F(PackageTest, PackagedToolConvertsAndDescribesAPicture) {
    const std::string kximg = quote(stage("usr/bin/kximg").string());
    const fs::path pic = work_ / "frame.pic";
    Outcome r = run_staged(kximg + " generate --size 23x7 --matte " + quote(pic.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_staged(kximg + " info " + quote(pic.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("size         23 x 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("matte        yes\n"), std::string::npos) << r.out;
    // through the staged plug-in, found beside the staged library
    r = run_staged(kximg + " plugins");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = "  path                ";
    const size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string path = r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
    std::error_code ec;
    EXPECT_EQ(fs::canonical(path, ec), fs::canonical(stage("usr/" + kLibDir + "/kxtav/plug-ins/Pixar")))
        << path;
    r = run_staged(kximg + " convert " + quote(pic.string()) + " " + quote((work_ / "back.pam").string()));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PackageTest, ExampleBuildsAgainstThePackagedFilesAndReadsAPicture) {
    std::string cc = "cc", extra;
    if (kSanitized) {
        // an instrumented libkxtav needs the sanitizer runtime of the compiler that built it
        cc = kCCompiler;
        extra = " -fsanitize=address,undefined";
    }
    if (!on_path(cc)) GTEST_SKIP() << "no C compiler (" << cc << ") to build the example with";
    if (!on_path("pkg-config")) GTEST_SKIP() << "no pkg-config to read the packaged kxtav.pc with";
    // the packaged kxtav.pc names /usr; the sysroot puts the staging root in front
    const std::string pc = "PKG_CONFIG_SYSROOT_DIR=" + quote((root_ / "stage").string()) +
                           " PKG_CONFIG_LIBDIR=" + quote(stage("usr/" + kLibDir + "/pkgconfig").string()) +
                           " pkg-config --cflags --libs kxtav";
    Outcome flags = run(pc);
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_NE(flags.out.find("-I" + stage("usr/include/kestrelix").string()), std::string::npos) << flags.out;

    const fs::path exe = work_ / "kx_example";
    Outcome build = run(quote(cc) + " -std=c99 -Wall -Wextra -Werror -Wpedantic" + extra + " " +
                        quote(KX_SOURCE_DIR "/examples/kx_example.c") + " -o " + quote(exe.string()) + " " +
                        flags.out.substr(0, flags.out.find('\n')));
    ASSERT_EQ(build.status, 0) << build.out << build.err;

    const fs::path pic = work_ / "frame.pic";
    Outcome r =
        run_staged(quote(stage("usr/bin/kximg").string()) + " generate --size 23x7 " + quote(pic.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_staged(quote(exe.string()) + " " + quote(pic.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, pic.string() + ": 23 x 7\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(PackageTest, LintianReportsNoError) {
    if (!on_path("lintian")) GTEST_SKIP() << "lintian is not installed (apt-get install lintian): not run";
    std::string debs;
    for (const auto &[package, path] : debs_) debs.append(1, ' ').append(quote(path.string()));
    Outcome r = run("lintian --tag-display-limit 0" + debs);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
}

}  // namespace
