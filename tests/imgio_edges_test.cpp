// kximg's readers where the stream, not the file, fails them: a read that
// the system refuses gives its reason, whether it comes in the PNG
// signature or in the rows of any format; and the rest of a PAM magic line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "img_io.h"
#include "kx_error.h"
#include "kx_test_hooks.h"
#include "png_write.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace kximg;

class ImgIoEdges : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ERR_set_quiet(1);
        dir_ = kxtest::process_scratch_dir("imgio_edges_test");
    }
    void SetUp() override { ERR_clear_reports(); }
    static inline fs::path dir_;
};

std::string last_text() {
    const kx_report *r = ERR_last_report(0);
    return r ? std::to_string(r->number) + ": " + r->text : "no report";
}

// Makes the descriptor under a stream a directory's, whose reads fail.
void fail_reads(FILE *f) {
    const int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_GE(dup2(dir, fileno(f)), 0);
    close(dir);
}

TEST_F(ImgIoEdges, AStreamThatCannotBeReadFailsThePngOpenWithTheSystemsReason) {
    FILE *f = fopen(dir_.c_str(), "rb");  // a directory opens, and every read of it fails
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(open_reader(f, "in.png", Format::Png), nullptr);
    EXPECT_EQ(last_text(),
              std::to_string(TAV_MSG_img_read_error) + ": in.png: read error; " + strerror(EISDIR));
    fclose(f);
}

// The same for the netpbm reader, asked for by name or found by content.
TEST_F(ImgIoEdges, AStreamThatCannotBeReadFailsTheNetpbmOpenWithTheSystemsReason) {
    for (Format fmt : {Format::Ppm, Format::Pam, Format::Unknown}) {
        SCOPED_TRACE(int(fmt));
        ERR_clear_reports();
        FILE *f = fopen(dir_.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(open_reader(f, "in.ppm", fmt), nullptr);
        EXPECT_EQ(last_text(),
                  std::to_string(TAV_MSG_img_read_error) + ": in.ppm: read error; " + strerror(EISDIR));
        fclose(f);
    }
}

// Rows of 2000 noisy pixels: far more than a stream buffer holds, so that
// the rows after the first need reads of their own.
TEST_F(ImgIoEdges, AReadThatFailsInTheRowsNamesTheSystemsReason) {
    const int W = 2000, H = 40;
    std::vector<uint8_t> noise(size_t(W) * 3 * H);
    uint32_t s = 12345;
    for (uint8_t &b : noise) b = uint8_t((s = s * 1103515245u + 12345u) >> 24);

    const fs::path ppm = dir_ / "noise.ppm", pam = dir_ / "noise.pam", png = dir_ / "noise.png";
    const std::string raster(noise.begin(), noise.end());
    kxtest::write_file(ppm, "P6\n2000 40\n255\n" + raster);
    kxtest::write_file(pam,
                       "P7\nWIDTH 2000\nHEIGHT 40\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + raster);
    std::vector<png_bytep> rows(H);
    for (int y = 0; y < H; ++y) rows[size_t(y)] = noise.data() + size_t(y) * W * 3;
    kxtest::PngWriteJob job{};
    job.path = png.c_str();
    job.w = W;
    job.h = H;
    job.bits = 8;
    job.color = PNG_COLOR_TYPE_RGB;
    job.interlace = PNG_INTERLACE_NONE;
    job.rows = rows.data();
    ASSERT_TRUE(kxtest::libpng_write(job));

    for (const fs::path &p : {ppm, pam, png}) {
        SCOPED_TRACE(p.filename().string());
        FILE *f = fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        auto r = open_reader(f, p.filename().string(), Format::Unknown);
        ASSERT_NE(r, nullptr) << last_text();
        std::vector<uint16_t> row(size_t(W) * 3);
        ASSERT_TRUE(r->read_row(row.data()));
        fail_reads(f);
        ERR_clear_reports();
        bool ok = true;
        for (int y = 1; y < H && ok; ++y) ok = r->read_row(row.data());
        EXPECT_FALSE(ok);
        EXPECT_EQ(last_text(), std::to_string(TAV_MSG_img_read_error) + ": " + p.filename().string() +
                                   ": read error; " + strerror(EISDIR));
        fclose(f);
    }
}

TEST_F(ImgIoEdges, ThePamMagicLineIsBlankToItsEnd) {
    struct Case {
        const char *what;
        std::string bytes;
        int report;
    };
    const Case cases[] = {
        {"blanks and then the end", "P7 \t", TAV_MSG_img_header_eof},
        {"blanks and then a word", "P7  RGB\nWIDTH 1\n", TAV_MSG_img_not_pnm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir_ / "magic.pam";
        kxtest::write_file(p, c.bytes);
        FILE *f = fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ERR_clear_reports();
        EXPECT_EQ(open_reader(f, "magic.pam", Format::Unknown), nullptr);
        ASSERT_NE(ERR_last_report(0), nullptr);
        EXPECT_EQ(ERR_last_report(0)->number, c.report) << last_text();
        EXPECT_EQ(ERR_report_count(), 1);
        fclose(f);
    }
}

}  // namespace
