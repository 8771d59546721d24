// Installs the build tree into a temporary prefix and uses it the way a user
// would: the installed kximg must find its plug-in and catalog from its own
// prefix (no KX_PLUGIN_DIR, no KX_MSG_CAT), and a C program must build
// against the installed header and library through pkg-config.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exports.h"
#include "messages.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using kxtest::read_file;
using kxtest::write_file;

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What the build was configured with (tests/CMakeLists.txt).
const std::string kCmake = KX_CMAKE_COMMAND;
const std::string kGencat = KX_GENCAT;
const std::string kCCompiler = KX_C_COMPILER;
const std::string kCmakeGenerator = KX_CMAKE_GENERATOR;
const std::string kLib = KX_INSTALL_LIBDIR;  // the libdir under the prefix: lib, or a multiarch one
constexpr bool kSanitized = KX_SANITIZED_BUILD;
constexpr bool kImageioPlugin = KX_IMAGEIO_BUILT;

bool on_path(const std::string &program) {
    return std::system(("command -v " + quote(program) + " >/dev/null 2>&1").c_str()) == 0;
}

struct Outcome {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out, err;
};

// A 23 x 7 picture with a flat band (runs), a ramp (dumps) and a lone odd pixel.
std::string test_pixels(int w, int h) {
    std::string px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool flat = y < 2;
            unsigned char r = flat ? 200 : (unsigned char)(x * 11 + y);
            unsigned char g = flat ? 40 : (unsigned char)(255 - x * 7);
            unsigned char b = (x == 5 && y == 4) ? 1 : (unsigned char)(y * 30);
            px += char(r);
            px += char(g);
            px += char(b);
        }
    return px;
}

// Width, height, maxval and samples of a binary PPM.
struct Ppm {
    int w = 0, h = 0, maxval = 0;
    std::string samples;
};

bool parse_ppm(const std::string &bytes, Ppm &ppm) {
    std::istringstream in(bytes);
    std::string magic;
    if (!(in >> magic) || magic != "P6") return false;
    auto field = [&](int &v) {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            in >> std::ws;
        }
        return bool(in >> v);
    };
    if (!field(ppm.w) || !field(ppm.h) || !field(ppm.maxval)) return false;
    in.get();  // the one whitespace byte before the samples
    ppm.samples.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

class InstallTest : public ::testing::Test {
   protected:
    static constexpr int kW = 23, kH = 7;

    void SetUp() override {
        // what the installed pieces find must come from the prefix alone
        unsetenv("KX_PLUGIN_DIR");
        unsetenv("KX_MSG_CAT");
        unsetenv("KX_IMG_DIR");
        std::string tmpl = (kxtest::scratch_dir("install_test") / "XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
        root_ = tmpl;
        prefix_ = root_ / "prefix";
        work_ = root_ / "work";
        fs::create_directories(work_);

        Outcome r =
            run(quote(kCmake) + " --install " + quote(KX_BUILD_DIR) + " --prefix " + quote(prefix_.string()));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        kximg_ = prefix_ / "bin" / "kximg";
    }

    void TearDown() override {
        if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
    }

    Outcome run(const std::string &command) {
        fs::path out = root_ / "cmd.out", err = root_ / "cmd.err";
        int raw = std::system(
            (command + " >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null").c_str());
        Outcome r;
        r.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    Outcome kximg(const std::string &args) { return run(quote(kximg_.string()) + " " + args); }

    // Writes the test PPM and converts it to .pic with the installed tool.
    fs::path make_pic() {
        write_file(work_ / "in.ppm",
                   "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n" + test_pixels(kW, kH));
        fs::path pic = work_ / "in.pic";
        Outcome r = kximg("convert " + quote((work_ / "in.ppm").string()) + " " + quote(pic.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        return pic;
    }

    fs::path root_, prefix_, work_, kximg_;
};

TEST_F(InstallTest, LaysOutEveryPieceUnderThePrefix) {
    const std::string expected[] = {
        "bin/kximg",
        kLib + "/libkxtav.so",
        kLib + "/libkxtav.so.1",
        kLib + "/kxtav/plug-ins/Pixar",
        kLib + "/pkgconfig/kxtav.pc",
        kLib + "/cmake/kxtav/kxtavConfig.cmake",
        kLib + "/cmake/kxtav/kxtavConfigVersion.cmake",
        "include/kestrelix/kx_host.h",
        "include/kestrelix/kx_error.h",
        "include/kestrelix/kx_fmt.h",
        "include/kestrelix/kx_tav.h",
        "include/kestrelix/kx_cstandard.h",
        "include/kestrelix/GENSRC/kx_stderr.h",
        "include/kestrelix/GENSRC/tav_errors.h",
        "include/kestrelix/GENSRC/tav_literals.h",
        "share/kxtav/kxtav.cat",
        "share/man/man1/kximg.1.gz",
    };
    for (const std::string &rel : expected) EXPECT_TRUE(fs::exists(prefix_ / rel)) << rel;
    // the packages' own files stay out of a plain install
    EXPECT_FALSE(fs::exists(prefix_ / "share/doc/libkxtav1"));
    // the hooks of our own tests stay out of what is installed
    for (const auto &e : fs::recursive_directory_iterator(prefix_ / "include")) {
        if (!e.is_regular_file()) continue;
        const std::string text = read_file(e.path());
        for (const char *hook : {"ERR_fail_alloc_after", "ERR_last_report", "ERR_report_count",
                                 "ERR_clear_reports", "ERR_set_quiet", "ERR_live_blocks"})
            EXPECT_EQ(text.find(hook), std::string::npos) << e.path() << " declares " << hook;
        EXPECT_NE(e.path().filename(), "kx_test_hooks.h");
    }
    // the .pc names this prefix, not the one the tree was configured with
    EXPECT_NE(read_file(prefix_ / kLib / "pkgconfig/kxtav.pc").find("prefix=" + prefix_.string() + "\n"),
              std::string::npos);
}

// The names an installed header declares: its functions and variables at
// the start of a line (the headers are clang-formatted: a declaration's
// continuation lines, the members of a record and the body of an inline
// function are indented), the identifier before the parameters or the ';'.
std::set<std::string> declared_names(const std::string &header) {
    std::set<std::string> names;
    std::istringstream in(header);
    std::string decl;
    for (std::string line; std::getline(in, line);) {
        if (decl.empty()) {
            if (line.empty() || isspace((unsigned char)line[0]) || line.find_first_of("#/*{}") == 0) continue;
            bool other = false;
            for (const char *skip : {"typedef", "static", "struct", "KX_BEGIN_C", "KX_END_C", "extern \"C\""})
                other = other || line.rfind(skip, 0) == 0;
            if (other) continue;
        }
        decl += line;
        const size_t end = decl.find_first_of("(;[");
        if (end == std::string::npos) continue;
        size_t begin = end;
        while (begin > 0 && (isalnum((unsigned char)decl[begin - 1]) || decl[begin - 1] == '_')) --begin;
        names.insert(decl.substr(begin, end - begin));
        decl.clear();
    }
    return names;
}

// What a program sees declared it finds defined: every function and
// variable of the installed headers, the generated texts included, is an
// export of the installed library.
TEST_F(InstallTest, InstalledHeadersDeclareOnlyWhatTheInstalledLibraryDefines) {
    kxtest::DynamicInfo lib;
    ASSERT_TRUE(kxtest::read_dynamic((prefix_ / kLib / "libkxtav.so").string(), lib));
    std::set<std::string> declared;
    for (const auto &e : fs::recursive_directory_iterator(prefix_ / "include")) {
        if (!e.is_regular_file()) continue;
        for (const std::string &name : declared_names(read_file(e.path()))) {
            declared.insert(name);
            auto it = lib.symbols.find(name);
            EXPECT_TRUE(it != lib.symbols.end() && it->second.defined)
                << e.path() << " declares " << name << ", which the library does not define";
        }
    }
    for (const char *name : {"KX_init", "KX_new_rgb_info", "ERR_report_cat", "tav__err", "err__malloc",
                             "err_tav_STR_no_memory", "TAV_LITERAL_STR_PLUGIN_NOT_ELF"})
        EXPECT_EQ(declared.count(name), 1u) << name;
}

TEST_F(InstallTest, InstalledToolLoadsThePluginOfItsPrefix) {
    Outcome r = kximg("plugins");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("pxr"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".pic"), std::string::npos) << r.out;
    // loaded from the prefix, not from the build tree
    fs::path plugin = fs::canonical(prefix_ / kLib / "kxtav/plug-ins/Pixar");
    EXPECT_TRUE(r.out.find(plugin.string()) != std::string::npos ||
                r.out.find((prefix_ / "bin/../lib/kxtav/plug-ins/Pixar").string()) != std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(KX_BUILD_DIR "/plug-ins"), std::string::npos) << r.out;
}

TEST_F(InstallTest, ADamagedInstalledCatalogMeansBuiltInTexts) {
    // a half-copied catalog: one warning, then the default texts
    const fs::path cat = prefix_ / "share/kxtav/kxtav.cat";
    const std::string whole = read_file(cat);
    ASSERT_GT(whole.size(), 100u);
    fs::remove(cat);  // the build's own catalog may be a hard link
    write_file(cat, whole.substr(0, whole.size() / 2));
    Outcome r = kximg("info " + quote((work_ / "missing.pic").string()));
    EXPECT_EQ(r.status, 1);
    // named as the host found it, from the library: beside it for the libdir
    // lib, else as far up as a libdir below lib/ lies
    const std::string catalog =
        (prefix_ / kLib).string() + "/" +
        (prefix_ / "share/kxtav/kxtav.cat").lexically_relative(prefix_ / kLib).string();
    const std::string missing = (work_ / "missing.pic").string();
    EXPECT_EQ(r.err, kxtest::kximg_line(KX_WARNING, "", KX_MESSAGE(catalog_damaged, catalog.c_str())) +
                         kxtest::kximg_line(KX_ERROR, missing,
                                            KX_MESSAGE(bad_file_open, missing.c_str(), strerror(ENOENT))));
}

TEST_F(InstallTest, InstalledToolConvertsToPicAndBack) {
    fs::path pic = make_pic();
    ASSERT_TRUE(fs::exists(pic));
    fs::path back = work_ / "back.ppm";
    Outcome r = kximg("convert " + quote(pic.string()) + " " + quote(back.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    Ppm ppm;
    ASSERT_TRUE(parse_ppm(read_file(back), ppm));
    EXPECT_EQ(ppm.w, kW);
    EXPECT_EQ(ppm.h, kH);
    EXPECT_EQ(ppm.maxval, 255);
    EXPECT_TRUE(ppm.samples == test_pixels(kW, kH)) << "pixels differ after the round trip";
}

// The catalog the installed tool reads is the one in its prefix: replace it
// with one whose error texts carry a mark, and the mark shows in the report.
TEST_F(InstallTest, InstalledToolReportsThroughTheCatalogOfItsPrefix) {
    const std::string mark = "[catalog of the prefix] ";
    std::istringstream msg(read_file(fs::path(KX_BUILD_DIR) / "include/GENSRC/kxtav.msg"));
    std::string marked;
    bool in_errors = false;
    for (std::string line; std::getline(msg, line);) {
        if (line.rfind("$set", 0) == 0) in_errors = line.find("902") != std::string::npos;
        size_t sp = line.find(' ');
        if (in_errors && !line.empty() && isdigit((unsigned char)line[0]) && sp != std::string::npos)
            line = line.substr(0, sp + 1) + mark + line.substr(sp + 1);
        marked += line + "\n";
    }
    ASSERT_NE(marked.find(mark), std::string::npos);
    write_file(work_ / "marked.msg", marked);
    fs::path cat = prefix_ / "share/kxtav/kxtav.cat";
    fs::remove(cat);  // gencat would merge into an existing catalog
    Outcome g =
        run(quote(kGencat) + " " + quote(cat.string()) + " " + quote((work_ / "marked.msg").string()));
    ASSERT_EQ(g.status, 0) << g.err;

    write_file(work_ / "bad.pic", std::string(1024, 'x'));
    Outcome r = kximg("verify " + quote((work_ / "bad.pic").string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(mark), std::string::npos) << r.err;
}

// The example of the README, built against the installed header and library
// exactly as a user would: cc kx_example.c $(pkg-config --cflags --libs kxtav).
TEST_F(InstallTest, ExampleBuildsWithPkgConfigAndReadsAPicture) {
    std::string cc = "cc", extra;
    if (kSanitized) {
        // an instrumented libkxtav needs the sanitizer runtime of the compiler that built it
        cc = kCCompiler;
        extra = " -fsanitize=address,undefined";
    }
    if (!on_path(cc)) GTEST_SKIP() << "no C compiler (" << cc << ") to build the example with";

    std::string pc_env = "PKG_CONFIG_PATH=" + quote((prefix_ / kLib / "pkgconfig").string()) + " ";
    Outcome flags = run(pc_env + "pkg-config --cflags --libs kxtav");
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_NE(flags.out.find("-I" + (prefix_ / "include/kestrelix").string()), std::string::npos)
        << flags.out;
    EXPECT_NE(flags.out.find("-lkxtav"), std::string::npos) << flags.out;

    fs::path exe = work_ / "kx_example";
    Outcome build = run(pc_env + quote(cc) + " -std=c99 -Wall -Wextra -Werror -Wpedantic" + extra + " " +
                        quote(fs::path(KX_SOURCE_DIR "/examples/kx_example.c").string()) + " -o " +
                        quote(exe.string()) + " $(" + pc_env + "pkg-config --cflags --libs kxtav)");
    ASSERT_EQ(build.status, 0) << build.out << build.err;

    fs::path pic = make_pic();
    ASSERT_TRUE(fs::exists(pic));
    // pkg-config names the plug-ins directory; a program outside the prefix's
    // bin/ finds it on its own, beside the library it links
    Outcome plugins = run(pc_env + "pkg-config --variable=pluginsdir kxtav");
    ASSERT_EQ(plugins.status, 0) << plugins.err;
    EXPECT_EQ(plugins.out, (prefix_ / kLib / "kxtav/plug-ins").string() + "\n");
    // the library is outside the loader's directories: the README's two ways
    // to run the program, LD_LIBRARY_PATH or an rpath, both from pkg-config
    const std::string libdir = "$(" + pc_env + "pkg-config --variable=libdir kxtav)";
    std::string lib_env = "LD_LIBRARY_PATH=" + libdir + " ";
    Outcome ok = run(lib_env + quote(exe.string()) + " " + quote(pic.string()));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, pic.string() + ": " + std::to_string(kW) + " x " + std::to_string(kH) + "\n");
    fs::path linked = work_ / "kx_example_rpath";
    build = run(pc_env + quote(cc) + " -std=c99" + extra + " " +
                quote(fs::path(KX_SOURCE_DIR "/examples/kx_example.c").string()) + " -o " +
                quote(linked.string()) + " $(" + pc_env + "pkg-config --cflags --libs kxtav) -Wl,-rpath," +
                libdir);
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    ok = run(quote(linked.string()) + " " + quote(pic.string()));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, pic.string() + ": " + std::to_string(kW) + " x " + std::to_string(kH) + "\n");

    // a picture cut short fails while its scanlines are read, with a report
    std::string bytes = read_file(pic);
    ASSERT_GT(bytes.size(), 8192u + 16u);
    write_file(work_ / "short.pic", bytes.substr(0, 8192 + 16));
    Outcome cut = run(lib_env + quote(exe.string()) + " " + quote((work_ / "short.pic").string()));
    EXPECT_EQ(cut.status, 1) << cut.out;
    // the first stored scanline that is lost, named alike by kximg: the
    // picture stores its top row first, so that is not scanline 0
    auto lost = [](const std::string &err) {
        const std::string words = kxtest::leading_words(err_tav_STR_bad_read_scan);
        const size_t at = err.find(words);
        return at == std::string::npos ? -1 : atoi(err.c_str() + at + words.size());
    };
    Outcome verified = kximg("verify " + quote((work_ / "short.pic").string()));
    EXPECT_GT(lost(cut.err), 0) << cut.err;
    EXPECT_EQ(lost(cut.err), lost(verified.err)) << verified.err;
}

// The example again, built by a CMake project of a user's through
// find_package(kxtav CONFIG REQUIRED) with the installed prefix on its
// CMAKE_PREFIX_PATH: the imported target brings the include directory and
// the library, the package's variables name the installed plug-ins and
// catalog, and its version file refuses another major version.
TEST_F(InstallTest, ExampleBuildsWithFindPackageAndReadsAPicture) {
    const fs::path project = work_ / "user", tree = work_ / "user-build";
    fs::create_directories(project);
    write_file(
        project / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.21)\n"
        "project(kx_user C)\n"
        "find_package(kxtav 2 CONFIG QUIET)\n"
        "if(kxtav_FOUND)\n"
        "  message(FATAL_ERROR \"version 2 accepted\")\n"
        "endif()\n"
        "find_package(kxtav 1.0 CONFIG REQUIRED)\n"
        "add_executable(kx_example \"" KX_SOURCE_DIR
        "/examples/kx_example.c\")\n"
        "target_link_libraries(kx_example PRIVATE kxtav::kxtav)\n"
        "file(WRITE \"${CMAKE_BINARY_DIR}/found.txt\" \"${kxtav_PLUGIN_DIR}\\n${kxtav_CATALOG}\\n\")\n");
    std::string configure = quote(kCmake) + " -S " + quote(project.string()) + " -B " + quote(tree.string()) +
                            " -G " + quote(kCmakeGenerator) + " -DCMAKE_C_COMPILER=" + quote(kCCompiler) +
                            " -DCMAKE_PREFIX_PATH=" + quote(prefix_.string());
    if (kSanitized)  // an instrumented libkxtav needs the sanitizer runtime of its compiler
        configure += " -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined";
    Outcome r = run(configure);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(tree / "found.txt"), (prefix_ / kLib / "kxtav/plug-ins").string() + "\n" +
                                                 (prefix_ / "share/kxtav/kxtav.cat").string() + "\n");
    r = run(quote(kCmake) + " --build " + quote(tree.string()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // CMake links the program with the library's directory as its run
    // path, so it runs as built, and finds the prefix's plug-in beside it
    fs::path pic = make_pic();
    ASSERT_TRUE(fs::exists(pic));
    Outcome ok = run(quote((tree / "kx_example").string()) + " " + quote(pic.string()));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, pic.string() + ": " + std::to_string(kW) + " x " + std::to_string(kH) + "\n");
}

// The OpenImageIO plug-in of the prefix, in Debian's python3, reads with the
// host library, the Pixar plug-in and the catalog of the prefix: the
// process's mappings name no other copy.
TEST_F(InstallTest, InstalledOpenImageIOPluginReadsWithThePiecesOfItsPrefix) {
    if (!kImageioPlugin) GTEST_SKIP() << "the OpenImageIO plug-in is not built";
    if (kSanitized) GTEST_SKIP() << "python3 cannot load a sanitized plug-in";
    fs::path pic = make_pic();
    write_file(
        work_ / "read.py",
        "import sys, OpenImageIO as oiio\n"
        "b = oiio.ImageBuf(sys.argv[1])\n"
        "w, h = b.roi.width, b.roi.height\n"
        "print(bytes(round(v * 255) for y in range(h) for x in range(w) for v in b.getpixel(x, y)).hex())\n"
        "for line in open('/proc/self/maps'):\n"
        "    if 'kxtav' in line or 'Pixar' in line or 'imageio.so' in line: print(line.split()[-1])\n");
    Outcome r = run("OIIO_LIBRARY_PATH=" + quote((prefix_ / kLib / "kxtav/imageio").string()) +
                    " /usr/bin/python3 " + quote((work_ / "read.py").string()) + " " + quote(pic.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream out(r.out);
    std::string hex, want;
    std::getline(out, hex);
    for (unsigned char c : test_pixels(kW, kH)) {
        const char digits[] = "0123456789abcdef";
        want += digits[c >> 4];
        want += digits[c & 15];
    }
    EXPECT_EQ(hex, want) << "pixels differ";
    const std::string root = fs::canonical(prefix_).string() + "/";
    std::set<std::string> mapped;
    for (std::string line; std::getline(out, line);) {
        EXPECT_EQ(line.rfind(root, 0), 0u) << line << " is not from the prefix";
        mapped.insert(line.substr(std::min(line.size(), root.size())));
    }
    for (const std::string &rel : {kLib + "/kxtav/imageio/pixar.imageio.so", kLib + "/kxtav/plug-ins/Pixar",
                                   std::string("share/kxtav/kxtav.cat")})
        EXPECT_EQ(mapped.count(rel), 1u) << rel;
}

}  // namespace
