// The desktop integrations as installed: the build tree installed into a
// temporary prefix, then used the way the README says, from that prefix
// alone (no KX_PLUGIN_DIR, no KX_LIBRARY): the loader through the cache
// that the install made, the MIME type through the prefix's database, and
// the Python package from the prefix's lib/python3/dist-packages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop_session.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// Runs one install and one generated picture for the whole suite, then lets three separate
// consumers open that picture: the gdk-pixbuf thumbnailer, xdg-mime and Python with Pillow. The
// suite setup leaves its results in static members, and the per-test setup turns a failed install
// or a missing picture into a failure before the test body starts. Tests that need further
// environment variables set them on a local copy of the session. A tool that is absent from the
// machine leads to a skip, not a failure.
const std::string kKximg = std::string(KX_BUILD_DIR) + "/bin/kximg";

class DesktopInstallTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        root_ = new fs::path(kxtest::process_scratch_dir("desktop_install_test"));
        session_ = new kxdesk::Session(*root_ / "session");
        const fs::path prefix = *root_ / "prefix";
        // Has to come before the picture and every test, since they all work against the prefix it
        // fills.
        const kxdesk::Result r =
            session_->run({KX_CMAKE_COMMAND, "--install", KX_BUILD_DIR, "--prefix", prefix.string()}, *root_);
        // The output is kept instead of asserted here, so that SetUp can show it in each test that
        // could not run.
        install_error_ = new std::string(r.status == 0 ? "" : r.out + r.err);
        // The prefix's share directory comes first, so its entries take precedence over those of
        // /usr/share.
        session_->set("XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/share");
        // the picture every test shows
        session_->run(
            {kKximg, "generate", "-q", "--size", "64x48", "--matte", (*root_ / "frame.pic").string()},
            *root_);
    }
    static void TearDownTestSuite() {
        delete session_;
        delete install_error_;
        delete root_;
    }

    void SetUp() override {
#ifdef KX_SANITIZED
        GTEST_SKIP() << "programs of another process cannot load a sanitized library";
#endif
        ASSERT_EQ(*install_error_, "");
        // The result of the generate command is not looked at in SetUpTestSuite; a picture that
        // was never written is noticed here.
        ASSERT_TRUE(fs::exists(pic()));
    }

    static fs::path prefix() {
        return *root_ / "prefix";
    }
    static fs::path pic() {
        return *root_ / "frame.pic";
    }

    static fs::path *root_;
    static kxdesk::Session *session_;
    static std::string *install_error_;
};

fs::path *DesktopInstallTest::root_;
kxdesk::Session *DesktopInstallTest::session_;
std::string *DesktopInstallTest::install_error_;

TEST_F(DesktopInstallTest, TheInstalledLoaderMakesAThumbnail) {
#ifndef KX_PIXBUF_LOADER_SUBDIR
    GTEST_SKIP() << "the gdk-pixbuf loader is not built (Debian: libgdk-pixbuf-2.0-dev)";
#else
    if (kxdesk::find_program("gdk-pixbuf-thumbnailer").empty())
        GTEST_SKIP() << "gdk-pixbuf-thumbnailer is not installed (Debian: libgdk-pixbuf2.0-bin)";
    // the cache the install made beside the loaders, naming the installed loader
    const fs::path loader_dir = prefix() / KX_PIXBUF_LOADER_SUBDIR;
    // parent_path drops the last component, so the cache is looked for next to the loader
    // directory, not inside it.
    const fs::path cache = loader_dir.parent_path() / "loaders.cache";
    // The quotes are part of the search text, so only the complete installed path matches, not a
    // longer path that contains it.
    EXPECT_NE(kxtest::read_file(cache).find("\"" + (loader_dir / "libpixbufloader-pixar.so").string() + "\""),
              std::string::npos)
        << cache;
    kxdesk::Session s = *session_;
    s.set("GDK_PIXBUF_MODULE_FILE", cache.string());
    const fs::path thumb = *root_ / "thumb.png";
    const kxdesk::Result r =
        s.run({"gdk-pixbuf-thumbnailer", "-s", "32", pic().string(), thumb.string()}, *root_);
    EXPECT_EQ(r.status, 0) << r.err;
    // a PNG of 32 x 24
    const std::string png = kxtest::read_file(thumb);
    // A PNG has 8 signature bytes, then 4 of chunk length and 4 of chunk type, so width and height
    // fill bytes 16 to 23. The assertion stops the test before substr could start past the end.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Both sizes are big-endian: 0x20 is 32 and 0x18 is 24, from 64x48 fitted into 32 (48 * 32 /
    // 64 = 24). The explicit length 8 keeps the zero bytes, at which a plain literal would end.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x18", 8));
#endif
}

TEST_F(DesktopInstallTest, ThePrefixsDatabaseKnowsTheType) {
    if (kxdesk::find_program("xdg-mime").empty() || kxdesk::find_program("gio").empty())
        GTEST_SKIP() << "xdg-mime or gio is not installed (Debian: xdg-utils, libglib2.0-bin)";
    EXPECT_TRUE(fs::exists(prefix() / "share/thumbnailers/kestrelix-pixar-pic.thumbnailer"));
    const kxdesk::Result r = session_->run({"xdg-mime", "query", "filetype", pic().string()}, *root_);
    EXPECT_EQ(r.out, "image/x-pixar-pic\n") << r.err;
}

TEST_F(DesktopInstallTest, TheInstalledPythonPackageFindsTheLibraryOfItsPrefix) {
    if (kxdesk::find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    kxdesk::Session s = *session_;
    s.set("PYTHONPATH", (prefix() / "lib/python3/dist-packages").string());
    // Keeps Python from writing __pycache__ directories into the installed tree.
    s.set("PYTHONDONTWRITEBYTECODE", "1");
    // The script uses sys without importing it, so kImportPillow has to provide it. After -c,
    // argv[1] is the picture's path.
    const std::string code = std::string(kxdesk::kImportPillow) +
                             "import kestrelix, kestrelix._host as h\n"
                             "from PIL import Image\n"
                             "im = Image.open(sys.argv[1])\n"
                             "im.load()\n"
                             "print(h.library_path(), im.mode, im.size[0], im.size[1])\n";
    const kxdesk::Result r = s.run({"/usr/bin/python3", "-c", code, pic().string()}, *root_);
    if (r.status == kxdesk::kNoPillow)
        GTEST_SKIP() << "Pillow or numpy is not installed (Debian: python3-pil, python3-numpy)";
    EXPECT_EQ(r.status, 0) << r.err;
    // The path shows which library was really loaded; RGBA follows from --matte and 64 48 from
    // --size in the suite setup.
    EXPECT_EQ(r.out, (prefix() / "lib/libkxtav.so.1").string() + " RGBA 64 48\n") << r.err;
}

}  // namespace
