// The header of a Pixar picture as kximg and the OpenImageIO plug-in read it
// from the file: the label's text, whether it records a gamma, the storage
// kind, and the same file the reader opened (a frame of a pattern, a name
// under $KX_IMG_DIR, standard input).
#include "pic_label.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kx_host.h"
#include "pxr_fixture.h"
#include "test_files.h"

namespace {

using pxrfix::Builder;
using pxrfix::Bytes;

std::string scratch(const std::string &name) {
    return (kxtest::process_scratch_dir("pic_label") / name).string();
}

// A one-pixel picture with this label and storage kind.
std::string picture(const std::string &name, const std::string &label, int storage = 0) {
    pxrfix::Header h = pxrfix::header(1, 1);
    h.label = label;
    h.pic_storage = storage;
    Builder b(h);
    b.dump(Bytes{1, 2, 3});
    const std::string path = scratch(name);
    EXPECT_TRUE(b.write(path));
    return path;
}

TEST(PicLabel, TextUpToTheFirstZeroAndTheGammaItRecords) {
    const struct {
        std::string label;
        std::string text;
        float gamma;  // 0: none recorded
    } cases[] = {
        {"Kestrelix: gamma 2.200000", "Kestrelix: gamma 2.200000", 2.2f},
        {"Kestrelix: gamma 1.000000", "Kestrelix: gamma 1.000000", 1.0f},
        {"Kestrelix", "Kestrelix", 0},  // the writer's mark of a gamma nobody knows
        {"", "", 0},
        {"Kestrelix: gamma 0", "Kestrelix: gamma 0", 0},
        {"Kestrelix: gamma -2.2", "Kestrelix: gamma -2.2", 0},
        {"Kestrelix: gamma nan", "Kestrelix: gamma nan", 0},
        {"Kestrelix gamma 2.2", "Kestrelix gamma 2.2", 0},
        {std::string(246, 'K'), std::string(246, 'K'), 0},  // no zero byte within the field
        {std::string(300, 'K'), std::string(246, 'K'), 0},  // the field ends at 246 bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const int fd = open(picture("label.pic", c.label).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        kxpic::PicHeader h;
        h.label = "stale";
        EXPECT_TRUE(kxpic::read_header(fd, h));
        EXPECT_EQ(h.label, c.text);
        EXPECT_FLOAT_EQ(h.gamma, c.gamma);
        EXPECT_EQ(h.has_gamma, c.gamma > 0);
        // the text alone says the same
        EXPECT_FLOAT_EQ(kxpic::recorded_gamma(h.label), c.gamma);
        close(fd);
    }
}

// The header's fields as far as the reader open reads them, through tile_ptr.
TEST(PicLabel, NoHeaderWithoutAWholePixarHeader) {
    const std::string good = kxtest::read_file(picture("good.pic", "Kestrelix: gamma 2.200000", 2));
    ASSERT_GT(good.size(), 516u);
    std::string other = good;
    other[1] = 0;  // another magic number
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {{"empty", ""},
                 {"cut in the label", good.substr(0, 251)},
                 {"cut in the storage kind", good.substr(0, 427)},
                 {"cut in tile_ptr", good.substr(0, 515)},
                 {"other magic", other}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch("bad.pic");
        kxtest::write_file(path, c.bytes);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        kxpic::PicHeader h;
        h.label = "stale";
        h.storage = 7;
        EXPECT_FALSE(kxpic::read_header(fd, h));
        EXPECT_EQ(h.label, "");
        EXPECT_EQ(h.storage, 0);
        EXPECT_FALSE(h.has_gamma);
        // whether the file is a Pixar picture is known from its first four bytes
        EXPECT_EQ(h.magic, c.bytes.size() >= 4 && c.bytes[1] != 0);
        close(fd);
    }
    // the header of a whole file is enough
    kxtest::write_file(scratch("head.pic"), good.substr(0, 516));
    const int fd = open(scratch("head.pic").c_str(), O_RDONLY);
    kxpic::PicHeader h;
    EXPECT_TRUE(kxpic::read_header(fd, h));
    EXPECT_EQ(h.label, "Kestrelix: gamma 2.200000");
    EXPECT_TRUE(h.raw);
    close(fd);
}

// The storage kind, which a reader of 12-bit files needs: bit 1 raw, bit 0
// 12-bit samples, any other value as stored.
TEST(PicLabel, StorageKind) {
    const struct {
        int storage;
        bool raw, twelve_bit;
    } cases[] = {{0, false, false}, {1, false, true}, {2, true, false}, {3, true, true}, {-1, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.storage);
        const int fd = open(picture("storage.pic", "Kestrelix", c.storage).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        kxpic::PicHeader h;
        EXPECT_TRUE(kxpic::read_header(fd, h));
        EXPECT_EQ(h.storage, c.storage);
        EXPECT_EQ(h.raw, c.raw);
        EXPECT_EQ(h.twelve_bit, c.twelve_bit);
        close(fd);
    }
}

TEST(PicLabel, ReadingLeavesTheDescriptorWhereItWas) {
    const int fd = open(picture("pos.pic", "Kestrelix: gamma 0.45").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
    kxpic::PicHeader h;
    EXPECT_TRUE(kxpic::read_header(fd, h));
    EXPECT_EQ(h.label, "Kestrelix: gamma 0.45");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 17);
    close(fd);
}

class PicLabelOfObject : public testing::Test {
   protected:
    static void SetUpTestSuite() { ASSERT_GE(KX_init(), 1); }
    void TearDown() override { unsetenv("KX_IMG_DIR"); }

    // The label of the file the reader opens for name and frame.
    static std::string label_of(const std::string &name, kx_int32 frame) {
        image_object *obj = KX_open_read(name.c_str(), "pxr", frame);
        EXPECT_NE(obj, nullptr) << name;
        if (!obj) return "(not opened)";
        std::string text;
        EXPECT_TRUE(kxpic::read_label(obj, text));
        KX_close(obj);
        return text;
    }
};

TEST_F(PicLabelOfObject, TheFileTheReaderFound) {
    // a frame of a pattern: the frame's own file, not the pattern's
    picture("seq.0003.pic", "Kestrelix: gamma 3.000000");
    picture("seq.0004.pic", "Kestrelix: gamma 4.000000");
    EXPECT_EQ(label_of(scratch("seq.#.pic"), 4), "Kestrelix: gamma 4.000000");
    EXPECT_EQ(label_of(scratch("seq.#.pic"), 3), "Kestrelix: gamma 3.000000");

    // a relative name found under $KX_IMG_DIR
    const std::string dir = (kxtest::process_scratch_dir("pic_label") / "imgdir").string();
    std::filesystem::create_directories(dir);
    const std::string name = "pic_label_only_in_imgdir.pic";
    ASSERT_FALSE(std::filesystem::exists(name));
    picture("imgdir/" + name, "Kestrelix: gamma 1.800000");
    ASSERT_EQ(setenv("KX_IMG_DIR", dir.c_str(), 1), 0);
    EXPECT_EQ(label_of(name, -1), "Kestrelix: gamma 1.800000");
}

// Before the open: the file KX_open_read is about to open for a name and a
// frame, or a path as it stands; only regular files.
TEST_F(PicLabelOfObject, TheFileTheReaderIsToOpen) {
    picture("pre.0007.pic", "Kestrelix: gamma 7.000000", 1);
    kxpic::PicHeader h;
    EXPECT_TRUE(kxpic::read_header(scratch("pre.#.pic").c_str(), 7, h));
    EXPECT_EQ(h.label, "Kestrelix: gamma 7.000000");
    EXPECT_TRUE(h.twelve_bit);
    EXPECT_FALSE(kxpic::read_header(scratch("pre.#.pic").c_str(), 8, h));
    EXPECT_FALSE(h.magic);
    // a path is a path: no frame is put in, and no directory is tried
    EXPECT_TRUE(kxpic::read_header_at(scratch("pre.0007.pic").c_str(), h));
    EXPECT_TRUE(h.twelve_bit);
    EXPECT_FALSE(kxpic::read_header_at(scratch("pre.#.pic").c_str(), h));
    const std::string dir = (kxtest::process_scratch_dir("pic_label") / "predir").string();
    std::filesystem::create_directories(dir);
    picture("predir/pic_label_pre_only_in_imgdir.pic", "Kestrelix: gamma 2.000000");
    ASSERT_EQ(setenv("KX_IMG_DIR", dir.c_str(), 1), 0);
    EXPECT_TRUE(kxpic::read_header("pic_label_pre_only_in_imgdir.pic", -1, h));
    EXPECT_EQ(h.label, "Kestrelix: gamma 2.000000");
    EXPECT_FALSE(kxpic::read_header_at("pic_label_pre_only_in_imgdir.pic", h));
    // a FIFO is let go at once, whether or not anyone writes to it
    const std::string fifo = scratch("fifo.pic");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(kxpic::read_header_at(fifo.c_str(), h));
    EXPECT_FALSE(kxpic::read_header(fifo.c_str(), -1, h));
    EXPECT_FALSE(h.magic);
    unlink(fifo.c_str());
}

// A FIFO where the reader's file was is not waited on either: no label.
TEST_F(PicLabelOfObject, AFifoIsNoHeaderAndIsNotWaitedOn) {
    const std::string fifo = scratch("label_fifo.pic");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    obj->key = "pxr";
    obj->name = fifo.c_str();
    obj->name_is_path = 1;
    obj->handle_extra = -1;
    kxpic::PicHeader h;
    h.label = "stale";
    alarm(60);  // a wait for a writer that never comes ends here, failing the test
    EXPECT_FALSE(kxpic::read_header(obj, h));
    alarm(0);
    EXPECT_EQ(h.label, "");
    free(obj);
}

TEST_F(PicLabelOfObject, StandardInputIsReadWhereItStands) {
    const std::string path = picture("stdin.pic", "Kestrelix");
    const int saved = dup(STDIN_FILENO);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
    clearerr(stdin);
    image_object *obj = KX_open_read("/dev/stdin", "pxr", -1);
    ASSERT_NE(obj, nullptr);
    const off_t before = lseek(STDIN_FILENO, 0, SEEK_CUR);
    std::string text = "stale";
    EXPECT_TRUE(kxpic::read_label(obj, text));
    EXPECT_EQ(text, "Kestrelix");
    // the reader's stream on standard input is not moved
    EXPECT_EQ(lseek(STDIN_FILENO, 0, SEEK_CUR), before);
    kx_byte **rows = nullptr;
    EXPECT_EQ(KX_read_scan(obj, 0, &rows), 0);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[0][0], 1);
    EXPECT_EQ(rows[2][0], 3);
    KX_close(obj);
    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
}

}  // namespace
