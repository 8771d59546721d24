// Writing Pixar picture files through the loaded plug-in: header bytes, the
// packet cutting and block rule, 12-bit samples, the capability check, the
// scanline sequence, the close, standard output and failures (allocation,
// full disk, unseekable targets).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "messages.h"
#include "pxr.h"
#include "pxr_fixture.h"
#include "reports.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using pxrfix::Bytes;

// The suite's files share one scratch directory, so tests and table cases keep apart by file name,
// often with a running number such as cut0.pic and cut1.pic. A new test needs a name of its own
// unless it means to write over an earlier file.
fs::path tmp_dir() {
    return kxtest::process_scratch_dir("pxr_write");
}

std::string tmp(const std::string &name) {
    return (tmp_dir() / name).string();
}

using pxrfix::read_file;

// Reads four bytes with the lowest first: 00 20 00 00 gives 0x2000, or 8192. Each byte is widened
// to uint32_t before its shift, since a top byte of 0x80 or more shifted as a plain int would
// reach the sign bit. The index is not checked, so callers first make sure that the file is long
// enough.
uint32_t le32(const Bytes &b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

using kxtest::last_report_is;
using kxtest::reported_numbers;

// The test keeps ownership of the info it passes to an open and releases it here when the pointer
// leaves scope. An object that borrows it must therefore not release it too, which is why tests
// that build an object by hand set its info back to null.
struct InfoFree {
    void operator()(image_info *ii) const { ERR_free(ii); }
};
using Info = std::unique_ptr<image_info, InfoFree>;

// The defaults describe one 8-bit rgb pixel, so a test names only what matters to it. Designated
// initializers must follow the order of declaration, so a field moved here breaks callers that
// name several.
struct Shape {
    int channels = 3;  // 3, or 4 with a matte
    int bits = 8;
    int width = 1;
    int height = 1;
    int orientation = 1;
    int y_min = 0;
};

// The window's bounds are inclusive: a width of 640 gives 0 to 639, and a height of 3 from y_min
// 10 gives 10 to 12. The matte width is set even when there is no matte, because the capability
// check refuses a matte width that differs from the channel width in that case too.
Info make_info(const Shape &s) {
    Info ii(KX_new_info());
    ii->image_window = {0, s.width - 1, s.y_min, s.y_min + s.height - 1};
    ii->chan_width = s.bits;
    ii->matte_count = s.channels - 3;
    ii->matte_width = s.bits;
    ii->orientation = s.orientation;
    return ii;
}

// The writer's stream, for the tests that put it where a case needs it
// (at a block's edge, past 4 GiB); what they check is the file.
FILE *stream_of(image_object *obj) {
    // The object's data points to a cell that in turn holds the pointer to the writer's state,
    // hence the two steps. This works only between a successful open and the close.
    return (*obj->data)->file;
}

// One scanline as channel rows, pixel i made from an id: equal ids give equal
// pixels, different ids different ones.
struct Line {
    int channels, bits;
    std::vector<std::vector<uint8_t>> rows8;
    std::vector<std::vector<uint16_t>> rows16;
    // These point into the row vectors of this same Line and have room for the largest channel
    // count, 4; slots past the channel count stay null. A copied Line would still point at the
    // original's rows, so pass a Line by reference.
    void *ptrs[4] = {};

    // Cuts the id into consecutive pieces of 8 or 12 bits, lowest first. Id 300 is 0x12C: at 8
    // bits the samples are 0x2C, 0x01 and 0, at 12 bits 0x12C, 0 and 0. With three 8-bit channels
    // only ids below 2^24 are sure to give different pixels.
    static unsigned sample(uint32_t id, int c, int bits) {
        // 64-bit, so that the matte's 12 bits, past the id's 32, are 0 and not a shift too far
        return unsigned(bits == 8 ? (id >> (8 * c)) & 0xFF : (uint64_t(id) >> (12 * c)) & 0xFFF);
    }
    // Only the vectors of the chosen width get rows; the other set stays empty. An 8-bit row has
    // one byte for each pixel and a 12-bit row one 16-bit word.
    Line(const std::vector<uint32_t> &ids, int channels_, int bits_) : channels(channels_), bits(bits_) {
        for (int c = 0; c < channels; ++c) {
            if (bits == 8) {
                rows8.emplace_back();
                for (uint32_t id : ids) rows8.back().push_back(uint8_t(sample(id, c, 8)));
            } else {
                rows16.emplace_back();
                for (uint32_t id : ids) rows16.back().push_back(uint16_t(sample(id, c, 12)));
            }
        }
        // The addresses are taken only once all rows are filled, because a row vector may move its
        // storage while it grows, and an address taken earlier could then dangle.
        for (int c = 0; c < channels; ++c)
            ptrs[c] =
                bits == 8 ? static_cast<void *>(rows8[c].data()) : static_cast<void *>(rows16[c].data());
    }
    // the pixel as the file stores it
    void put_pixel(Bytes &out, uint32_t id) const {
        // Samples of one pixel go out together in channel order, unlike the separate rows handed
        // to the writer. A 12-bit sample takes two bytes, high one first: id 5000 is 0x1388, so
        // its first sample 0x388 becomes 03 88 and its second, 1, becomes 00 01.
        for (int c = 0; c < channels; ++c) {
            unsigned v = sample(id, c, bits);
            if (bits == 12) out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
        }
    }
};

// Gives 1 to n. No two neighbours are equal, so a line of these has no runs, and starting at 1
// keeps every pixel different from zero padding.
std::vector<uint32_t> all_different(int n) {
    std::vector<uint32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = uint32_t(i + 1);
    return v;
}

class PxrWrite : public ::testing::Test {
   protected:
    // Runs once, before the first test of the suite. The later tests open files under the "pxr"
    // key or by a .pic name, so a plug-in that failed to load is reported here by name and not as
    // a row of failed opens.
    static void SetUpTestSuite() {
        KX_init();
        ERR_set_quiet(1);
        ASSERT_NE(KX_find_plugin("pxr"), nullptr) << "the Pixar plug-in was not loaded";
    }
    // Reports pile up across calls, and many tests compare the exact list or count. Clearing them
    // here keeps one test's reports out of the next; tests that loop over cases clear them again
    // for each case.
    void SetUp() override { ERR_clear_reports(); }
};

// ---- header

TEST_F(PxrWrite, HeaderOf640x480IsByteExactAndOpenLeavesStreamAt8192) {
    const std::string path = tmp("header.pic");
    Info ii = make_info({.width = 640, .height = 480, .orientation = 2});
    image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(tav__err, TAV_OK);
    // Id 7 gives the samples 7, 0 and 0. A line of 640 such pixels costs three packets of 6 bytes.
    std::vector<uint32_t> flat(640, 7);
    Line line(flat, 3, 8);
    // Orientation 2 takes its lines from the highest y down, so the loop runs from 479 to 0; a
    // loop that counts up would be refused at its first line.
    for (int y = 479; y >= 0; --y) ASSERT_EQ(KX_write_scan(obj, y, line.ptrs), 0) << y;
    ASSERT_EQ(KX_close(obj), 1);

    Bytes f = read_file(path);
    ASSERT_GE(f.size(), 8192u + 12);
    const Bytes magic_version = {0x80, 0xE8, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), magic_version);
    const std::string label = "Kestrelix: gamma 1.000000";
    ASSERT_EQ(label.size(), 25u);
    EXPECT_EQ(std::string(f.begin() + 6, f.begin() + 31), label);
    for (size_t i = 31; i < 256; ++i) EXPECT_EQ(f[i], 0) << "offset " << i;
    // Read as 16-bit numbers, low byte first, these are 480, 640, 480 and 640 from offset 416,
    // then 14 at 424 and 0 at 426, which the channel layout test reads as pic_format and
    // pic_storage, then 8192 at 428, 1 at 430 and two zeros.
    const Bytes fields = {0xE0, 0x01, 0x80, 0x02, 0xE0, 0x01, 0x80, 0x02, 0x0E, 0x00,
                          0x00, 0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(f.begin() + 416, f.begin() + 436), fields);
    // The tile table starts at 512 with the tile's offset, 8192, followed at 516 by its length.
    EXPECT_EQ(Bytes(f.begin() + 512, f.begin() + 516), (Bytes{0x00, 0x20, 0x00, 0x00}));
    // the first scanline, where the open left the stream: 640 equal pixels
    // are runs of 256, 256 and 128
    const Bytes first = {0x00, 0x20, 0xFF, 7, 0, 0, 0x00, 0x20, 0xFF, 7, 0, 0, 0x00, 0x20, 0x7F, 7, 0, 0};
    EXPECT_EQ(Bytes(f.begin() + 8192, f.begin() + 8192 + 18), first);
    EXPECT_EQ(f.size() % 8192, 0u);
    // The stored length counts the padding. The 480 lines make 1440 packets of 6 bytes; 1365 of
    // them take the first tile block to byte 8190, where the next no longer fits, so the tile
    // needs two blocks and the length is 16384.
    EXPECT_EQ(le32(f, 516), f.size() - 8192);
}

TEST_F(PxrWrite, GammaIsPrintedWithSixDecimalsAndTheRestOfTheLabelIsZero) {
    // a gamma that no reader could use (not a finite number above 0) is none
    // known: the prefix alone, which reads back as 1.0 without claiming it
    const struct {
        float gamma;
        const char *label;
    } cases[] = {{2.2f, "Kestrelix: gamma 2.200000"},
                 {1.0f, "Kestrelix: gamma 1.000000"},
                 {0.0f, "Kestrelix"},
                 {-1.0f, "Kestrelix"},
                 {NAN, "Kestrelix"},
                 {INFINITY, "Kestrelix"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // All cases write the same path, so a shorter label would also show bytes left from the
        // longer one of an earlier case.
        const std::string path = tmp("gamma.pic");
        Info ii = make_info({});
        ii->gamma = c.gamma;
        image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
        ASSERT_NE(obj, nullptr);
        ASSERT_EQ(KX_close(obj), 1);
        Bytes f = read_file(path);
        ASSERT_GE(f.size(), 256u);
        const std::string label = c.label;
        EXPECT_EQ(std::string(f.begin() + 6, f.begin() + 6 + long(label.size())), label);
        // The label's field runs from offset 6 to 255. For the bare prefix of 9 characters the
        // zeros must start at 15, so no stray digits or text may follow it.
        for (size_t i = 6 + label.size(); i < 256; ++i) EXPECT_EQ(f[i], 0) << "offset " << i;
    }
}

// What the open makes of the channel layout: pixel size, pic_format,
// pic_storage, the encoder and the auxiliary-channel warning, as the file
// shows them: a scanline of equal pixels is three runs of one pixel of
// pixel_size samples (each of two bytes at 12 bits), from the host's rows
// in their order, the rows past the pixel size left out.
TEST_F(PxrWrite, ChannelLayoutGivesPixelSizeFormatStorageAndEncoder) {
    // The first four numbers are what the host offers, the next three what the file must show. A
    // matte or an auxiliary channel makes the stored pixel four samples; more channels do not make
    // it longer. With 3 colours, 1 matte and 2 auxiliary channels the host passes six rows and
    // four are stored.
    struct Case {
        int chans, mattes, aux, bits;
        int pixel_size, pic_format, pic_storage;
        bool warned;
    };
    const Case cases[] = {
        {3, 0, 0, 8, 3, 14, 0, false},  {3, 1, 0, 8, 4, 15, 0, false}, {3, 1, 0, 12, 4, 15, 1, false},
        {3, 0, 0, 12, 3, 14, 1, false}, {3, 0, 1, 8, 4, 15, 0, true},  {3, 1, 1, 8, 4, 15, 0, true},
        {3, 1, 2, 8, 4, 15, 0, true},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(i);
        const std::string path = tmp("layout" + std::to_string(i++) + ".pic");
        // The shape sets the bit widths and the window; the three counts are then overwritten,
        // because a Shape has no way to ask for auxiliary channels.
        Info ii = make_info({.bits = c.bits, .width = 640, .height = 480});
        ii->chan_count = c.chans;
        ii->matte_count = c.mattes;
        ii->aux_count = c.aux;
        ERR_clear_reports();
        image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(reported_numbers(),
                  c.warned ? std::vector<int>{TAV_MSG_nosupp_aux_chan} : std::vector<int>{});
        if (c.warned) {
            EXPECT_EQ(ERR_last_report(0)->severity, KX_WARNING);
        }
        // a row for every channel the host has, each of its own sample
        const int rows_given = c.chans + c.mattes + c.aux;
        // Both sets of rows are sized before the loop, so the row addresses collected inside it
        // stay valid.
        std::vector<std::vector<uint8_t>> rows8(static_cast<size_t>(rows_given));
        std::vector<std::vector<uint16_t>> rows16(static_cast<size_t>(rows_given));
        std::vector<void *> rows;
        Bytes pixel;
        for (int k = 0; k < rows_given; ++k) {
            // Each row gets a value of its own, so a swapped or wrongly chosen row changes the
            // stored pixel. At 12 bits the values are 0x101, 0x202 and so on, with neither byte
            // zero, so a dropped byte shows as well.
            const unsigned v = c.bits == 8 ? unsigned(10 * (k + 1)) : unsigned(0x101 * (k + 1));
            rows8[size_t(k)].assign(640, uint8_t(v));
            rows16[size_t(k)].assign(640, uint16_t(v));
            rows.push_back(c.bits == 8 ? static_cast<void *>(rows8[size_t(k)].data())
                                       : static_cast<void *>(rows16[size_t(k)].data()));
            // The row is already in the list given to the writer; only the expected pixel leaves
            // it out.
            if (k >= c.pixel_size) continue;
            if (c.bits == 12) pixel.push_back(uint8_t(v >> 8));
            pixel.push_back(uint8_t(v));
        }
        ASSERT_EQ(KX_write_scan(obj, 0, rows.data()), 0);
        ASSERT_EQ(KX_close(obj), 1);
        Bytes want;
        // The repeat byte is one less than the run's length, so 255, 255 and 127 stand for 256,
        // 256 and 128 pixels, 640 in all.
        for (uint8_t repeat : {255, 255, 127}) {
            want.insert(want.end(), {0x00, 0x20, repeat});
            want.insert(want.end(), pixel.begin(), pixel.end());
        }
        Bytes f = read_file(path);
        // One line of the 480 is enough: its 18 to 33 bytes are padded to one tile block behind
        // the header's block, 16384 bytes in total.
        ASSERT_EQ(f.size(), 16384u);
        EXPECT_EQ(f[424] | f[425] << 8, c.pic_format);
        EXPECT_EQ(f[426] | f[427] << 8, c.pic_storage);
        EXPECT_EQ(Bytes(f.begin() + 8192, f.begin() + 8192 + long(want.size())), want);
        EXPECT_EQ(std::count(f.begin() + 8192 + long(want.size()), f.end(), 0), long(8192 - want.size()));
        EXPECT_EQ(le32(f, 516), 8192u);
    }
}

// ---- packet cutting

// An expected packet: head bytes, a run's repeat byte (-1: none) and the
// pixels of its body; a head byte of -1 stands for zero padding up to the
// next block boundary.
struct Pk {
    // The upper four bits of h1 tell a dump (1) from a run (2). For a dump, the lower four bits
    // and h0 together hold the pixel count less one: A8 1A is 0xAA8, or 2728, so 2729 pixels
    // follow. A run stores one pixel, so its count here is 1 and its length stands in repeat.
    int h0, h1, repeat;
    int first, count;
};
constexpr Pk kPad = {-1, -1, -1, 0, 0};

// Builds the tile bytes from a packet list written by hand, so the expected cutting does not
// depend on any encoder. Positions count from the tile's start at 8192, itself a block boundary,
// so the length of out modulo 8192 is the place inside the current block.
Bytes expected_tile(const Line &line, const std::vector<uint32_t> &ids, const std::vector<Pk> &packets) {
    Bytes out;
    for (const Pk &p : packets) {
        if (p.h0 < 0) {
            // The body runs before the test, so padding that starts exactly on a boundary adds a
            // whole block of 8192 zeros. The writer does the same when the first packet of a tile
            // is too long for a block.
            do out.push_back(0);
            while (out.size() % 8192 != 0);
            continue;
        }
        out.push_back(uint8_t(p.h0));
        out.push_back(uint8_t(p.h1));
        if (p.repeat >= 0) out.push_back(uint8_t(p.repeat));
        for (int i = 0; i < p.count; ++i) line.put_pixel(out, ids[size_t(p.first + i)]);
    }
    return out;
}

// Writes one scanline (after moving the stream to 8192 + r when r >= 0, so
// that its packets meet a block boundary where a test wants them) and
// returns the closed file's bytes.
Bytes write_line(const std::string &path, const Shape &s, const std::vector<uint32_t> &ids, long r = -1) {
    Info ii = make_info(s);
    image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
    // The checks here are EXPECT and not ASSERT because ASSERT needs a function that returns
    // nothing. The null test below therefore has to stop the helper by itself, and callers then
    // get an empty file.
    EXPECT_NE(obj, nullptr);
    if (!obj) return {};
    if (r >= 0) {
        // The bytes jumped over are never written and read back as zeros. They still count as tile
        // data, because the close takes the length from the final position.
        EXPECT_EQ(fseeko(stream_of(obj), 8192 + r, SEEK_SET), 0);
    }
    Line line(ids, s.channels, s.bits);
    EXPECT_EQ(KX_write_scan(obj, 0, line.ptrs), 0);
    EXPECT_EQ(KX_close(obj), 1);
    return read_file(path);
}

TEST_F(PxrWrite, ScanlinesAreCutIntoDumpAndRunPacketsInsideBlocks) {
    const uint32_t A = 1, B = 2, C = 3;
    std::vector<uint32_t> equal640(640, A);
    std::vector<uint32_t> equal257_b_c(257, A);
    equal257_b_c.insert(equal257_b_c.end(), {B, C});
    struct Case {
        const char *what;
        int channels;
        int bits;
        std::vector<uint32_t> ids;
        std::vector<Pk> packets;
    };
    // A dump stops before a pair of equal pixels and before the line's last pixel. So A B C C is a
    // dump of two and a run of two, while A B C is a dump of two and a dump of one. A run may take
    // in the last pixel, as two equal pixels show.
    const Case cases[] = {
        {"one pixel", 3, 8, {A}, {{0x00, 0x10, -1, 0, 1}}},
        {"two equal", 3, 8, {A, A}, {{0x00, 0x20, 1, 0, 1}}},
        {"two different", 3, 8, {A, B}, {{0x00, 0x10, -1, 0, 1}, {0x00, 0x10, -1, 1, 1}}},
        {"A B C C", 3, 8, {A, B, C, C}, {{0x01, 0x10, -1, 0, 2}, {0x00, 0x20, 1, 2, 1}}},
        {"A B C", 3, 8, {A, B, C}, {{0x01, 0x10, -1, 0, 2}, {0x00, 0x10, -1, 2, 1}}},
        {"A A B run ends before a different last pixel",
         3,
         8,
         {A, A, B},
         {{0x00, 0x20, 1, 0, 1}, {0x00, 0x10, -1, 2, 1}}},
        {"640 equal",
         3,
         8,
         equal640,
         {{0x00, 0x20, 255, 0, 1}, {0x00, 0x20, 255, 256, 1}, {0x00, 0x20, 127, 512, 1}}},
        // the run of 256 leaves the last equal pixel over: it starts a dump
        {"257 equal, then two different",
         3,
         8,
         equal257_b_c,
         {{0x00, 0x20, 255, 0, 1}, {0x01, 0x10, -1, 256, 2}, {0x00, 0x10, -1, 258, 1}}},
        // 4096 three-channel pixels do not fit a block: a whole zero block first
        {"5000 different",
         3,
         8,
         all_different(5000),
         {kPad, {0xFF, 0x1F, -1, 0, 4096}, {0x86, 0x13, -1, 4096, 903}, {0x00, 0x10, -1, 4999, 1}}},
        {"dump of 2729 fits with its spare byte",
         3,
         8,
         all_different(2730),
         {{0xA8, 0x1A, -1, 0, 2729}, kPad, {0x00, 0x10, -1, 2729, 1}}},
        {"dump of 2730 starts behind a whole zero block",
         3,
         8,
         all_different(2731),
         {kPad, {0xA9, 0x1A, -1, 0, 2730}, {0x00, 0x10, -1, 2730, 1}}},
        {"dump of 2048 four-channel pixels",
         4,
         8,
         all_different(2049),
         {kPad, {0xFF, 0x17, -1, 0, 2048}, {0x00, 0x10, -1, 2048, 1}}},
        {"dump of 2047 four-channel pixels fits",
         4,
         8,
         all_different(2048),
         {{0xFE, 0x17, -1, 0, 2047}, kPad, {0x00, 0x10, -1, 2047, 1}}},
        {"12-bit run and dump",
         3,
         12,
         {A, A, A, B, C},
         {{0x00, 0x20, 2, 0, 1}, {0x00, 0x10, -1, 3, 1}, {0x00, 0x10, -1, 4, 1}}},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Shape s{.channels = c.channels, .bits = c.bits, .width = int(c.ids.size())};
        Bytes f = write_line(tmp("cut" + std::to_string(i++) + ".pic"), s, c.ids);
        Line line(c.ids, c.channels, c.bits);
        Bytes want = expected_tile(line, c.ids, c.packets);
        // For 5000 different pixels the first dump takes 2 + 4096 * 3 = 12290 bytes and runs on
        // over a block boundary; only its start is moved. It ends 4098 bytes into a block, so the
        // 2711 bytes of the next dump and the 5 of the last pixel follow without padding.
        ASSERT_GE(f.size(), 8192 + want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), f.begin() + 8192)) << "tile bytes differ";
        // Everything behind the last packet must be zero, so an extra packet is found here even
        // though the comparison above stops at the expected bytes.
        for (size_t k = 8192 + want.size(); k < f.size(); ++k) ASSERT_EQ(f[k], 0) << "offset " << k;
        EXPECT_EQ(f.size() % 8192, 0u);
        EXPECT_EQ(le32(f, 516), f.size() - 8192);
    }
}

// A packet is written in place when it and one spare byte fit the rest of the
// block, and after zero padding at the next boundary otherwise.
TEST_F(PxrWrite, BlockRulePadsWhenPacketAndSpareByteDoNotFit) {
    struct Case {
        const char *what;
        int channels, bits;
        std::vector<uint32_t> ids;
        long r;
        bool in_place;
    };
    // The pairs sit on both sides of the limit. A one-pixel 8-bit rgb dump has 5 bytes: from 8186,
    // 5 and the spare byte end at 8192 and fit, from 8187 they end at 8193 and do not. A 12-bit
    // rgb run has 3 + 6 = 9 bytes, so its last fitting place is 8182.
    const Case cases[] = {
        {"one-pixel dump, 8-bit rgb", 3, 8, {5}, 8186, true},
        {"one-pixel dump, 8-bit rgb", 3, 8, {5}, 8187, false},
        {"run, 8-bit rgb", 3, 8, {5, 5}, 8185, true},
        {"run, 8-bit rgb", 3, 8, {5, 5}, 8186, false},
        {"run, 12-bit rgb", 3, 12, {5, 5}, 8182, true},
        {"run, 12-bit rgb", 3, 12, {5, 5}, 8183, false},
        {"one-pixel dump, 12-bit rgb", 3, 12, {5}, 8183, true},
        {"one-pixel dump, 12-bit rgb", 3, 12, {5}, 8184, false},
        {"run, 8-bit rgb + matte", 4, 8, {5, 5}, 8184, true},
        {"run, 8-bit rgb + matte", 4, 8, {5, 5}, 8185, false},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at r=" + std::to_string(c.r));
        const Shape s{.channels = c.channels, .bits = c.bits, .width = int(c.ids.size())};
        Bytes f = write_line(tmp("rule" + std::to_string(i++) + ".pic"), s, c.ids, c.r);
        // A moved packet starts at the next boundary, which is 16384 whatever r was.
        const size_t head = c.in_place ? size_t(8192 + c.r) : 16384;
        ASSERT_GE(f.size(), head + 2);
        const uint8_t kind = c.ids.size() == 1 ? 0x10 : 0x20;
        EXPECT_EQ(f[head], 0x00);
        EXPECT_EQ(f[head + 1], kind);
        if (!c.in_place) {
            // The second head byte is the one to look at. The first is 0 in all these packets, so
            // it could not tell a packet left in place from padding.
            EXPECT_EQ(f[size_t(8192 + c.r) + 1], 0) << "the packet was not moved";
        }
        EXPECT_EQ(f.size(), c.in_place ? 16384u : 24576u);
    }
}

TEST_F(PxrWrite, TwelveBitSamplesAreStoredBigEndianAndUnmasked) {
    const std::string path = tmp("twelve.pic");
    Info ii = make_info({.channels = 4, .bits = 12, .width = 1});
    image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
    ASSERT_NE(obj, nullptr);
    // The third sample, 0xFABC, has bits set above the twelfth. Its bytes must come out as FA BC,
    // so nothing is masked off on the way to the file.
    uint16_t r[] = {0x0ABC}, g[] = {0x0123}, b[] = {0xFABC}, m[] = {0x0FFF};
    void *rows[] = {r, g, b, m};
    // A copy of the row pointers, to show after the call that the writer did not advance or
    // replace the caller's own.
    void *const before[] = {r, g, b, m};
    ASSERT_EQ(KX_write_scan(obj, 0, rows), 0);
    EXPECT_TRUE(std::equal(std::begin(rows), std::end(rows), std::begin(before))) << "caller's rows changed";
    ASSERT_EQ(KX_close(obj), 1);
    Bytes f = read_file(path);
    ASSERT_GE(f.size(), 8192u + 10);
    const Bytes want = {0x00, 0x10, 0x0A, 0xBC, 0x01, 0x23, 0xFA, 0xBC, 0x0F, 0xFF};
    EXPECT_EQ(Bytes(f.begin() + 8192, f.begin() + 8202), want);
}

// ---- the encoder against a plain reference

// The packet and block rules in their plainest form, one pixel (its bytes as
// the file stores them) at a time; out holds the tile data from offset 8192.
struct ReferenceEncoder {
    Bytes out;

    // Pads when the position in the block, the packet and one spare byte add up to more than 8192.
    // The test is made once: a packet longer than a block starts at the next boundary and is then
    // written across the following ones.
    void packet(const Bytes &head, const std::vector<Bytes> &pixels) {
        size_t s = head.size();
        for (const Bytes &p : pixels) s += p.size();
        const size_t r = (8192 + out.size()) % 8192;
        if (r + s + 1 > 8192) out.resize(out.size() + (8192 - r), 0);
        out.insert(out.end(), head.begin(), head.end());
        for (const Bytes &p : pixels) out.insert(out.end(), p.begin(), p.end());
    }
    // Cuts a line from the left, each round taking one packet from b on. The test for the last
    // pixel comes first, so the comparison with px[b + 1] never reads past the line. A line with
    // no pixels adds nothing.
    void line(const std::vector<Bytes> &px) {
        const size_t w = px.size();
        size_t b = 0;
        while (b < w) {
            if (b == w - 1) {
                packet({0x00, 0x10}, {px[b]});
                b += 1;
            } else if (px[b] == px[b + 1]) {
                // e ends on the last pixel of the run, and e - b stops at 255, the most the repeat
                // byte holds. For 257 equal pixels the first packet takes 256 and the last one is
                // left for the next round.
                size_t e = b;
                while (e + 1 < w && e - b < 255 && px[e + 1] == px[b]) ++e;
                packet({0x00, 0x20, uint8_t(e - b)}, {px[b]});
                b = e + 1;
            } else {
                size_t p = b + 1;  // the dump holds b .. p - 1
                while (p < w - 1 && px[p] != px[p + 1] && p - b < 4096) ++p;
                // n is at most 4096, so n - 1 fits the 12 bits shared by the two head bytes: 4096
                // gives FF 1F, and 903 gives 0x386, stored as 86 13.
                const size_t n = p - b;
                packet({uint8_t((n - 1) & 0xFF), uint8_t(0x10 | ((n - 1) >> 8))},
                       std::vector<Bytes>(px.begin() + long(b), px.begin() + long(p)));
                b = p;
            }
        }
    }
    // Unlike the padding in packet, this adds nothing when the data already ends on a boundary,
    // and so nothing for an empty tile.
    void close() {
        while (out.size() % 8192 != 0) out.push_back(0);
    }
};

// Random scanlines of runs and dumps of random lengths, neighbours in a dump
// differing in one bit of one sample (any of the 16 bits of a 12-bit
// sample), encoded by the writer and by the reference: the tile bytes and
// the tile length must agree for every width, channel count and sample width.
TEST_F(PxrWrite, EncoderAgreesWithAPlainReferenceOnRandomScanlines) {
    // The fixed seed makes each run of the test draw the same images, so a failure can be
    // repeated; the trace below names its layout and size.
    std::mt19937 rng(20240611);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int file = 0;
    for (int channels : {3, 4})
        for (int bits : {8, 12})
            for (int image = 0; image < 16; ++image) {
                // short lines, lines around the longest dump that fits a block, lines
                // longer than the longest dump, and any
                const int pick = uniform(0, 3);
                // The second range surrounds the longest dumps that fit a block: 2047 pixels of
                // four bytes and 2729 of three. The third surrounds 4096, the most pixels a dump
                // can hold.
                const int width = pick == 0   ? uniform(1, 24)
                                  : pick == 1 ? uniform(2040, 2740)
                                  : pick == 2 ? uniform(4090, 5000)
                                              : uniform(1, 5000);
                const int height = uniform(1, 5);
                SCOPED_TRACE("channels " + std::to_string(channels) + ", bits " + std::to_string(bits) +
                             ", width " + std::to_string(width) + ", height " + std::to_string(height));
                const std::string path = tmp("random" + std::to_string(file++) + ".pic");
                Info ii = make_info({.channels = channels, .bits = bits, .width = width, .height = height});
                image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
                ASSERT_NE(obj, nullptr);
                ReferenceEncoder ref;
                // A 12-bit image draws full 16-bit samples, since the writer stores the upper four
                // bits too and must see them when it compares pixels.
                const unsigned sample_mask = bits == 8 ? 0xFF : 0xFFFF;
                for (int y = 0; y < height; ++y) {
                    const auto nc = static_cast<size_t>(channels), nw = static_cast<size_t>(width);
                    std::vector<std::vector<uint8_t>> rows8(nc, std::vector<uint8_t>(nw));
                    std::vector<std::vector<uint16_t>> rows16(nc, std::vector<uint16_t>(nw));
                    std::vector<unsigned> px(nc);
                    for (unsigned &v : px) v = unsigned(uniform(0, 0xFFFF)) & sample_mask;
                    std::vector<Bytes> stored;
                    int x = 0;
                    while (x < width) {
                        const bool run = uniform(0, 1) == 1;
                        const int kind_len = uniform(0, 9);
                        // The line is filled group by group until it is full; the last group is
                        // cut off at the width. px carries the current pixel from one group into
                        // the next.
                        const int len = kind_len < 5   ? uniform(1, 12)
                                        : kind_len < 8 ? uniform(1, 600)
                                                       : uniform(1, 5000);
                        for (int i = 0; i < len && x < width; ++i, ++x) {
                            // In a dump each pixel flips one bit of the one before, so neighbours
                            // always differ, by the least possible. In a run only the first pixel
                            // is changed, which also keeps it apart from the group before it.
                            if (!run || i == 0)
                                px[size_t(uniform(0, channels - 1))] ^= 1u << uniform(0, bits == 8 ? 7 : 15);
                            // Each pixel is kept twice: spread over the channel rows for the
                            // writer, and here as the bytes that the file should hold for the
                            // reference.
                            Bytes p;
                            for (int c = 0; c < channels; ++c) {
                                if (bits == 8) {
                                    rows8[size_t(c)][size_t(x)] = uint8_t(px[size_t(c)]);
                                } else {
                                    rows16[size_t(c)][size_t(x)] = uint16_t(px[size_t(c)]);
                                    p.push_back(uint8_t(px[size_t(c)] >> 8));
                                }
                                p.push_back(uint8_t(px[size_t(c)]));
                            }
                            stored.push_back(std::move(p));
                        }
                    }
                    void *rows[4] = {};
                    for (int c = 0; c < channels; ++c)
                        rows[c] = bits == 8 ? static_cast<void *>(rows8[size_t(c)].data())
                                            : static_cast<void *>(rows16[size_t(c)].data());
                    ASSERT_EQ(KX_write_scan(obj, y, rows), 0) << y;
                    ref.line(stored);
                }
                ASSERT_EQ(KX_close(obj), 1);
                ref.close();
                Bytes f = read_file(path);
                // The sizes are compared first, because the byte comparison below relies on the
                // file being at least as long as the reference.
                ASSERT_EQ(f.size(), 8192 + ref.out.size());
                EXPECT_TRUE(std::equal(ref.out.begin(), ref.out.end(), f.begin() + 8192))
                    << "tile bytes differ";
                EXPECT_EQ(le32(f, 516), ref.out.size());
                // Removed as soon as it is checked, so the 64 images do not pile up; a failed
                // ASSERT leaves its file behind.
                fs::remove(path);
            }
}

TEST(PxrPixEql, ComparesAdjacentPixelsSampleBySample) {
    // The array holds two pixels one after the other, and the count says how many samples make a
    // pixel. The answer is 1 when the first pixel equals the one behind it, else 0.
    const kx_byte same[] = {1, 2, 3, 1, 2, 3};
    const kx_byte last_differs[] = {1, 2, 3, 1, 2, 4};
    EXPECT_EQ(pix_eql(same, 3), 1);
    EXPECT_EQ(pix_eql(last_differs, 3), 0);
    EXPECT_EQ(pix_eql(last_differs, 2), 0);  // pixels of two samples: (1,2) (3,1)
    // With no samples to compare nothing can differ, so the pixels count as equal.
    EXPECT_EQ(pix_eql(last_differs, 0), 1);
    const uint16_t s_same[] = {0x1ABC, 7, 0x1ABC, 7};
    const uint16_t s_high_bit[] = {0x1ABC, 7, 0x0ABC, 7};  // bits above 12 count
    EXPECT_EQ(pix_eql_s(s_same, 2), 1);
    EXPECT_EQ(pix_eql_s(s_high_bit, 2), 0);
}

// ---- the scanline sequence

TEST_F(PxrWrite, ScanlinesMustComeInStorageOrder) {
    struct Step {
        int y, status;
    };
    struct Case {
        const char *what;
        int orientation, y_min, height;
        std::vector<Step> steps;
    };
    // A refused line must not move the sequence on: after 479 the writer still waits for 478, so
    // 479 again and 477 both give -4 and 478 is then taken. Past the window's last line nothing is
    // accepted, as with y 3 of a window from 0 to 2.
    const Case cases[] = {
        {"orientation 2 counts down from y_max",
         2,
         0,
         480,
         {{0, -4}, {479, 0}, {479, -4}, {477, -4}, {478, 0}}},
        {"orientation 1 counts up from y_min", 1, 0, 3, {{1, -4}, {0, 0}, {0, -4}, {1, 0}, {2, 0}, {3, -4}}},
        {"orientation 1 over a window from 10",
         1,
         10,
         3,
         {{0, -4}, {10, 0}, {12, -4}, {11, 0}, {12, 0}, {13, -4}}},
        {"orientation 2 over a window from 10", 2, 10, 3, {{2, -4}, {12, 0}, {11, 0}, {10, 0}, {9, -4}}},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp("seq" + std::to_string(i++) + ".pic");
        Info ii = make_info({.width = 2, .height = c.height, .orientation = c.orientation, .y_min = c.y_min});
        image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
        ASSERT_NE(obj, nullptr);
        // every step's line of its own two pixels, so that the file tells
        // which lines it holds, and in which order
        Bytes accepted;
        uint32_t id = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE("y=" + std::to_string(s.y));
            const std::vector<uint32_t> ids{id + 1, id + 2};
            // The ids advance for refused steps as well, so a refused line that reached the file
            // would show pixels that no accepted line has.
            id += 2;
            Line line(ids, 3, 8);
            ERR_clear_reports();
            EXPECT_EQ(KX_write_scan(obj, s.y, line.ptrs), s.status);
            EXPECT_EQ(tav__err, s.status);
            if (s.status != 0) {
                EXPECT_EQ(ERR_report_count(), 1);
                EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_scan, s.y)));
            } else {
                // Two different pixels make two dumps of one pixel, 10 bytes a line, so the few
                // accepted lines stay far from the block's end and need no padding between them.
                const Bytes tile = expected_tile(line, ids, {{0x00, 0x10, -1, 0, 1}, {0x00, 0x10, -1, 1, 1}});
                accepted.insert(accepted.end(), tile.begin(), tile.end());
            }
        }
        ASSERT_EQ(KX_close(obj), 1);
        // the accepted lines one after the other; a refused one wrote nothing
        const Bytes f = read_file(path);
        // Even a case that accepts all three of its lines holds only 30 bytes of tile data, so
        // each file is the header's block and one padded tile block.
        ASSERT_EQ(f.size(), 16384u);
        EXPECT_EQ(Bytes(f.begin() + 8192, f.begin() + 8192 + long(accepted.size())), accepted);
        EXPECT_EQ(std::count(f.begin() + 8192 + long(accepted.size()), f.end(), 0),
                  long(8192 - accepted.size()));
    }
}

// ---- capability check

TEST_F(PxrWrite, CapabilityCheckReportsEveryProblemItFinds) {
    // Each case starts from a valid 640 x 480 rgb image and changes only what it is about, so the
    // result and the reports can be put down to that change. The reports are compared as a list
    // and in order.
    struct Case {
        const char *what;
        std::function<void(image_object &, image_info &)> change;
        int result;
        std::vector<int> reports;
    };
    // Two refusals bring no report at all: a matte width that differs from the channel width, with
    // or without a matte. An auxiliary channel alone gives a report and still a result of 0, so
    // callers must go by the result and not by the number of reports.
    const Case cases[] = {
        {"8-bit rgb", [](image_object &, image_info &) {}, 0, {}},
        {"12-bit rgb with a 12-bit matte",
         [](image_object &, image_info &i) { i.chan_width = i.matte_width = 12, i.matte_count = 1; },
         0,
         {}},
        {"two images and rgba",
         [](image_object &o, image_info &i) {
             o.image_count = 2, i.format_type = const_cast<char *>("rgba");
         },
         -9,
         {TAV_MSG_bad_image_ct, TAV_MSG_nosupp_format}},
        {"no image", [](image_object &o, image_info &) { o.image_count = 0; }, -9, {TAV_MSG_bad_image_ct}},
        {"no format type",
         [](image_object &, image_info &i) { i.format_type = nullptr; },
         -9,
         {TAV_MSG_nosupp_format}},
        {"format type compared exactly",
         [](image_object &, image_info &i) { i.format_type = const_cast<char *>("RGB"); },
         -9,
         {TAV_MSG_nosupp_format}},
        {"wrong channel type hides the width",
         [](image_object &, image_info &i) { i.chan_type = 2, i.chan_width = i.matte_width = 16; },
         -9,
         {TAV_MSG_nosupp_chan_type}},
        {"16-bit channels",
         [](image_object &, image_info &i) { i.chan_width = i.matte_width = 16; },
         -9,
         {TAV_MSG_nosupp_chan_width}},
        {"two mattes",
         [](image_object &, image_info &i) { i.matte_count = 2; },
         -9,
         {TAV_MSG_nosupp_matte_multi}},
        {"matte type",
         [](image_object &, image_info &i) { i.matte_count = 1, i.matte_type = 3; },
         -9,
         {TAV_MSG_nosupp_matte_type}},
        {"16-bit matte",
         [](image_object &, image_info &i) { i.matte_count = 1, i.matte_width = 16; },
         -9,
         {TAV_MSG_nosupp_matte_width}},
        {"matte width checked without a matte",
         [](image_object &, image_info &i) { i.matte_width = 0; },
         -9,
         {}},
        {"12-bit channels, 8-bit matte", [](image_object &, image_info &i) { i.chan_width = 12; }, -9, {}},
        {"auxiliary channel is a warning",
         [](image_object &, image_info &i) { i.aux_count = 1; },
         0,
         {TAV_MSG_nosupp_aux_chan}},
        {"one colour channel",
         [](image_object &, image_info &i) { i.chan_count = 1; },
         -9,
         {TAV_MSG_pxr_bad_chan_count}},
        {"four colour channels",
         [](image_object &, image_info &i) { i.chan_count = 4; },
         -9,
         {TAV_MSG_pxr_bad_chan_count}},
        {"negative matte count",
         [](image_object &, image_info &i) { i.matte_count = -1; },
         -9,
         {TAV_MSG_pxr_bad_chan_count}},
        {"negative aux count",
         [](image_object &, image_info &i) { i.aux_count = -2; },
         -9,
         {TAV_MSG_nosupp_aux_chan, TAV_MSG_pxr_bad_chan_count}},
        {"32767 wide",
         [](image_object &, image_info &i) {
             // The bounds are inclusive, so 0 to 32766 is 32767 pixels, the widest image taken;
             // one more is refused.
             i.image_window = {0, 32766, 0, 0};
         },
         0,
         {}},
        {"32768 wide",
         [](image_object &, image_info &i) {
             i.image_window = {0, 32767, 0, 0};
         },
         -9,
         {TAV_MSG_pxr_bad_window}},
        {"32768 high from -5",
         [](image_object &, image_info &i) {
             // The size counts and not the largest coordinate: from -5 to 32762 is 32762 + 5 + 1 =
             // 32768 lines, one too many, although the maximum itself is below the limit.
             i.image_window = {0, 0, -5, 32762};
         },
         -9,
         {TAV_MSG_pxr_bad_window}},
        {"maximum below minimum",
         [](image_object &, image_info &i) {
             i.image_window = {5, 4, 0, 0};
         },
         -9,
         {TAV_MSG_pxr_bad_window}},
        {"whole int range",
         [](image_object &, image_info &i) {
             // This width is 2^32 and does not fit an int. The check must work it out in a wider
             // type, or the overflow could pass for a small valid size.
             i.image_window = {INT_MIN, INT_MAX, 0, 0};
         },
         -9,
         {TAV_MSG_pxr_bad_window}},
        {"window after other refusals",
         [](image_object &o, image_info &i) {
             o.image_count = 3, i.image_window = {0, -1, 0, 0};
         },
         -9,
         {TAV_MSG_bad_image_ct, TAV_MSG_pxr_bad_window}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Info ii = make_info({.width = 640, .height = 480});
        // The check is called directly on a zeroed object on the stack, with only the fields it
        // needs filled in. No stream is involved, and data must still be null afterwards.
        image_object obj{};
        obj.key = "pxr";
        obj.name = "never-created.pic";
        obj.image_count = 1;
        obj.info = ii.get();
        c.change(obj, *ii);
        ERR_clear_reports();
        // A value that no result uses, so the test sees that the check stores its result in
        // tav__err on success too and does not just leave the old one.
        tav__err = 12345;
        EXPECT_EQ(TAV_pxr_verify(&obj), c.result);
        EXPECT_EQ(tav__err, c.result);
        EXPECT_EQ(reported_numbers(), c.reports);
        for (int k = 0; k < ERR_report_count(); ++k) {
            const kx_report *r = ERR_last_report(k);
            EXPECT_EQ(r->set, TAV_SET_MESSAGES);
            EXPECT_EQ(r->severity, r->number == TAV_MSG_nosupp_aux_chan ? KX_WARNING : KX_ERROR) << r->number;
            EXPECT_EQ(strncmp(r->text, "pxr ", 4), 0) << "key is the first argument: " << r->text;
        }
        EXPECT_EQ(obj.data, nullptr);
    }
}

TEST_F(PxrWrite, WindowRefusalNamesTheSize) {
    Info ii = make_info({});
    // Inclusive bounds again: 0 to 40000 is 40001 wide and 0 to 9 is 10 high, the two numbers the
    // message must give, width first.
    ii->image_window = {0, 40000, 0, 9};
    image_object obj{};
    obj.key = "pxr";
    obj.image_count = 1;
    obj.info = ii.get();
    EXPECT_EQ(TAV_pxr_verify(&obj), -9);
    EXPECT_EQ(ERR_report_count(), 1);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(pxr_bad_window, "pxr", 40001, 10)));
}

TEST_F(PxrWrite, RefusedImageCreatesNoFileAndAllocatesNothing) {
    const std::string path = tmp("refused.pic");
    Info ii = make_info({.width = 4});
    ii->format_type = const_cast<char *>("yuv");
    // Taken after the info was made, so the comparison at the end covers only what the refused
    // open allocated.
    const long live = ERR_live_blocks();
    EXPECT_EQ(KX_open_write(path.c_str(), nullptr, -1, ii.get()), nullptr);
    EXPECT_EQ(tav__err, -9);
    EXPECT_EQ(reported_numbers(), std::vector<int>{TAV_MSG_nosupp_format});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ERR_live_blocks(), live);
}

// ---- the close

TEST_F(PxrWrite, CloseWithoutScanlinesEndsAfterTheTileTable) {
    const std::string path = tmp("empty.pic");
    Info ii = make_info({.width = 8, .height = 8});
    image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(KX_close(obj), 1);
    Bytes f = read_file(path);
    // The table ends at 512 + 4 + 4 = 520. The open leaves the stream at 8192, but moving a stream
    // does not make the file longer, and with no tile data the close adds no padding.
    ASSERT_EQ(f.size(), 520u);
    EXPECT_EQ(le32(f, 516), 0u);
}

TEST_F(PxrWrite, ClosePadsTheLastBlockAndStoresTheTileLength) {
    // 31-pixel dump + last pixel = 100 bytes into the first tile block
    Bytes f = write_line(tmp("pad100.pic"), {.width = 32}, all_different(32));
    // The dump of 31 pixels takes 2 + 93 = 95 bytes and the last pixel 5, so the data ends at 8192
    // + 100 = 8292 and zeros fill the rest up to 16384.
    ASSERT_EQ(f.size(), 16384u);
    for (size_t k = 8292; k < f.size(); ++k) ASSERT_EQ(f[k], 0) << k;
    EXPECT_EQ(Bytes(f.begin() + 8287, f.begin() + 8292), (Bytes{0x00, 0x10, 32, 0, 0}));  // the last pixel
    EXPECT_EQ(le32(f, 516), 8192u);

    // a zero block, a dump filling the next block exactly, the last pixel in the third
    f = write_line(tmp("three.pic"), {.width = 2731}, all_different(2731));
    // Four blocks: the header's, the zero block, the dump of 2 + 2730 * 3 = 8192 bytes, and the
    // last pixel with its padding. The length leaves out the first, so it is 24576, or 0x6000.
    ASSERT_EQ(f.size(), 32768u);
    EXPECT_EQ(Bytes(f.begin() + 516, f.begin() + 520), (Bytes{0x00, 0x60, 0x00, 0x00}));
}

TEST_F(PxrWrite, CloseOnABlockBoundaryWritesNoPadding) {
    const std::string path = tmp("boundary.pic");
    Info ii = make_info({});
    image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
    ASSERT_NE(obj, nullptr);
    std::vector<uint8_t> filler(8192, 0xEE);
    // Written straight to the stream in place of a scanline, this brings the position to exactly
    // 16384. The close must take the length from that position and add no further block.
    ASSERT_EQ(fwrite(filler.data(), 1, filler.size(), stream_of(obj)), filler.size());
    ASSERT_EQ(KX_close(obj), 1);
    Bytes f = read_file(path);
    ASSERT_EQ(f.size(), 16384u);
    EXPECT_EQ(f.back(), 0xEE);
    EXPECT_EQ(le32(f, 516), 8192u);
}

TEST_F(PxrWrite, PositionsBeyondFourGigabytesAreSixtyFourBit) {
    // a sparse file: the stream is moved to 3 GiB + 8186 before a one-pixel dump
    const std::string path = tmp("large.pic");
    Info ii = make_info({});
    image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
    ASSERT_NE(obj, nullptr);
    // The 3 is widened before the shift, since 3 << 30 does not fit an int. The target,
    // 3221233658, is more than a signed 32-bit offset can hold. The base is a multiple of 8192, so
    // the dump meets the block at 8186, the last place where it fits.
    const off_t base = off_t(3) << 30;
    ASSERT_EQ(fseeko(stream_of(obj), base + 8186, SEEK_SET), 0);
    Line line({9}, 3, 8);
    ASSERT_EQ(KX_write_scan(obj, 0, line.ptrs), 0);
    ASSERT_EQ(KX_close(obj), 1);
    // The dump ends at 8191 of its block and the close adds the one missing byte.
    EXPECT_EQ(fs::file_size(path), uintmax_t(base) + 8192);
    // Only the few bytes of interest are read through a stream; loading the file whole would take
    // 3 GiB of memory.
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[5] = {}, len[4] = {};
    ASSERT_EQ(fseeko(f, base + 8186, SEEK_SET), 0);
    ASSERT_EQ(fread(head, 1, 5, f), 5u);
    ASSERT_EQ(fseeko(f, 516, SEEK_SET), 0);
    ASSERT_EQ(fread(len, 1, 4, f), 4u);
    fclose(f);
    fs::remove(path);
    EXPECT_EQ(Bytes(head, head + 5), (Bytes{0x00, 0x10, 9, 0, 0}));   // in place, r = 8186
    EXPECT_EQ(Bytes(len, len + 4), (Bytes{0x00, 0x00, 0x00, 0xC0}));  // 3 GiB of tile data
}

TEST_F(PxrWrite, ScanlinesReachTheFileInWholeBuffersAlignedToTheirSize) {
    // what reaches the file while lines go out is a whole number of 64 KiB
    // pieces from its start, the header's block included, and the lines on
    // both sides of the first piece's end read back
    const std::string path = tmp("aligned.pic");
    const int width = 1000, height = 60;
    Info ii = make_info({.width = width, .height = height, .orientation = 2});  // as the reader numbers them
    image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
    ASSERT_NE(obj, nullptr);
    constexpr off_t kPiece = 64 * 1024;
    std::vector<std::vector<uint32_t>> ids(height);
    ReferenceEncoder ref;  // where the lines written so far end
    for (int y = 0; y < height; ++y) {
        ids[size_t(y)] = all_different(width);
        // Shifts each line's ids by its own amount, so lines differ from one another while
        // neighbours within a line stay different. The largest id is about 468000, well below
        // 2^24, where 8-bit pixels would start to repeat.
        for (uint32_t &id : ids[size_t(y)]) id += uint32_t(y) * 7919;
        Line line(ids[size_t(y)], 3, 8);
        ASSERT_EQ(KX_write_scan(obj, height - 1 - y, line.ptrs), 0) << y;
        std::vector<Bytes> stored(static_cast<size_t>(width));
        for (size_t x = 0; x < stored.size(); ++x) line.put_pixel(stored[x], ids[size_t(y)][x]);
        ref.line(stored);
        const off_t at = off_t(8192 + ref.out.size());
        if (at > kPiece) {
            EXPECT_EQ(off_t(fs::file_size(path)), at / kPiece * kPiece) << "after line " << y;
        }
    }
    ASSERT_GT(off_t(8192 + ref.out.size()), 2 * kPiece);
    ASSERT_EQ(KX_close(obj), 1);

    image_object *in = KX_open_read(path.c_str(), nullptr, -1);
    ASSERT_NE(in, nullptr);
    for (int y = 0; y < height; ++y) {
        kx_byte **rows = nullptr;
        // The lines are asked for in the order they were written, highest y first, so line y of
        // the loop matches ids[y].
        ASSERT_EQ(KX_read_scan(in, height - 1 - y, &rows), 0) << y;
        Line want(ids[size_t(y)], 3, 8);
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(memcmp(rows[c], want.rows8[size_t(c)].data(), size_t(width)), 0) << "line " << y;
    }
    EXPECT_EQ(KX_close(in), 1);
}

// ---- where the file goes

// Runs body in a forked child; its text is empty when the child's checks
// passed, else what failed.
std::string in_child(const std::function<std::string()> &body) {
    // The pipe carries the text from the child to the parent. A gtest check that failed in the
    // child would be lost with that process, so bodies return a description instead.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(nullptr);  // the child must not write out the parent's buffers
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string msg = body();
        if (write(fds[1], msg.data(), msg.size()) < 0) _exit(3);
        // _exit skips exit handlers and the flushing of streams, so the child does not run the
        // test program's own shutdown a second time.
        _exit(0);
    }
    // The parent must give up its own writing end before it reads; otherwise the pipe would never
    // report its end and the loop below would wait forever.
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading, since a child with more text than the pipe holds could not
    // finish until someone reads it. A crash or a nonzero exit is added to the text, so a child
    // that died without a word does not pass.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child did not exit cleanly]";
    return out;
}

std::string report_text() {
    const kx_report *r = ERR_last_report(0);
    return r ? std::to_string(r->number) + ": " + r->text : "no report";
}

TEST_F(PxrWrite, StandardOutputIsFinishedButNotClosed) {
    const std::string path = tmp("stdout.pic");
    std::string failed = in_child([&]() -> std::string {
        // The redirection happens in the child only, so the parent's standard output stays as it
        // was. After dup2 the first descriptor is no longer needed and descriptor 1 alone refers
        // to the file.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) return "redirect failed";
        close(fd);
        Info ii = make_info({.width = 2, .height = 2});
        image_object *obj = KX_open_write("/dev/stdout", "pxr", -1, ii.get());
        if (!obj) return "open failed: " + report_text();
        Line line({1, 1}, 3, 8);
        if (KX_write_scan(obj, 0, line.ptrs) != 0 || KX_write_scan(obj, 1, line.ptrs) != 0)
            return "scan failed";
        if (KX_close(obj) != 1) return "close failed";
        // The close goes back to store the length at 516. The extra byte shows that standard
        // output still works afterwards and that its position was put back at the end; otherwise
        // the x would land inside the picture.
        if (fputc('x', stdout) == EOF || fflush(stdout) != 0) return "standard output was closed";
        return "";
    });
    EXPECT_EQ(failed, "");
    Bytes f = read_file(path);
    // the finished file, and the child's later output after it, not inside it
    ASSERT_EQ(f.size(), 16384u + 1);
    EXPECT_EQ(f.back(), 'x');
    EXPECT_EQ(le32(f, 0), 59520u);
    EXPECT_EQ(le32(f, 516), 8192u);
    EXPECT_EQ(Bytes(f.begin() + 8192, f.begin() + 8198), (Bytes{0x00, 0x20, 1, 1, 0, 0}));
}

TEST_F(PxrWrite, StandardOutputThatCannotSeekFailsWithAWriteError) {
    std::string failed = in_child([&]() -> std::string {
        int p[2];
        if (pipe(p) != 0 || dup2(p[1], 1) < 0) return "redirect failed";
        fcntl(p[0], F_SETFL, O_NONBLOCK);  // the header must not block on a full pipe
        Info ii = make_info({.width = 2, .height = 2});
        // A pipe has no position to move, and the format needs offsets and a length stored after
        // the data, so the open itself has to fail rather than a later scanline.
        if (KX_open_write("/dev/stdout", "pxr", -1, ii.get())) return "open succeeded on a pipe";
        if (tav__err != -6) return "tav__err " + std::to_string(tav__err);
        if (ERR_last_report(0) == nullptr || ERR_last_report(0)->number != TAV_MSG_bad_write)
            return report_text();
        // Asks for the descriptor's flags only to learn whether it is still open: a failed open
        // must leave standard output alone, just as a close does.
        if (fcntl(1, F_GETFD) < 0) return "standard output was closed";
        return "";
    });
    EXPECT_EQ(failed, "");
}

// Every offset of the picture counts from the start of the stream: standard
// output that appends (">>") or that already holds other output cannot take
// one, and must be refused rather than given a picture that reads as garbage.
TEST_F(PxrWrite, StandardOutputNotAtItsStartFailsWithAWriteError) {
    struct Case {
        const char *what;
        int open_flags;
    };
    for (const Case c : {Case{"appending", O_WRONLY | O_APPEND}, Case{"after other output", O_WRONLY}}) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp("stdout-busy.pic");
        ASSERT_TRUE(pxrfix::write_file(path, Bytes{'a', 'b', 'c'}));
        std::string failed = in_child([&]() -> std::string {
            int fd = open(path.c_str(), c.open_flags);
            // The file already holds the 3 bytes abc, and the descriptor is placed behind them.
            // Appending puts each write at the end whatever the position, while the other case
            // merely starts at 3; both must be refused.
            if (fd < 0 || lseek(fd, 0, SEEK_END) != 3 || dup2(fd, 1) < 0) return "redirect failed";
            close(fd);
            Info ii = make_info({.width = 2, .height = 2});
            if (KX_open_write("/dev/stdout", "pxr", -1, ii.get())) return "open succeeded";
            if (tav__err != -6) return "tav__err " + std::to_string(tav__err);
            if (ERR_last_report(0) == nullptr || ERR_last_report(0)->number != TAV_MSG_bad_write)
                return report_text();
            return fflush(stdout) == 0 ? "" : "standard output unusable";
        });
        EXPECT_EQ(failed, "");
        // The old contents must be unchanged, so the refusal has to come before any byte of the
        // header goes out.
        EXPECT_EQ(read_file(path), (Bytes{'a', 'b', 'c'}));
        fs::remove(path);
    }
}

TEST_F(PxrWrite, NameWithoutPathIsBuiltUnderTheImageDirectory) {
    setenv("KX_IMG_DIR", tmp_dir().c_str(), 1);
    Info ii = make_info({.width = 2});
    // The frame number 7 takes the place of the # and is padded to four digits, giving
    // frame.0007.pic. The variable is set only around the open, so later tests do not see it.
    image_object *obj = KX_open_write("frame.#.pic", nullptr, 7, ii.get());
    unsetenv("KX_IMG_DIR");
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(KX_close(obj), 1);
    EXPECT_EQ(fs::file_size(tmp("frame.0007.pic")), 520u);
}

TEST_F(PxrWrite, UnopenableFileIsReportedWithThePathTried) {
    const std::string path = tmp("no-such-dir/x.pic");
    Info ii = make_info({});
    EXPECT_EQ(KX_open_write(path.c_str(), nullptr, -1, ii.get()), nullptr);
    EXPECT_EQ(tav__err, -2);
    EXPECT_EQ(ERR_report_count(), 1);
    // The directory is missing, so the system's reason is ENOENT, and the message must hold its
    // text together with the whole path.
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_file_open, path.c_str(), strerror(ENOENT))));
}

// A failed open removes what it created, but never what is not a regular file.
TEST_F(PxrWrite, FailedOpenLeavesAFifoInPlace) {
    const std::string path = tmp("fifo.pic");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A reader has to be there first, because opening a FIFO for writing blocks until one is.
    // Opening the reading end with O_NONBLOCK returns at once even though there is no writer yet.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Info ii = make_info({});
    EXPECT_EQ(KX_open_write(path.c_str(), nullptr, -1, ii.get()), nullptr);
    close(reader);
    EXPECT_EQ(tav__err, -6);
    EXPECT_EQ(reported_numbers(), std::vector<int>{TAV_MSG_bad_write});
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0) << "the FIFO was removed";
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
}

// The open truncates an existing file (without truncating an empty one,
// which the filesystem would take for a replacement to flush at the close).
TEST_F(PxrWrite, WritingOverALongerFileLeavesOnlyTheNewPicture) {
    const Shape s{.channels = 3, .bits = 8, .width = 5};
    const std::vector<uint32_t> ids{1, 1, 2, 3, 3};
    const std::string fresh = tmp("fresh.pic"), over = tmp("over.pic");
    // The old file is far longer than the 16384 bytes of the new picture and holds no zeros, so
    // bytes left in a gap, in the padding or behind the end would all show in the comparison.
    ASSERT_TRUE(pxrfix::write_file(over, Bytes(100000, 0xEE)));
    const Bytes want = write_line(fresh, s, ids);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(write_line(over, s, ids), want);
}

// ---- failures

int open_fds() {
    // Counts the entries of /proc/self/fd, which includes the descriptor used for listing them.
    // That one is there on every call, so only the difference between two counts means something.
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(PxrWrite, AllocationFailureAtEachStepOfTheOpen) {
    // the open allocates the cell, the state and the line buffer, in this order
    for (int n = 1; n <= 4; ++n) {
        // The first three rounds each fail a different allocation; in the fourth, none is left to
        // fail and the open must succeed. An open with one more allocation would fail in that
        // round, which calls for a longer loop.
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        const std::string path = tmp("alloc" + std::to_string(n) + ".pic");
        Info ii = make_info({.width = 16, .height = 2});
        auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));  // as the host makes it
        ASSERT_NE(obj, nullptr);
        obj->key = "pxr";
        obj->name = path.c_str();
        obj->name_is_path = 1;
        obj->handle_extra = -1;
        obj->image_count = 1;
        obj->info = ii.get();
        // Both counts are taken once the object and its info exist, so they cover only what the
        // open itself takes and has to give back.
        const long live = ERR_live_blocks();
        const int fds = open_fds();
        ERR_fail_alloc_after(n);
        const int ok = TAV_pxr_w_open(obj);
        // Switched off straight after the call, before anything else in the test or its cleanup
        // allocates.
        ERR_fail_alloc_after(0);
        obj->info = nullptr;  // ours, not the object's
        if (n == 4) {
            // an object the host can use: a scanline and the close through
            // what the open installed give the file a host's writing gives
            EXPECT_EQ(ok, 1) << "the open allocates more than three blocks";
            const std::vector<uint32_t> ids = all_different(16);
            Line line(ids, 3, 8);
            EXPECT_EQ(obj->scan_func(*obj->data, 0, line.ptrs), 0);
            EXPECT_EQ(obj->close_func(obj), 1);
            EXPECT_EQ(read_file(path), write_line(tmp("alloc_whole.pic"), {.width = 16, .height = 2}, ids));
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(tav__err, -3);
            EXPECT_FALSE(fs::exists(path)) << "a partial file was left";
            EXPECT_EQ(open_fds(), fds) << "the stream was left open";
            // Once the cell exists the open leaves it in the object even on failure, and freeing
            // the object then releases it. With n at 1 the cell itself was refused.
            if (n > 1) {
                EXPECT_NE(obj->data, nullptr);
            }
            tav__free_obj(obj);
        }
        EXPECT_EQ(ERR_live_blocks(), live);
    }
}

// A full disk, simulated with a file size limit in a child process.
TEST_F(PxrWrite, WriteFailuresOnAFullDisk) {
    struct Case {
        const char *what;
        rlim_t limit;
        int width, height;
        int report;  // bad_write from the open or the close, bad_write_scan from a scanline
    };
    // The limits choose the step that fails. 100 bytes cannot hold the header. 64 lines of 1540
    // bytes pass 64 KiB, so a buffer goes out during a scanline and hits 20000. Four lines of 52
    // bytes end at 8400, under 9000, and only the padding to 16384 at the close goes over.
    const Case cases[] = {
        {"header", 100, 8, 8, TAV_MSG_bad_write},
        {"scanlines", 20000, 512, 64, TAV_MSG_bad_write_scan},
        {"last block at the close", 9000, 16, 4, TAV_MSG_bad_write},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp("full" + std::to_string(i++) + ".pic");
        std::string failed = in_child([&]() -> std::string {
            // The signal for passing the size limit would end the process by default. Ignored, it
            // lets the write fail with EFBIG, which the writer can report like a full disk.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return "setrlimit failed";
            Info ii = make_info({.width = c.width, .height = c.height});
            ERR_clear_reports();
            image_object *obj = KX_open_write(path.c_str(), nullptr, -1, ii.get());
            if (!obj) {
                // The open may fail only in the header case; header and table together take 520
                // bytes, so with a larger limit a failed open is an error of its own.
                if (c.report != TAV_MSG_bad_write || c.limit > 520) return "open failed: " + report_text();
                if (tav__err != -6) return "open: tav__err " + std::to_string(tav__err);
                if (fs::exists(path)) return "a partial file was left";
                return ERR_last_report(0)->number == TAV_MSG_bad_write ? "" : report_text();
            }
            std::vector<uint32_t> ids = all_different(c.width);
            Line line(ids, 3, 8);
            int status = 0;
            for (int y = 0; y < c.height && status == 0; ++y) status = KX_write_scan(obj, y, line.ptrs);
            if (status != 0) {
                if (status != -6 || tav__err != -6) return "scan status " + std::to_string(status);
                if (c.report != TAV_MSG_bad_write_scan ||
                    ERR_last_report(0)->number != TAV_MSG_bad_write_scan)
                    return "scan: " + report_text();
                // The scanline's report must carry the system's reason as it was when the write
                // failed, so errno has to be read before a later call can change it.
                if (!strstr(ERR_last_report(0)->text, strerror(EFBIG)))
                    return "no system text: " + report_text();
                // After a failed scanline the object is abandoned and not closed, as a close would
                // try to finish a file that cannot be completed.
                KX_abandon(obj);
                return "";
            }
            if (KX_close(obj) != -6 || tav__err != -6) return "close did not fail";
            return ERR_last_report(0)->number == c.report ? "" : "close: " + report_text();
        });
        EXPECT_EQ(failed, "");
    }
}

// The open installs the scanline function of the channel width: what
// reaches the file through it, as the host calls it, has a byte a sample,
// or two for 12 bits, in the packets a plain encoder makes of the line.
TEST_F(PxrWrite, ScanlineFunctionOfTheOpenStoresTheChannelWidth) {
    for (int bits : {8, 12}) {
        SCOPED_TRACE(bits);
        const std::string path = tmp("encoder" + std::to_string(bits) + ".pic");
        Info ii = make_info({.channels = 4, .bits = bits, .width = 640});
        auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
        ASSERT_NE(obj, nullptr);
        obj->key = "pxr";
        obj->name = path.c_str();
        obj->name_is_path = 1;
        obj->image_count = 1;
        obj->info = ii.get();
        // The plug-in's open is called directly, so the function pointers used below are the ones
        // it installed itself, with no host code between them and the test.
        ASSERT_EQ(TAV_pxr_w_open(obj), 1);
        obj->info = nullptr;
        const std::vector<uint32_t> ids = all_different(640);
        Line line(ids, 4, bits);
        EXPECT_EQ(obj->scan_func(*obj->data, 0, line.ptrs), 0);
        EXPECT_EQ(obj->close_func(obj), 1);
        ReferenceEncoder ref;
        std::vector<Bytes> stored(ids.size());
        for (size_t x = 0; x < ids.size(); ++x) line.put_pixel(stored[x], ids[x]);
        // Guards the test's own data: four channels must give 4 bytes a pixel at 8 bits and 8 at
        // 12, or the comparison below would not tell the two scanline functions apart.
        ASSERT_EQ(stored[0].size(), bits == 12 ? 8u : 4u);
        ref.line(stored);
        ref.close();
        Bytes f = read_file(path);
        ASSERT_EQ(f.size(), 8192 + ref.out.size());
        EXPECT_TRUE(std::equal(ref.out.begin(), ref.out.end(), f.begin() + 8192)) << "tile bytes differ";
    }
}

}  // namespace
