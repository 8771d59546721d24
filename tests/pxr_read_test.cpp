// The Pixar reader through the host: files made by the test builder (never
// by the writer alone), opened with KX_open_read, described, and decoded in
// any scanline order; and the files it must refuse, with their reports.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "kx_fmt.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "messages.h"
#include "pxr.h"
#include "pxr_fixture.h"
#include "pxr_open.h"
#include "pxr_suite.h"
#include "reports.h"
#include "test_files.h"

using pxrfix::Builder;
using pxrfix::Bytes;
using pxrfix::Header;
using pxrfix::header;
using pxrfix::RunEntry;

// ---- a host whose initial image description a test can change: the codec
// (linked here and loaded as the plug-in) finds this definition first
namespace {
std::optional<kx_int32> g_init_aux;
std::optional<kx_int32> g_init_chan_width;
}  // namespace

extern "C" void tav__init_ifd(image_object *object) {
    using Fn = void (*)(image_object *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tav__init_ifd"));
    real(object);
    if (g_init_aux) object->info->aux_count = *g_init_aux;
    if (g_init_chan_width) object->info->chan_width = *g_init_chan_width;
}

namespace {

namespace fs = std::filesystem;

// A pixel of ps samples from a seed, distinct for distinct seeds.
Bytes px(int seed, int ps) {
    Bytes p(static_cast<size_t>(ps));
    for (int c = 0; c < ps; ++c) p[size_t(c)] = uint8_t(seed * 7 + c * 50 + 1);
    return p;
}
// samples of 8-bit (Bytes) or 12-bit pictures
template <class Samples>
Samples cat(std::initializer_list<Samples> parts) {
    Samples out;
    for (const Samples &b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}
template <class Samples>
Samples repeat(const Samples &pixel, int times) {
    Samples out(pixel.size() * size_t(std::max(times, 0)));
    for (size_t i = 0; i < out.size(); ++i) out[i] = pixel[i % pixel.size()];
    return out;
}
// n distinct pixels starting at seed, each made by pixel(seed, ps)
template <class Pixel>
auto distinct(int n, int ps, int seed, Pixel pixel) {
    decltype(pixel(0, ps)) out;
    for (int i = 0; i < n; ++i) {
        const auto p = pixel(seed + i, ps);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes pixels(int n, int ps, int seed = 0) {
    return distinct(n, ps, seed, px);
}
Bytes drop_last(const Bytes &pix, int ps) {
    Bytes out;
    for (size_t i = 0; i < pix.size(); ++i)
        if (int(i % size_t(ps)) != ps - 1) out.push_back(pix[i]);
    return out;
}
Bytes with_last(const Bytes &short_pix, int ps, uint8_t L) {
    Bytes out;
    for (size_t i = 0; i < short_pix.size(); ++i) {
        out.push_back(short_pix[i]);
        if (int(i % size_t(ps - 1)) == ps - 2) out.push_back(L);
    }
    return out;
}

class PxrRead : public pxrfix::HostSuite {
   protected:
    void SetUp() override {
        HostSuite::SetUp();
        ERR_fail_alloc_after(0);
        FMT_set_table(nullptr, 0);
        g_init_aux.reset();
        g_init_chan_width.reset();
    }
    void TearDown() override {
        ERR_fail_alloc_after(0);
        FMT_set_table(nullptr, 0);
    }
};

using pxrfix::Open;

using kxtest::last_report_is;
using kxtest::Message;

// the reasons the reader gives when no system error stands behind a failure
const char *const kEof = TAV_LITERAL_STR_PXR_READ_EOF;
const char *const kBadPacket = TAV_LITERAL_STR_PXR_READ_BAD_PACKET;

// ---------------------------------------------------------------- packets

struct KindCase {
    const char *name;
    bool matte;
    int width;
    std::function<void(Builder &, Bytes &expected)> line;
};

TEST_F(PxrRead, EveryPacketKindDecodes) {
    const std::vector<KindCase> cases = {
        {"dump", false, 5,
         [](Builder &b, Bytes &e) {
             e = pixels(5, 3);
             b.dump(e);
         }},
        {"run repeat 0 and 255", false, 300,
         [](Builder &b, Bytes &e) {
             b.run({{0, px(1, 3)}, {255, px(2, 3)}});
             b.dump(pixels(43, 3, 10));
             e = cat({px(1, 3), repeat(px(2, 3), 256), pixels(43, 3, 10)});
         }},
        {"run of several entries, matte", true, 7,
         [](Builder &b, Bytes &e) {
             b.run({{2, px(1, 4)}, {3, px(2, 4)}});
             e = cat({repeat(px(1, 4), 3), repeat(px(2, 4), 4)});
         }},
        {"dump_const_last L=255, matte", true, 6,
         [](Builder &b, Bytes &e) {
             Bytes sp = drop_last(pixels(6, 4), 4);
             b.dump_const_last(255, sp);
             e = with_last(sp, 4, 255);
         }},
        {"dump_const_last without matte sets blue", false, 4,
         [](Builder &b, Bytes &e) {
             Bytes sp = drop_last(pixels(4, 3), 3);
             b.dump_const_last(9, sp);
             e = with_last(sp, 3, 9);
         }},
        {"run_const_last ending exactly at the width", true, 10,
         [](Builder &b, Bytes &e) {
             b.run_const_last(77, {{3, drop_last(px(1, 4), 4)}, {5, drop_last(px(2, 4), 4)}});
             e = cat({repeat(with_last(drop_last(px(1, 4), 4), 4, 77), 4),
                      repeat(with_last(drop_last(px(2, 4), 4), 4, 77), 6)});
         }},
        {"second head byte 0x4F is run_const_last of count 0xF01", false, 0xF01,
         [](Builder &b, Bytes &e) {
             b.raw({0x00, 0x4F}).raw({5});
             for (int i = 0; i < 0xF01; ++i) b.raw({0, uint8_t(i), uint8_t(i >> 8)});
             for (int i = 0; i < 0xF01; ++i) e.insert(e.end(), {uint8_t(i), uint8_t(i >> 8), 5});
         }},
        {"skip with garbage count bits 37 05 mid-scanline", false, 8,
         [](Builder &b, Bytes &e) {
             b.dump(pixels(3, 3));
             b.raw({0x37, 0x05}).raw({0xEE, 0xEE, 0xEE});  // the rest of the block is not data
             b.pad_to_block().dump(pixels(5, 3, 3));
             e = pixels(8, 3);
         }},
    };
    for (const KindCase &kc : cases) {
        SCOPED_TRACE(kc.name);
        // the same scanline twice, so that the index walks the first one
        Builder b(header(kc.width, 2, kc.matte));
        Bytes expected;
        kc.line(b, expected);
        Bytes again;
        kc.line(b, again);
        Open o(put("kind.pic", b));
        ASSERT_NE(o.obj, nullptr) << tav__err;
        EXPECT_EQ(o.stored(0), expected);
        EXPECT_EQ(o.stored(1), expected);
    }
}

// Lays down packets of ps 3 from the current position up to exactly `gap`
// bytes before a block boundary, adding their pixels to line.
void fill_to_edge(Builder &b, int gap, Bytes &line, int &seed) {
    const size_t B = size_t(b.header().blocking);
    if (B - b.pos() % B < 3) b.pad_to_block();
    size_t target = (b.pos() / B + 1) * B - size_t(gap);
    if (target - b.pos() < 10) target += B;
    size_t d = target - b.pos();
    if (d % 2 == 0) {
        Bytes p = px(seed++, 3);
        b.dump(p);
        line.insert(line.end(), p.begin(), p.end());
        d -= 5;
    }
    // a dump_const_last of a pixels is 3 + 2a bytes
    Bytes sp = drop_last(pixels(int(d - 3) / 2, 3, seed), 3);
    seed += int(d - 3) / 2;
    b.dump_const_last(200, sp);
    Bytes full = with_last(sp, 3, 200);
    line.insert(line.end(), full.begin(), full.end());
    ASSERT_EQ(b.pos(), target);
}

TEST_F(PxrRead, HeadsOnBlockEdgesAndZeroBlocksArePassedOver) {
    // scanlines of 4000 pixels: the first ends its block with a lone byte, the
    // second with two (each would be a dump head if it were read), the third
    // is followed by a block of zeros
    const int W = 4000;
    const size_t B = 2048;
    Header h = header(W, 4);
    h.blocking = int(B);
    Builder b(h);
    std::vector<Bytes> lines(4);
    int seed = 0;
    for (int k = 0; k < 2; ++k) {
        fill_to_edge(b, k + 1, lines[size_t(k)], seed);
        b.raw(k == 0 ? Bytes{0x03} : Bytes{0x03, 0x10});
        ASSERT_EQ(b.pos() % B, 0u);
        Bytes rest = pixels(W - int(lines[size_t(k)].size()) / 3, 3, seed);
        seed += W;
        b.dump(rest);
        lines[size_t(k)].insert(lines[size_t(k)].end(), rest.begin(), rest.end());
    }
    if (B - b.pos() % B < 3) b.pad_to_block();
    lines[2] = pixels(W, 3, 11);
    b.dump(lines[2]).pad_to_block().zeros(B);
    lines[3] = pixels(W, 3, 13);
    b.dump(lines[3]);
    Open o(put("edges.pic", b));
    ASSERT_NE(o.obj, nullptr);
    for (int k : {3, 2, 1, 0}) EXPECT_EQ(o.stored(k), lines[size_t(k)]) << k;
}

TEST_F(PxrRead, SmallBlockingAndPacketsAcrossBoundaries) {
    // blocking 64 (not a power of two elsewhere: 100) with dump bodies that
    // run across boundaries, which the reader reads through
    for (int blocking : {64, 100}) {
        SCOPED_TRACE(blocking);
        Header h = header(40, 3);
        h.blocking = blocking;
        Builder b(h);
        Bytes img = pxrfix::photo_like(40, 3, 3);
        for (int y = 0; y < 3; ++y) {
            // a head must start three bytes before a boundary
            if (blocking - int(b.pos() % size_t(blocking)) < 3) b.pad_to_block();
            b.dump(Bytes(img.begin() + y * 120, img.begin() + (y + 1) * 120));
        }
        Open o(put("small_blocks.pic", b));
        ASSERT_NE(o.obj, nullptr);
        for (int k : {2, 0, 1})
            EXPECT_EQ(o.stored(k), Bytes(img.begin() + k * 120, img.begin() + (k + 1) * 120));
    }
}

TEST_F(PxrRead, RawScanlinesWithAndWithoutMatte) {
    for (bool matte : {false, true}) {
        SCOPED_TRACE(matte);
        const int ps = matte ? 4 : 3;
        Header h = header(100, 4, matte);
        h.pic_storage = 2;
        h.blocking = 0;  // not used by raw files
        Bytes img = pxrfix::photo_like(100, 4, ps);
        Builder b(h);
        b.raw_lines(img);
        Open o(put("raw.pic", b));
        ASSERT_NE(o.obj, nullptr) << tav__err;
        EXPECT_STREQ(o.obj->compression, TAV_LITERAL_STR_COMPRESSION_TYPE_RAW);
        EXPECT_EQ(o.obj->info->matte_count, matte ? 1 : 0);
        for (int k : {3, 0, 2, 1})
            EXPECT_EQ(o.stored(k), Bytes(img.begin() + k * 100 * ps, img.begin() + (k + 1) * 100 * ps));
    }
}

TEST_F(PxrRead, PicFormatBitZeroIsTheMatte) {
    struct {
        int format, mattes;
    } cases[] = {{1, 1}, {14, 0}, {15, 1}, {2, 0}, {0, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(c.format);
        Header h = header(3, 1);
        h.pic_format = c.format;
        Builder b(h);
        Bytes line = pixels(3, 3 + c.mattes);
        b.dump(line);
        Open o(put("format.pic", b));
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.obj->info->matte_count, c.mattes);
        EXPECT_EQ(o.obj->info->chan_count, 3);
        EXPECT_EQ(o.scan(0), line);
    }
}

TEST_F(PxrRead, TilePtrElsewhereAndPictureFieldsIgnored) {
    for (uint32_t tile_ptr : {600u, 9001u, 20000u}) {
        SCOPED_TRACE(tile_ptr);
        Header h = header(6, 3);
        h.tile_ptr = tile_ptr;
        h.pic_width = 999;
        h.pic_height = 2;
        Builder b(h);
        Bytes img = pxrfix::photo_like(6, 3, 3);
        b.encode_lines(img, 3);
        Open o(put("tile_ptr.pic", b));
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.obj->info->image_width, 6);
        EXPECT_EQ(o.obj->info->image_height, 3);
        for (int k : {1, 2, 0})
            EXPECT_EQ(o.stored(k), Bytes(img.begin() + k * 18, img.begin() + (k + 1) * 18));
    }
}

TEST_F(PxrRead, EncodedPicturesOfManyWidths) {
    // the builder's own encoder: runs and dumps, blocks padded as the writer does
    for (int width : {1, 2, 3, 255, 256, 257, 4096, 4097, 5000}) {
        for (bool matte : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (matte ? " matte" : ""));
            const int ps = matte ? 4 : 3;
            const int height = 5;
            Bytes img = pxrfix::photo_like(width, height, ps, uint32_t(width));
            // a flat stretch so that long runs occur too
            std::fill(img.begin(), img.begin() + std::min<long>(long(img.size()), 600L * ps), 0x42);
            Builder b(header(width, height, matte));
            b.encode_lines(img, height);
            Open o(put("widths.pic", b));
            ASSERT_NE(o.obj, nullptr);
            const size_t line = size_t(width) * size_t(ps);
            for (int k = height - 1; k >= 0; --k)
                ASSERT_EQ(o.stored(k),
                          Bytes(img.begin() + long(k * line), img.begin() + long((k + 1) * line)));
        }
    }
}

// ------------------------------------------------------------ description

TEST_F(PxrRead, DescribesTheImage) {
    Header h = header(100, 50, true);
    h.x_offset = 10;
    Builder b(h);
    b.encode_lines(pxrfix::render_like(100, 50, 4), 50);
    Open o(put("describe.pic", b));
    ASSERT_NE(o.obj, nullptr);
    const image_info *ii = o.obj->info;
    EXPECT_EQ(ii->info_kind, 1);
    EXPECT_EQ(ii->image_window.x_min, 10);
    EXPECT_EQ(ii->image_window.x_max, 109);
    EXPECT_EQ(ii->image_window.y_min, 0);
    EXPECT_EQ(ii->image_window.y_max, 49);
    EXPECT_EQ(memcmp(&ii->active_window, &ii->image_window, sizeof ii->image_window), 0);
    EXPECT_EQ(ii->image_width, 100);
    EXPECT_EQ(ii->image_height, 50);
    EXPECT_EQ(ii->matte_count, 1);
    EXPECT_STREQ(ii->format_type, "rgb");
    EXPECT_EQ(ii->orientation, 2);
    EXPECT_EQ(o.obj->image_count, 1);
    EXPECT_FLOAT_EQ(o.obj->chroma_red.x, 0.67f);
    EXPECT_FLOAT_EQ(o.obj->chroma_green.y, 0.71f);
    EXPECT_FLOAT_EQ(o.obj->chroma_blue.z, 0.78f);
    EXPECT_FLOAT_EQ(o.obj->chroma_white.y, 0.316f);
    // each label is its catalogued literal
    const std::pair<const char *, const char *> labels[] = {
        {o.obj->description, TAV_LITERAL_STR_DESC_unknown}, {o.obj->program, TAV_LITERAL_STR_PROG_unknown},
        {o.obj->machine, TAV_LITERAL_STR_MACHINE_unknown},  {o.obj->user, TAV_LITERAL_STR_USER_unknown},
        {o.obj->date, TAV_LITERAL_STR_DATE_unknown},        {o.obj->time, TAV_LITERAL_STR_TIME_unknown},
        {o.obj->filter, TAV_LITERAL_STR_FILTER_unknown}};
    for (const auto &[label, literal] : labels) EXPECT_STREQ(label, literal);
    EXPECT_STREQ(o.obj->compression, TAV_LITERAL_STR_COMPRESSION_TYPE_RLE);
}

TEST_F(PxrRead, GammaComesFromTheLabel) {
    struct {
        std::string label;
        float gamma;
    } cases[] = {
        {"Kestrelix: gamma 2.200000", 2.2f},
        {"Kestrelix: gamma 0.45", 0.45f},
        {"Kestrelix gamma 2.2", 1.0f},  // no colon: the scan does not reach the number
        {"", 1.0f},                     // a label of zero bytes
        {"Other: gamma 2.2", 1.0f},
        {std::string(246, 'K'), 1.0f},  // no terminating zero within the label
        {"Kestrelix", 1.0f},            // the writer's mark of a gamma nobody knows
        // numbers the scan reaches but that record no gamma for kximg: the
        // reader takes them as they are
        {"Kestrelix: gamma 0", 0.0f},
        {"Kestrelix: gamma -2.2", -2.2f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Header h = header(1, 1);
        h.label = c.label;
        Builder b(h);
        b.dump(px(0, 3));
        Open o(put("gamma.pic", b));
        ASSERT_NE(o.obj, nullptr);
        EXPECT_FLOAT_EQ(o.obj->info->gamma, c.gamma);
        // the label gives the gamma only: the description is the catalog's
        EXPECT_STREQ(o.obj->description, TAV_LITERAL_STR_DESC_unknown);
    }
}

TEST_F(PxrRead, AspectFromTheResolutionTable) {
    const resolution_entry all[] = {
        {"film_100", 100, 50, 3.0f},
        {"pixar_100", 100, 50, 2.5f},
        {"pxr_100", 100, 50, 1.5f},
        {"pxr_wrong_size", 100, 51, 9.0f},
    };
    struct {
        size_t first, count;
        int width, height;
        const char *name;
        float aspect;
        int next;  // the entry the host's walk gives after the open, -1: none
    } cases[] = {
        {0, 4, 100, 50, "pxr_100", 1.5f, 3},     // pass 1: the key's own, even when listed last
        {0, 2, 100, 50, "pixar_100", 2.5f, -1},  // pass 2: a Pixar one
        {0, 1, 100, 50, "film_100", 3.0f, -1},   // pass 3: any
        {3, 1, 100, 50, TAV_LITERAL_STR_ASPECT_unknown, 2.0f, -1},  // none of that size: the pixel ratio
        {0, 4, 640, 480, TAV_LITERAL_STR_ASPECT_unknown, 640.0f / 480.0f, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FMT_set_table(all + c.first, c.count);
        // a walk left at its end: the open restarts it for each pass
        FMT_init(tav__msg_cat);
        while (FMT_info()) {
        }
        Builder b(header(c.width, c.height));
        b.encode_lines(pxrfix::render_like(c.width, c.height, 3), c.height);
        Open o(put("aspect.pic", b));
        ASSERT_NE(o.obj, nullptr);
        EXPECT_STREQ(o.obj->info->aspect_name, c.name);
        EXPECT_EQ(o.obj->info->aspect, c.aspect);
        // the table is the host's one walk: it stands after the entry found
        EXPECT_EQ(FMT_info(), c.next < 0 ? nullptr : &all[c.next]);
    }
    EXPECT_EQ(640.0f / 480.0f, 1.3333334f);
}

TEST_F(PxrRead, LabelsComeFromTheCatalog) {
    const std::string msg = path("labels.msg"), catf = path("labels.cat");
    kxtest::write_file(msg,
                       "$set 901\n3 stored as is\n4 packets\n32 a picture\n129 today\n133 odd size\n"
                       "137 box\n141 vax\n145 painter\n147 noon\n149 someone\n");
    ASSERT_EQ(system(("gencat " + catf + " " + msg).c_str()), 0);
    ASSERT_EQ(setenv("KX_MSG_CAT", catf.c_str(), 1), 0);
    KX_open_catalog();
    for (bool raw : {false, true}) {
        Header h = header(7, 3);
        if (raw) h.pic_storage = 2;
        Builder b(h);
        if (raw)
            b.raw_lines(pixels(21, 3));
        else
            b.encode_lines(pixels(21, 3), 3);
        Open o(put("labels.pic", b));
        ASSERT_NE(o.obj, nullptr);
        EXPECT_STREQ(o.obj->description, "a picture");
        EXPECT_STREQ(o.obj->program, "painter");
        EXPECT_STREQ(o.obj->machine, "vax");
        EXPECT_STREQ(o.obj->user, "someone");
        EXPECT_STREQ(o.obj->date, "today");
        EXPECT_STREQ(o.obj->time, "noon");
        EXPECT_STREQ(o.obj->filter, "box");
        EXPECT_STREQ(o.obj->compression, raw ? "stored as is" : "packets");
        EXPECT_STREQ(o.obj->info->aspect_name, "odd size");
    }
    unsetenv("KX_MSG_CAT");
    KX_open_catalog();
}

// ---------------------------------------------------------- scanline order

TEST_F(PxrRead, RandomAccessAndOrientation) {
    const int w = 30, hgt = 20;
    Bytes img = pxrfix::photo_like(w, hgt, 3);
    auto line = [&](int k) { return Bytes(img.begin() + k * w * 3, img.begin() + (k + 1) * w * 3); };
    Builder b(header(w, hgt));
    b.encode_lines(img, hgt);
    const std::string p = put("order.pic", b);
    {
        // the host's orientation for "pxr" is 2: y = y_top is the first stored
        Open o(p);
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.scan(19), line(0));
        EXPECT_EQ(o.scan(0), line(19));
        auto a = o.scan(10), c = o.scan(3), again = o.scan(10);
        ASSERT_TRUE(a && c && again);
        EXPECT_EQ(*a, *again);
        EXPECT_EQ(*a, line(9));
        EXPECT_EQ(*c, line(16));
    }
    {
        // any other orientation: y = 0 is the first stored
        auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
        obj->key = "ppm";
        obj->name = p.c_str();
        obj->name_is_path = 1;
        obj->obj_mode = 'r';
        ASSERT_EQ(TAV_pxr_r_open(obj), 1);
        EXPECT_EQ(obj->info->orientation, 1);
        kx_byte **rows;
        ASSERT_EQ(pxr_scan_read(*obj->data, 0, &rows), 0);
        EXPECT_EQ(0, memcmp(rows[0], Bytes({img[0], img[3], img[6]}).data(), 3));
        ASSERT_EQ(pxr_scan_read(*obj->data, 19, &rows), 0);
        EXPECT_EQ(rows[2][w - 1], img[size_t(19 * w * 3 + (w - 1) * 3 + 2)]);
        EXPECT_EQ(pxr_close(obj), 1);
    }
}

TEST_F(PxrRead, ScanlinesOutsideTheWindowAreRefused) {
    for (int y_offset : {0, 100}) {
        SCOPED_TRACE(y_offset);
        Header h = header(4, 5);
        h.y_offset = y_offset;
        Bytes img = pixels(20, 3);
        Builder b(h);
        b.encode_lines(img, 5);
        Open o(put("range.pic", b));
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.obj->info->image_window.y_min, y_offset);
        EXPECT_EQ(o.obj->info->image_window.y_max, y_offset + 4);
        for (int y : {y_offset - 1, y_offset + 5, -1}) {
            ERR_clear_reports();
            EXPECT_EQ(o.scan(y), std::nullopt);
            EXPECT_EQ(tav__err, TAV_ESCAN);
            EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_scan, y)));
        }
        // orientation 2 over a window that does not start at 0
        EXPECT_EQ(o.scan(y_offset + 4), Bytes(img.begin(), img.begin() + 12));
        EXPECT_EQ(o.scan(y_offset), Bytes(img.begin() + 48, img.end()));
    }
}

TEST_F(PxrRead, OffsetsBeyondFourGigabytes) {
    // a sparse file whose tile starts just below 4 GiB: every later scanline
    // lies past what 32 bits can address
    Header h = header(100, 3);
    h.tile_ptr = 0xFFFFFF00u;
    h.pic_storage = 2;
    Bytes head = pxrfix::header_area(h);
    const std::string p = path("big.pic");
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    Bytes img = pxrfix::photo_like(100, 3, 3);
    bool ok = pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size()) &&
              pwrite(fd, img.data(), img.size(), off_t(h.tile_ptr)) == ssize_t(img.size());
    close(fd);
    if (!ok) {
        fs::remove(p);
        GTEST_SKIP() << "the scratch file system has no room for a sparse 4 GiB file";
    }
    {
        Open o(p);
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.stored(2), Bytes(img.begin() + 600, img.end()));
        EXPECT_EQ(o.stored(0), Bytes(img.begin(), img.begin() + 300));
    }
    fs::remove(p);
}

// -------------------------------------------------------------- failures

TEST_F(PxrRead, OverrunningTheWidthFailsWithNothingPastTheRow) {
    struct {
        const char *name;
        std::function<void(Builder &)> bad;
    } cases[] = {
        {"dump", [](Builder &b) { b.dump(pixels(3, 3)).dump(pixels(3, 3)); }},
        {"run entry",
         [](Builder &b) {
             b.dump(pixels(3, 3)).run({{1, px(1, 3)}, {2, px(2, 3)}});
         }},
        {"dump_const_last", [](Builder &b) { b.dump_const_last(1, drop_last(pixels(6, 3), 3)); }},
        {"run_const_last one entry more",
         [](Builder &b) {
             b.run_const_last(1, {{4, drop_last(px(1, 3), 3)}, {0, drop_last(px(2, 3), 3)}});
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Builder b(header(5, 3));
        b.dump(pixels(5, 3, 50));  // stored 0 intact
        c.bad(b);                  // stored 1 overruns
        b.dump(pixels(5, 3, 70));  // stored 2 intact
        Open o(put("overrun.pic", b));
        ASSERT_NE(o.obj, nullptr);
        ERR_clear_reports();
        EXPECT_EQ(o.stored(1), std::nullopt);
        EXPECT_EQ(tav__err, TAV_EDECODE);
        EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_decode, o.y_top() - 1)));
        EXPECT_EQ(o.stored(2), pixels(5, 3, 70));
        EXPECT_EQ(o.stored(0), pixels(5, 3, 50));
    }
}

TEST_F(PxrRead, InvalidKindBeforeTheLastScanline) {
    Builder b(header(4, 4));
    b.dump(pixels(4, 3, 0)).dump(pixels(4, 3, 10));
    b.raw({0x00, 0x50, 1, 2, 3});  // stored 2: kind 5
    b.dump(pixels(4, 3, 30));
    Open o(put("kind5.pic", b));
    ASSERT_NE(o.obj, nullptr);
    // the first request builds the index, which fails: even an intact scanline fails
    EXPECT_EQ(o.stored(0), std::nullopt);
    EXPECT_EQ(tav__err, TAV_EREAD);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, 3, kBadPacket)));
    // the entries recorded before the damage stay readable; the index is not rebuilt
    EXPECT_EQ(o.stored(0), pixels(4, 3, 0));
    EXPECT_EQ(o.stored(1), pixels(4, 3, 10));
    EXPECT_EQ(o.stored(2), std::nullopt);  // recorded, then the packet is invalid
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, o.y_top() - 2, kBadPacket)));
    ERR_clear_reports();
    EXPECT_EQ(o.stored(3), std::nullopt);  // never recorded: never sought
    EXPECT_EQ(tav__err, TAV_EREAD);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, 0, TAV_LITERAL_STR_PXR_READ_UNINDEXED)));
}

TEST_F(PxrRead, InvalidKindInsideTheLastScanline) {
    Builder b(header(4, 3));
    b.dump(pixels(4, 3, 0)).dump(pixels(4, 3, 10)).raw({0x03, 0xF0});
    Open o(put("kind15.pic", b));
    ASSERT_NE(o.obj, nullptr);
    EXPECT_EQ(o.stored(1), pixels(4, 3, 10));
    EXPECT_EQ(o.stored(2), std::nullopt);
    EXPECT_EQ(tav__err, TAV_EREAD);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, 0, kBadPacket)));
    EXPECT_EQ(o.stored(0), pixels(4, 3, 0));
}

TEST_F(PxrRead, TruncatedFilesFailOnTheScanlinesThatRunOut) {
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "encoded");
        Header h = header(10, 4);
        if (raw) h.pic_storage = 2;
        Bytes img = pxrfix::photo_like(10, 4, 3);
        Builder b(h);
        if (raw)
            b.raw_lines(img);
        else
            for (int k = 0; k < 4; ++k) b.dump(Bytes(img.begin() + k * 30, img.begin() + (k + 1) * 30));
        Bytes file = b.finish();
        file.resize(file.size() - 5);  // the last scanline loses its last pixels
        Open o(put("truncated.pic", file));
        ASSERT_NE(o.obj, nullptr);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(o.stored(k), Bytes(img.begin() + k * 30, img.begin() + (k + 1) * 30));
        ERR_clear_reports();
        EXPECT_EQ(o.stored(3), std::nullopt);
        EXPECT_EQ(tav__err, TAV_EREAD);
        EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, 0, kEof)));
    }
    // a run packet whose entries the file does not hold fails the index build
    Builder b(header(10, 3));
    b.dump(pixels(10, 3)).run({{4, px(1, 3)}});
    Bytes file = b.finish();
    file.resize(file.size() - 2);
    Open o(put("truncated_run.pic", file));
    ASSERT_NE(o.obj, nullptr);
    EXPECT_EQ(o.stored(0), std::nullopt);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, o.y_top(), kEof)));
    EXPECT_EQ(o.stored(0), pixels(10, 3));
}

struct Refusal {
    const char *name;
    std::function<void(Header &)> change;
    kx_int32 status;
    std::function<Message(const char *path)> report;
    int bits = 0;  // the sample width asked for, 0 the host's
};

TEST_F(PxrRead, HeadersThatAreRefused) {
    const std::vector<Refusal> cases = {
        {"big-endian magic", [](Header &h) { h.big_endian_magic = true; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_bad_magic, p, 0x80E80000u, unsigned(Header{}.magic)); }},
        {"other magic", [](Header &h) { h.magic = 0x1234; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_bad_magic, p, 0x1234u, unsigned(Header{}.magic)); }},
        {"12-bit", [](Header &h) { h.pic_storage = 1; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_not_8_bit, p); }},
        {"12-bit raw", [](Header &h) { h.pic_storage = 3; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_not_8_bit, p); }},
        {"storage bit 2", [](Header &h) { h.pic_storage = 4; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_not_8_bit, p); }},
        // asked for 12-bit samples, only the writer's 12-bit files open
        {"12-bit, asked for 8 bits", [](Header &h) { h.pic_storage = 1; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_not_8_bit, p); }, 8},
        {"12-bit raw, asked for 12 bits", [](Header &h) { h.pic_storage = 3; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_raw_12_bit, p); }, 12},
        {"storage bit 2, asked for 12 bits", [](Header &h) { h.pic_storage = 4; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_not_8_bit, p); }, 12},
        {"12-bit and bit 2, asked for 12 bits", [](Header &h) { h.pic_storage = 5; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_not_8_bit, p); }, 12},
        {"storage -1, asked for 12 bits", [](Header &h) { h.pic_storage = 0xFFFF; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_not_8_bit, p); }, 12},
        {"tile width 0", [](Header &h) { h.tile_width = 0; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_bad_tile_size, p, 0, 2); }},
        {"tile height -1", [](Header &h) { h.tile_height = 0xFFFF; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_bad_tile_size, p, 3, -1); }},
        {"tile width 40000", [](Header &h) { h.tile_width = 40000; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_bad_tile_size, p, -25536, 2); }},
        {"blocking 0", [](Header &h) { h.blocking = 0; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_bad_blocking, p, 0); }},
        {"blocking negative", [](Header &h) { h.blocking = 0x8000; }, TAV_EREAD,
         [](const char *p) { return KX_MESSAGE(pxr_bad_blocking, p, -32768); }},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Header h = header(3, 2);
        c.change(h);
        Builder b(h);
        b.dump(pixels(3, 3)).dump(pixels(3, 3));
        const std::string p = put("refused.pic", b);
        const long live = ERR_live_blocks();
        ERR_clear_reports();
        EXPECT_EQ(KX_open_read_bits(p.c_str(), "pxr", -1, c.bits), nullptr);
        EXPECT_EQ(tav__err, c.status);
        EXPECT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(last_report_is(c.report(p.c_str())));
        EXPECT_EQ(ERR_live_blocks(), live);
    }
}

TEST_F(PxrRead, ShortHeadersAndMissingFiles) {
    Builder b(header(3, 1));
    b.dump(pixels(3, 3));
    Bytes full = b.finish();
    for (size_t len : {size_t(0), size_t(3), size_t(100), size_t(420), size_t(513)}) {
        SCOPED_TRACE(len);
        const std::string p = put("short.pic", Bytes(full.begin(), full.begin() + long(len)));
        ERR_clear_reports();
        EXPECT_EQ(KX_open_read(p.c_str(), "pxr", -1), nullptr);
        EXPECT_EQ(tav__err, TAV_EREAD);
        EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read, p.c_str(), kEof)));
    }
    const std::string missing = path("missing.pic");
    ERR_clear_reports();
    EXPECT_EQ(KX_open_read(missing.c_str(), "pxr", -1), nullptr);
    EXPECT_EQ(tav__err, TAV_EOPEN);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_file_open, missing.c_str(), strerror(ENOENT))));
}

TEST_F(PxrRead, BareNamesAreLookedForUnderTheImageDirectory) {
    Builder b(header(3, 1));
    b.dump(pixels(3, 3));
    put("in_img_dir.pic", b);
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    obj->key = "pxr";
    obj->name = "in_img_dir.pic";
    obj->name_is_path = 0;
    obj->handle_extra = -1;
    obj->obj_mode = 'r';
    ASSERT_EQ(setenv("KX_IMG_DIR", dir_.c_str(), 1), 0);
    int opened = TAV_pxr_r_open(obj);
    unsetenv("KX_IMG_DIR");
    ASSERT_EQ(opened, 1);
    kx_byte **rows;
    EXPECT_EQ(pxr_scan_read(*obj->data, 0, &rows), 0);
    EXPECT_EQ(rows[1][2], px(2, 3)[1]);
    EXPECT_EQ(pxr_close(obj), 1);
}

// Which paths an open tries, and what its failure names: a path given as
// such is tried once, as it stands; a name is tried as the host builds it
// and then under $KX_IMG_DIR; the report names the object's name, also for
// a frame of a pattern, with the reason of the attempt that matters: the
// first, unless nothing was there and the second found what it could not open.
TEST_F(PxrRead, PathsTriedAndTheNameAFailureGives) {
    Builder b(header(3, 1));
    b.dump(pixels(3, 3));
    put("only_under_img_dir.pic", b);
    put("frame.0007.pic", b);
    fs::remove(path("loop_under_img_dir.pic"));
    fs::create_symlink("loop_under_img_dir.pic", path("loop_under_img_dir.pic"));
    ASSERT_FALSE(fs::exists("only_under_img_dir.pic"));  // not beside the test
    ASSERT_FALSE(fs::is_symlink("loop_under_img_dir.pic"));
    const std::string img_dir = dir_.string();
    const struct {
        const char *name;
        kx_byte name_is_path;
        kx_int32 frame;
        const char *img_dir;
        int why;  // 0: it opens
    } cases[] = {
        {"only_under_img_dir.pic", 1, -1, img_dir.c_str(), ENOENT},  // a path: no second place
        {"only_under_img_dir.pic", 0, -1, img_dir.c_str(), 0},
        {"frame.#.pic", 0, 7, img_dir.c_str(), 0},
        {"frame.#.pic", 0, 8, img_dir.c_str(), ENOENT},  // a missing frame is named as the host named it
        {"frame.#.pic", 1, 7, img_dir.c_str(), ENOENT},  // a path is not a pattern
        // nothing in either place: the second is no directory, which says nothing of the file
        {"only_under_img_dir.pic", 0, -1, "/dev/zero", ENOENT},
        // found in the second place, and that cannot be opened
        {"loop_under_img_dir.pic", 0, -1, img_dir.c_str(), ELOOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " path " << int(c.name_is_path) << " frame " << c.frame
                                        << " in " << c.img_dir);
        ASSERT_EQ(setenv("KX_IMG_DIR", c.img_dir, 1), 0);
        ERR_clear_reports();
        auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
        obj->key = "pxr";
        obj->name = c.name;
        obj->name_is_path = c.name_is_path;
        obj->handle_extra = c.frame;
        obj->obj_mode = 'r';
        const int opened = TAV_pxr_r_open(obj);
        EXPECT_EQ(opened, c.why ? 0 : 1);
        if (!c.why) {
            EXPECT_EQ(ERR_report_count(), 0);
            EXPECT_EQ(pxr_close(obj), 1);
            continue;
        }
        EXPECT_EQ(tav__err, TAV_EOPEN);
        EXPECT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_file_open, c.name, strerror(c.why))));
        tav__free_obj(obj);
    }
    unsetenv("KX_IMG_DIR");
}

// A FIFO is no file to read at offsets: the open refuses it at once, as it
// refuses a pipe on standard input, and never waits for a writer (none
// comes to these; a wait would end only at the alarm, failing the test).
// One found under $KX_IMG_DIR is refused the same way.
TEST_F(PxrRead, FifosAreRefusedWithoutWaitingForAWriter) {
    const std::string fifo = path("fifo.pic"), img_dir = path("fifo_dir");
    fs::remove(fifo);
    fs::remove_all(img_dir);
    fs::create_directories(img_dir);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((img_dir + "/found_fifo.pic").c_str(), 0600), 0);
    ASSERT_FALSE(fs::exists("found_fifo.pic"));  // not beside the test
    const struct {
        std::string name;
        kx_byte name_is_path;
    } cases[] = {{fifo, 1}, {fifo, 0}, {"found_fifo.pic", 0}};
    ASSERT_EQ(setenv("KX_IMG_DIR", img_dir.c_str(), 1), 0);
    alarm(60);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " path " << int(c.name_is_path));
        ERR_clear_reports();
        auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
        obj->key = "pxr";
        obj->name = c.name.c_str();
        obj->name_is_path = c.name_is_path;
        obj->handle_extra = -1;
        obj->obj_mode = 'r';
        EXPECT_EQ(TAV_pxr_r_open(obj), 0);
        EXPECT_EQ(tav__err, TAV_EREAD);
        EXPECT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read, c.name.c_str(), strerror(ESPIPE))));
        tav__free_obj(obj);
    }
    alarm(0);
    unsetenv("KX_IMG_DIR");
}

TEST_F(PxrRead, StandardInputIsReadAndNotClosed) {
    Builder b(header(4, 2));
    b.dump(pixels(4, 3, 1)).dump(pixels(4, 3, 9));
    const std::string p = put("stdin.pic", b);
    int saved = dup(0);
    ASSERT_NE(freopen(p.c_str(), "r", stdin), nullptr);
    {
        Open o("/dev/stdin");
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.stored(1), pixels(4, 3, 9));
    }
    // still open after the close
    EXPECT_EQ(fseeko(stdin, 0, SEEK_SET), 0);
    EXPECT_EQ(getc(stdin), 0x80);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

TEST_F(PxrRead, StandardInputMustBeSeekable) {
    // the header is read with pread, which a pipe refuses: the open refuses
    // the pipe before any scanline is asked for
    Builder b(header(4, 2));
    b.dump(pixels(4, 3, 1)).dump(pixels(4, 3, 9));
    const Bytes file = b.finish();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_LT(file.size(), size_t(fcntl(fds[1], F_GETPIPE_SZ)));
    ASSERT_EQ(write(fds[1], file.data(), file.size()), ssize_t(file.size()));
    close(fds[1]);
    const int saved = dup(0);
    // a stream of its own on the pipe, with nothing buffered from earlier tests
    ASSERT_NE(freopen(("/dev/fd/" + std::to_string(fds[0])).c_str(), "r", stdin), nullptr);
    close(fds[0]);
    image_object *obj = KX_open_read("/dev/stdin", "pxr", -1);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(tav__err, TAV_EREAD);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read, "/dev/stdin", strerror(ESPIPE))));
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

TEST_F(PxrRead, HostChannelCountsTheDecoderCannotDeliver) {
    struct {
        int aux;
        bool matte;
        bool too_many;  // else too few
        int pixel_size;
    } cases[] = {
        {1, true, true, 5},
        {2, false, true, 5},
        {-1, false, false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.aux);
        g_init_aux = c.aux;
        Builder b(header(3, 1, c.matte));
        b.dump(pixels(3, c.matte ? 4 : 3));
        const std::string p = put("aux.pic", b);
        ERR_clear_reports();
        EXPECT_EQ(KX_open_read(p.c_str(), "pxr", -1), nullptr);
        EXPECT_EQ(tav__err, TAV_EFORMAT);
        EXPECT_TRUE(last_report_is(c.too_many ? KX_MESSAGE(pxr_too_many_chans, p.c_str(), c.pixel_size)
                                              : KX_MESSAGE(pxr_too_few_chans, p.c_str(), c.pixel_size)));
    }
    // an auxiliary channel that still fits is delivered as the fourth row
    g_init_aux = 1;
    Builder b(header(3, 1));
    b.head(1, 3).raw(pixels(3, 4));  // the file's pixels carry the host's fourth channel
    Open o(put("aux_ok.pic", b));
    ASSERT_NE(o.obj, nullptr);
    EXPECT_EQ(o.scan(0), pixels(3, 4));
}

TEST_F(PxrRead, TwelveBitHostBuffersAreTwiceAsLarge) {
    // an 8-bit file, whether the host's own initial width is 12 or a caller asks for 12
    Builder b(header(5, 2, true));
    b.dump(pixels(5, 4)).dump(pixels(5, 4, 5));
    const std::string p = put("wide.pic", b);
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        if (!asked) g_init_chan_width = 12;
        Open o(p, asked ? 12 : 0);
        g_init_chan_width.reset();
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.obj->info->chan_width, 12);
        // the rows the host is given have room for two bytes a sample; the
        // samples are the file's bytes, one a sample, as an 8-bit file holds them
        kx_byte **rows = nullptr;
        ASSERT_EQ(KX_read_scan(o.obj, o.y_top(), &rows), 0);
        for (int c = 1; c < 4; ++c) EXPECT_EQ(rows[c] - rows[c - 1], 10) << c;
        EXPECT_EQ(o.stored(1), pixels(5, 4, 5));
    }
}

// ------------------------------------------------------------ 12-bit files

using Words = std::vector<uint16_t>;

// A 12-bit pixel of ps samples from a seed, distinct for distinct seeds.
Words wx(int seed, int ps) {
    Words p(static_cast<size_t>(ps));
    for (int c = 0; c < ps; ++c) p[size_t(c)] = uint16_t((seed * 293 + c * 1031 + 7) & 0xFFF);
    return p;
}
Words words(int n, int ps, int seed = 0) {
    return distinct(n, ps, seed, wx);
}
// The words as a 12-bit file stores them, most significant byte first.
Bytes be(const Words &w) {
    Bytes out;
    for (uint16_t v : w) out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    return out;
}
Header header12(int width, int height, bool matte = false) {
    Header h = header(width, height, matte);
    h.pic_storage = 1;
    return h;
}

struct Case12 {
    const char *name;
    bool matte;
    int width;
    int blocking;
    std::function<void(Builder &, Words &expected)> line;
};

TEST_F(PxrRead, TwelveBitFilesReadWhenTheHostAsksForTwelveBits) {
    const std::vector<Case12> cases = {
        {"dump, both bytes of every word as stored", false, 3, 8192,
         [](Builder &b, Words &e) {
             e = {0x0ABC, 0x0123, 0x0FFF, 0xABCD, 0x0001, 0xF000, 0x0000, 0x0800, 0x00FF};
             b.dump(be(e));
         }},
        {"run repeat 0 and 255, then a dump", false, 300, 8192,
         [](Builder &b, Words &e) {
             b.run({{0, be(wx(1, 3))}, {255, be(wx(2, 3))}}).dump(be(words(43, 3, 10)));
             e = cat<Words>({wx(1, 3), repeat(wx(2, 3), 256), words(43, 3, 10)});
         }},
        {"run of several entries, matte", true, 7, 8192,
         [](Builder &b, Words &e) {
             b.run({{2, be(wx(1, 4))}, {3, be(wx(2, 4))}});
             e = cat<Words>({repeat(wx(1, 4), 3), repeat(wx(2, 4), 4)});
         }},
        {"a skip mid-scanline", true, 8, 8192,
         [](Builder &b, Words &e) {
             b.pad_to_block().dump(be(words(3, 4)));
             b.raw({0x37, 0x05, 0xEE, 0xEE}).pad_to_block().dump(be(words(5, 4, 3)));
             e = words(8, 4);
         }},
        {"a head in the last two bytes of a block is dropped", false, 14, 64,
         [](Builder &b, Words &e) {
             // 2 + 10 * 6 bytes leave two before the boundary
             b.pad_to_block().dump(be(words(10, 3))).raw({0xFF, 0x1F}).dump(be(words(4, 3, 10)));
             e = words(14, 3);
         }},
        {"a head's first byte in the last byte of a block is dropped", false, 24, 64,
         [](Builder &b, Words &e) {
             // 26 + 37 bytes leave one before the boundary
             Words runs;
             std::vector<RunEntry> entries;
             for (int i = 0; i < 5; ++i) {
                 entries.push_back({uint8_t(i), be(wx(20 + i, 3))});
                 runs = cat<Words>({runs, repeat(wx(20 + i, 3), i + 1)});
             }
             b.pad_to_block().dump(be(words(4, 3))).run(entries).raw({0xAA}).dump(be(words(5, 3, 40)));
             e = cat<Words>({words(4, 3), runs, words(5, 3, 40)});
         }},
        {"the longest dumps, across blocks", true, 8192, 8192,
         [](Builder &b, Words &e) {
             e = words(8192, 4);
             b.dump(be(Words(e.begin(), e.begin() + 4096 * 4)))
                 .dump(be(Words(e.begin() + 4096 * 4, e.end())));
         }},
    };
    for (const Case12 &c : cases) {
        SCOPED_TRACE(c.name);
        // the same scanline twice, so that the index walks the first one
        Header h = header12(c.width, 2, c.matte);
        h.blocking = c.blocking;
        Builder b(h);
        Words expected, again;
        c.line(b, expected);
        c.line(b, again);
        const std::string p = put("twelve.pic", b);
        Open o(p, 12);
        ASSERT_NE(o.obj, nullptr) << tav__err;
        EXPECT_EQ(o.obj->info->chan_width, 12);
        EXPECT_EQ(o.obj->info->matte_width, 12);
        EXPECT_EQ(o.obj->info->matte_count, c.matte ? 1 : 0);
        EXPECT_EQ(o.stored16(1), expected);
        EXPECT_EQ(o.stored16(0), expected);
        // without the request the file stays refused
        ERR_clear_reports();
        EXPECT_EQ(KX_open_read(p.c_str(), "pxr", -1), nullptr);
        EXPECT_TRUE(last_report_is(KX_MESSAGE(pxr_not_8_bit, p.c_str())));
    }
}

struct Damage12 {
    const char *name;
    std::function<void(Builder &)> lines;  // both scanlines of a 6-pixel RGB picture
    int stored;                            // the scanline asked for first
    Message report;
};

TEST_F(PxrRead, TwelveBitPacketsTheWriterNeverMakesAreRefused) {
    const Words line = words(6, 3);
    auto good = [line](Builder &b) { b.dump(be(line)); };
    const std::vector<Damage12> cases = {
        // a const_last packet's constant is one byte, which no 12-bit sample is
        {"dump_const_last in the last scanline",
         [&](Builder &b) {
             good(b);
             b.head(3, 1).raw({0x12, 1, 2, 3, 4, 5});
         },
         1, KX_MESSAGE(bad_read_scan, 0, kBadPacket)},
        {"run_const_last before the last scanline",
         [&](Builder &b) {
             b.head(4, 1).raw({0x12, 5, 1, 2, 3, 4});
             good(b);
         },
         1, KX_MESSAGE(bad_read_scan, 0, kBadPacket)},
        {"a dump past the width",
         [&](Builder &b) {
             good(b);
             b.dump(be(words(7, 3)));
         },
         1, KX_MESSAGE(bad_decode, 0)},
        {"a run entry past the width",
         [&](Builder &b) {
             good(b);
             b.run({{6, be(wx(1, 3))}});
         },
         1, KX_MESSAGE(bad_decode, 0)},
        {"more run entries than the width, before the last scanline",
         [&](Builder &b) {
             std::vector<RunEntry> seven(7, {0, be(wx(1, 3))});
             b.run(seven);
             good(b);
         },
         0, KX_MESSAGE(bad_read_scan, 1, kBadPacket)},
        {"the file ends inside a dump",
         [&](Builder &b) {
             good(b);
             b.head(1, 6).raw(Bytes(20, 7));
         },
         1, KX_MESSAGE(bad_read_scan, 0, kEof)},
    };
    for (const Damage12 &c : cases) {
        SCOPED_TRACE(c.name);
        Builder b(header12(6, 2));
        c.lines(b);
        Bytes file = b.finish();
        Open o(put("damaged12.pic", file), 12);
        ASSERT_NE(o.obj, nullptr) << tav__err;
        ERR_clear_reports();
        EXPECT_EQ(o.stored16(c.stored), std::nullopt);
        EXPECT_TRUE(last_report_is(c.report));
    }
}

TEST_F(PxrRead, AllocationFailuresInTheOpenAndTheIndex) {
    Builder b(header(8, 3, true));
    b.encode_lines(pxrfix::photo_like(8, 3, 4), 3);
    const std::string p = put("alloc.pic", b);
    const long live = ERR_live_blocks();
    // cell, state, image information, line buffer, row pointers, rows: the
    // plug-in leaves exhausted memory unreported, and the host says it once
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        ERR_clear_reports();
        ERR_fail_alloc_after(n);
        EXPECT_EQ(KX_open_read(p.c_str(), "pxr", -1), nullptr);
        EXPECT_EQ(tav__err, TAV_ENOMEM);
        EXPECT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(last_report_is(KX_MESSAGE(no_memory)));
        EXPECT_EQ(ERR_live_blocks(), live);
    }
    ERR_fail_alloc_after(7);
    {
        Open o(p);
        ASSERT_NE(o.obj, nullptr);  // the seventh allocation is not the open's
        ERR_fail_alloc_after(0);
        // the index's scratch buffer, then its entries
        for (int n = 1; n <= 2; ++n) {
            SCOPED_TRACE(n);
            ERR_clear_reports();
            ERR_fail_alloc_after(n);
            EXPECT_EQ(o.stored(1), std::nullopt);
            EXPECT_EQ(tav__err, TAV_EREAD);
            EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, 1, strerror(ENOMEM))));
        }
        ERR_fail_alloc_after(0);
        Bytes img = pxrfix::photo_like(8, 3, 4);
        EXPECT_EQ(o.stored(1), Bytes(img.begin() + 32, img.begin() + 64));
    }
    EXPECT_EQ(ERR_live_blocks(), live);
}

TEST_F(PxrRead, IndexOfOneScanlineReadsNoPacket) {
    Builder b(header(4, 1));
    b.raw({0x00, 0x50});  // damage the walk would find
    Open o(put("one.pic", b));
    ASSERT_NE(o.obj, nullptr);
    EXPECT_EQ(o.stored(0), std::nullopt);
    ASSERT_NE(o.st()->scan_offsets, nullptr);
    EXPECT_EQ(o.st()->scan_offsets[0], 8192);
    EXPECT_TRUE(last_report_is(KX_MESSAGE(bad_read_scan, 0, kBadPacket)));
}

TEST_F(PxrRead, IndexEntriesAfterPaddingPointAtThePadding) {
    Builder b(header(4, 2));
    b.dump(pixels(4, 3));
    const size_t end0 = b.pos();
    b.pad_to_block().dump(pixels(4, 3, 4));
    Open o(put("pad.pic", b));
    ASSERT_NE(o.obj, nullptr);
    EXPECT_EQ(o.stored(1), pixels(4, 3, 4));
    EXPECT_EQ(o.st()->scan_offsets[1], int64_t(end0));
}

// ------------------------------------------------------------ round trip

TEST_F(PxrRead, RoundTripThroughTheWriter) {
    // widths around the longest packet (4096) and, at each pixel size, the
    // longest dump a block holds (2729 and 2730 pixels of 3 bytes, 2047 of
    // 4, 1364 of 6, 1023 of 8); 12-bit files are read asked for 12 bits
    const int widths[] = {1,    2,    3,    17,   255,  256,  257,  1000, 1023, 1024, 1025,
                          1364, 1365, 1366, 2047, 2048, 2730, 4095, 4096, 4097, 5000, 8193};
    for (int bits : {8, 12}) {
        for (int width : widths) {
            for (int ps : {3, 4}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(width) + " x " +
                             std::to_string(ps));
                const int height = 4;
                Bytes img = pxrfix::photo_like(width, height, ps, uint32_t(width * ps));
                // flat stretches too, so that the writer makes runs
                for (size_t i = 0; i < img.size() / 3; ++i) img[i] = uint8_t(i % size_t(ps) * 60);
                // 12-bit samples: the byte in the high bits, the low ones from the position
                Words img16(img.size());
                for (size_t i = 0; i < img.size(); ++i)
                    img16[i] = uint16_t(img[i] << 4 | (i < img.size() / 3 ? 0 : (i * 7) & 0xF));
                image_info *ii = KX_new_rgb_info(width, height, bits, ps - 3, 1.0f, "pxr");
                ASSERT_NE(ii, nullptr);
                ASSERT_EQ(ii->orientation, 2);
                const std::string p = path("round.pic");
                image_object *w = KX_open_write(p.c_str(), "pxr", -1, ii);
                ERR_free(ii);
                ASSERT_NE(w, nullptr) << tav__err;
                std::vector<Bytes> planes(static_cast<size_t>(ps), Bytes(size_t(width) * 2));
                // the writer takes the highest-numbered scanline first (orientation 2)
                for (int y = height - 1; y >= 0; --y) {
                    void *rows[4];
                    for (int c = 0; c < ps; ++c) {
                        auto *plane = planes[size_t(c)].data();
                        for (int x = 0; x < width; ++x) {
                            const size_t at = size_t((y * width + x) * ps + c);
                            if (bits == 12)
                                reinterpret_cast<uint16_t *>(plane)[x] = img16[at];
                            else
                                plane[x] = img[at];
                        }
                        rows[c] = plane;
                    }
                    ASSERT_EQ(KX_write_scan(w, y, rows), 0) << y;
                }
                ASSERT_EQ(KX_close(w), 1);
                Open o(p, bits);
                ASSERT_NE(o.obj, nullptr);
                EXPECT_EQ(o.obj->info->matte_count, ps - 3);
                const size_t line = size_t(width) * size_t(ps);
                for (int k : {3, 0, 2, 1}) {
                    // stored scanline k is host scanline y_top - k, which came from row y_top - k
                    const size_t row = size_t(height - 1 - k);
                    const long from = long(row * line), to = long((row + 1) * line);
                    if (bits == 12)
                        EXPECT_EQ(o.stored16(k), Words(img16.begin() + from, img16.begin() + to)) << k;
                    else
                        EXPECT_EQ(o.stored(k), Bytes(img.begin() + from, img.begin() + to)) << k;
                }
            }
        }
    }
}

}  // namespace
