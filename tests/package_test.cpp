// Makes the Debian packages of this build tree as `make package` does
// (cpack -G DEB), unpacks them into a staging root as dpkg would lay them
// out, and uses them from there: every part is in its package at the
// standard paths, no packaged binary carries a run path, the tool converts
// and describes a picture, the README's example builds against the packaged
// headers and library through the packaged pkg-config file and reads the
// picture, the packaged gdk-pixbuf loader makes a thumbnail, the packaged
// MIME definition names a picture's type, the packaged Python package reads
// a picture through Pillow, and lintian, where it is installed, reports no
// error. The packaged files have no RUNPATH, so the staged programs run with
// LD_LIBRARY_PATH naming the staged library directory. One process makes
// the packages once for all the tests (see tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_session.h"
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
// the gdk-pixbuf loader, built where gdk-pixbuf is (desktop/gdkpixbuf/CMakeLists.txt)
#ifdef KX_PIXBUF_LOADER_SUBDIR
constexpr bool kPixbufLoader = true;
const std::string kLoaderDir = KX_PIXBUF_LOADER_SUBDIR;  // relative to /usr
const std::string kQueryLoaders = KX_PIXBUF_QUERY_LOADERS;
#else
constexpr bool kPixbufLoader = false;
const std::string kLoaderDir, kQueryLoaders;
#endif
const std::string kPythonDir = "usr/lib/python3/dist-packages";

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

    // For the staged desktop pieces and Python: a private desktop session
    // (a home and XDG directories of its own) with the staged library on
    // the loader's path, and a picture with a matte, pic_.
    void start_session() {
        session_ = std::make_unique<kxdesk::Session>(work_ / "session");
        session_->set("LD_LIBRARY_PATH", stage("usr/" + kLibDir).string());
        pic_ = work_ / "frame.pic";
        Outcome r = run_staged(quote(stage("usr/bin/kximg").string()) + " generate -q --size 64x48 --matte " +
                               quote(pic_.string()));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The staged MIME definition in a database of the staging root, as
    // shared-mime-info's trigger makes /usr/share/mime's, which the
    // session's programs read before the system's.
    void use_staged_mime_database() {
        if (kxdesk::find_program("update-mime-database").empty())
            GTEST_SKIP() << "update-mime-database is not installed (Debian: shared-mime-info)";
        const fs::path share = stage("usr/share");
        kxdesk::Result r = session_->run({"update-mime-database", (share / "mime").string()}, work_);
        ASSERT_EQ(r.status, 0) << r.err;
        session_->set("XDG_DATA_DIRS", share.string() + ":/usr/share");
    }

    bool stopped() { return IsSkipped() || HasFatalFailure(); }

    static inline fs::path root_;
    static inline Outcome made_;
    static inline std::map<std::string, fs::path> debs_;  // by package name
    fs::path work_;
    std::unique_ptr<kxdesk::Session> session_;
    fs::path pic_;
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
    if (kPixbufLoader) {
        const std::set<std::string> has = contents("kxtav-desktop");
        for (const std::string &path : {"usr/" + kLoaderDir + "/libpixbufloader-pixar.so",
                                        std::string("usr/share/mime/packages/kestrelix-pixar-pic.xml"),
                                        std::string("usr/share/thumbnailers/kestrelix-pixar-pic.thumbnailer"),
                                        std::string("usr/share/doc/kxtav-desktop/copyright")})
            EXPECT_EQ(has.count(path), 1u) << "kxtav-desktop lacks " << path;
        const std::string depends = field("kxtav-desktop", "Depends");
        EXPECT_NE(depends.find("libkxtav1 (= " + kVersion + "-1)"), std::string::npos) << depends;
        EXPECT_NE(depends.find("libgdk-pixbuf-2.0-0"), std::string::npos) << depends;
    }
    // the Python package: for every architecture, on Debian's Pillow and numpy
    ASSERT_EQ(debs_.count("python3-kestrelix"), 1u);
    EXPECT_NE(debs_["python3-kestrelix"].filename().string().find("_all.deb"), std::string::npos);
    const std::set<std::string> python = contents("python3-kestrelix");
    for (const char *file : {"__init__.py", "_host.py", "_pixels.py", "_texts.py"})
        EXPECT_EQ(python.count(kPythonDir + "/kestrelix/" + file), 1u) << "python3-kestrelix lacks " << file;
    for (const std::string &path : python)
        EXPECT_EQ(path.find("__pycache__"), std::string::npos) << "byte code is packaged: " << path;
    const std::string depends = field("python3-kestrelix", "Depends");
    for (const std::string &dep : {std::string("python3,"), std::string("python3-numpy"),
                                   std::string("python3-pil"), "libkxtav1 (>= " + kVersion + ")"})
        EXPECT_NE(depends.find(dep), std::string::npos) << depends;
    EXPECT_EQ(debs_.size(), 4u + kImageioPlugin + kPixbufLoader);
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
    // kximg, libkxtav, Pixar, pixar.imageio.so, libpixbufloader-pixar.so
    EXPECT_EQ(elf, 3 + kImageioPlugin + kPixbufLoader);
}

// The dpkg file triggers that the system's packages are interested in
// (/var/lib/dpkg/triggers/File: "path package/noawait"), by path.
std::map<std::string, std::string> file_triggers() {
    std::map<std::string, std::string> interested;
    std::istringstream in(read_file("/var/lib/dpkg/triggers/File"));
    for (std::string path, package; in >> path >> package;)
        interested[path] = package.substr(0, package.find_first_of(":/"));
    return interested;
}

// gdk-pixbuf's loader cache and shared-mime-info's database are made by
// those packages' triggers, which watch the directories the desktop files
// go to; the loader directory is activated again when kxtav-desktop is
// configured, when libkxtav1 is sure to be there for the loader.
TEST_F(PackageTest, TheDesktopFilesLieWhereTheTriggersOfGdkPixbufAndSharedMimeInfoWatch) {
    if (!kPixbufLoader) GTEST_SKIP() << "the gdk-pixbuf loader is not built (Debian: libgdk-pixbuf-2.0-dev)";
    Outcome triggers = run("dpkg-deb -I " + quote(debs_["kxtav-desktop"].string()) + " triggers");
    EXPECT_EQ(triggers.out, "activate-noawait /usr/" + kLoaderDir + "\n") << triggers.err;
    // no maintainer script of its own: the triggers do it all
    Outcome scripts = run("dpkg-deb -I " + quote(debs_["kxtav-desktop"].string()));
    for (const char *script : {"postinst", "prerm", "postrm"})
        EXPECT_EQ(scripts.out.find(script), std::string::npos) << scripts.out;
    const std::map<std::string, std::string> watchers = {{"/usr/" + kLoaderDir, "libgdk-pixbuf-2.0-0"},
                                                         {"/usr/share/mime/packages", "shared-mime-info"}};
    for (const auto &[dir, package] : watchers)
        if (run("dpkg-query -W -f '${Status}' " + package).out != "install ok installed")
            GTEST_SKIP() << package << " is not installed: no trigger of it to hold " << dir << " against";
    const std::map<std::string, std::string> interested = file_triggers();
    for (const auto &[dir, package] : watchers) {
        auto it = interested.find(dir);
        ASSERT_NE(it, interested.end()) << "no package of this machine watches " << dir << "; " << package
                                        << " does not watch the directory this package fills";
        EXPECT_EQ(it->second, package) << dir;
    }
}

TEST_F(PackageTest, ThePackagedLoaderMakesAThumbnail) {
    if (!kPixbufLoader) GTEST_SKIP() << "the gdk-pixbuf loader is not built (Debian: libgdk-pixbuf-2.0-dev)";
    if (kxdesk::find_program("gdk-pixbuf-thumbnailer").empty())
        GTEST_SKIP() << "gdk-pixbuf-thumbnailer is not installed (Debian: libgdk-pixbuf2.0-bin)";
    if (kSanitized) GTEST_SKIP() << "programs of another build cannot load a sanitized libkxtav";
    start_session();
    if (stopped()) return;
    // gdk-pixbuf picks a loader by the file's MIME type, which the packaged definition gives
    use_staged_mime_database();
    if (stopped()) return;
    // the staged loader alone in a cache, as gdk-pixbuf's trigger registers it
    const fs::path loader = stage("usr/" + kLoaderDir + "/libpixbufloader-pixar.so");
    kxdesk::Result query = session_->run({kQueryLoaders, loader.string()}, work_);
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_NE(query.out.find("\"image/x-pixar-pic\""), std::string::npos) << query.out;
    const fs::path cache = work_ / "loaders.cache";
    write_file(cache, query.out);
    session_->set("GDK_PIXBUF_MODULE_FILE", cache.string());
    // as a file manager runs the packaged entry, size 32
    const std::string entry = read_file(stage("usr/share/thumbnailers/kestrelix-pixar-pic.thumbnailer"));
    EXPECT_NE(entry.find("Exec=gdk-pixbuf-thumbnailer -s %s %u %o\n"), std::string::npos) << entry;
    const fs::path thumb = work_ / "thumb.png";
    const kxdesk::Result r = session_->run(
        {"gdk-pixbuf-thumbnailer", "-s", "32", "file://" + pic_.string(), thumb.string()}, work_);
    ASSERT_EQ(r.status, 0) << r.err;
    // a PNG of 32 x 24
    const std::string png = read_file(thumb);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x18", 8));
}

TEST_F(PackageTest, ThePackagedMimeDefinitionNamesThePicturesType) {
    if (!kPixbufLoader) GTEST_SKIP() << "kxtav-desktop is not made without the gdk-pixbuf loader";
    for (const char *p : {"xdg-mime", "gio"})
        if (kxdesk::find_program(p).empty())
            GTEST_SKIP() << p << " is not installed (Debian: xdg-utils, libglib2.0-bin)";
    start_session();
    if (stopped()) return;
    use_staged_mime_database();
    if (stopped()) return;
    const kxdesk::Result r = session_->run({"xdg-mime", "query", "filetype", pic_.string()}, work_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "image/x-pixar-pic\n") << r.err;
}

TEST_F(PackageTest, ThePackagedPythonPackageReadsAPictureThroughTheStagedLibrary) {
    if (kxdesk::find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    if (kSanitized) GTEST_SKIP() << "python3 cannot load a sanitized libkxtav";
    start_session();
    if (stopped()) return;
    session_->set("PYTHONPATH", stage(kPythonDir).string());
    session_->set("PYTHONDONTWRITEBYTECODE", "1");
    // which libkxtav the process mapped, beside what Pillow made of the picture
    const std::string code = std::string(kxdesk::kImportPillow) +
                             "import kestrelix\n"
                             "from PIL import Image\n"
                             "im = Image.open(sys.argv[1])\n"
                             "print(im.format, im.mode, im.size[0], im.size[1], numpy.asarray(im).shape)\n"
                             "libs = {l.split()[-1] for l in open('/proc/self/maps') if 'libkxtav.so' in l}\n"
                             "print(*sorted(libs))\n"
                             "print(kestrelix.__file__)\n";
    const kxdesk::Result r = session_->run({"/usr/bin/python3", "-c", code, pic_.string()}, work_);
    if (r.status == kxdesk::kNoPillow)
        GTEST_SKIP() << "Pillow or numpy is not installed (Debian: python3-pil, python3-numpy)";
    ASSERT_EQ(r.status, 0) << r.err;
    std::error_code ec;
    const fs::path lib = fs::canonical(stage("usr/" + kLibDir + "/libkxtav.so.1"), ec);
    EXPECT_EQ(r.out, "PIXAR RGBA 64 48 (48, 64, 4)\n" + lib.string() + "\n" +
                         stage(kPythonDir + "/kestrelix/__init__.py").string() + "\n")
        << r.err;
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
