// The MIME definition as the desktop meets it: xdg-mime (through gio, as
// under GNOME) in a private session whose database holds the definition,
// on files of ours and on the other format that is named .pic too.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "desktop_session.h"
#include "pxr_fixture.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kMimeDir = fs::path(KX_SOURCE_DIR) / "desktop/mime";

std::string text_of(const fs::path &p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A picture of ours: the test kit's builder, apart from the codec.
void write_ours(const fs::path &p) {
    pxrfix::Builder b(pxrfix::header(4, 2));
    b.encode_lines(pxrfix::render_like(4, 2, 3), 2);
    ASSERT_TRUE(b.write(p.string()));
}

// The head of the other .pic format: its magic 53 80 F6 34, a version, an
// empty comment, "PICT", the size and the rest of its 104-byte header, then
// some of its packets.
void write_other(const fs::path &p) {
    std::string b("\x53\x80\xF6\x34\x40\x6D\x70\xA4", 8);
    b.append(80, '\0');
    b += "PICT";
    b += std::string("\x00\x04\x00\x02\x3F\x80\x00\x00\x00\x03\x00\x00", 12);
    b += std::string("\x00\x08\xE0\x02\x7F\x10\x20\x30\x00\x00", 10);
    kxtest::write_file(p, b);
}

class MimeTest : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const char *p : {"xdg-mime", "gio", "update-mime-database"})
            if (kxdesk::find_program(p).empty())
                GTEST_SKIP() << p
                             << " is not installed (Debian: xdg-utils, libglib2.0-bin, shared-mime-info)";
        dir_ = kxtest::process_scratch_dir("mime_test") /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        session_ = std::make_unique<kxdesk::Session>(dir_);
        std::string why;
        ASSERT_TRUE(session_->install_mime(why)) << why;
    }

    std::string filetype(const fs::path &p) const {
        const kxdesk::Result r = session_->run({"xdg-mime", "query", "filetype", p.string()}, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string t = r.out;
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
    }

    fs::path dir_;
    std::unique_ptr<kxdesk::Session> session_;
};

TEST_F(MimeTest, TheTypeFollowsTheContentNotTheName) {
    const fs::path ours = dir_ / "ours.pic", bare = dir_ / "ours-without-extension",
                   other = dir_ / "other.pic", png = dir_ / "png-named.pic";
    write_ours(ours);
    fs::copy_file(ours, bare);
    write_other(other);
    // a PNG's signature and the start of its header
    static const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x04\0\0\0\x02\x08\x02\0\0\0";
    kxtest::write_file(png, std::string(kPng, sizeof kPng - 1));
    const struct {
        fs::path file;
        std::string type;
    } cases[] = {
        {ours, "image/x-pixar-pic"},
        {bare, "image/x-pixar-pic"},
        {png, "image/png"},
    };
    for (const auto &c : cases) EXPECT_EQ(filetype(c.file), c.type) << c.file.filename();
    const std::string t = filetype(other);
    EXPECT_NE(t, "image/x-pixar-pic") << "the other .pic format is claimed";
    EXPECT_FALSE(t.empty());
}

TEST_F(MimeTest, WithoutTheDefinitionNothingIsPixar) {
    // the same session with the definition taken out again: the type comes
    // from the definition, not from something else on the machine
    const fs::path ours = dir_ / "ours.pic";
    write_ours(ours);
    fs::remove(session_->data_home() / "mime/packages/kestrelix-pixar-pic.xml");
    ASSERT_EQ(session_->run({"update-mime-database", (session_->data_home() / "mime").string()}, dir_).status,
              0);
    EXPECT_NE(filetype(ours), "image/x-pixar-pic");
}

TEST(MimeFiles, TheThumbnailerEntryNamesTheDefinedType) {
    std::smatch m;
    const std::string xml = text_of(kMimeDir / "kestrelix-pixar-pic.xml");
    ASSERT_TRUE(std::regex_search(xml, m, std::regex("<mime-type type=\"([^\"]+)\"")));
    const std::string type = m[1];
    const std::string entry = text_of(kMimeDir / "kestrelix-pixar-pic.thumbnailer");
    ASSERT_TRUE(std::regex_search(entry, m, std::regex("\nMimeType=([^\n]*)")));
    EXPECT_EQ(std::string(m[1]), type + ";");
    // the thumbnailer makes a picture of the size and names the file managers give
    EXPECT_NE(entry.find("\nExec=gdk-pixbuf-thumbnailer -s %s %u %o\n"), std::string::npos) << entry;
}

}  // namespace
