// The host library's operations as a plug-in sees them: the allocator and
// its failure switch, catalogued reports, the resolution table, format
// records, path building, and the initialisation and release of objects.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "kx_checked.h"
#include "kx_dst.h"
#include "kx_host.h"
#include "kx_str.h"
#include "kx_test_hooks.h"
#include "messages.h"
#include "reports.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// What the reports of f wrote to stderr.
template <class F>
std::string stderr_of(F f) {
    fs::path file = kxtest::scratch_dir("host_test") / ("stderr." + std::to_string(getpid()));
    fflush(stderr);
    FILE *out = fopen(file.c_str(), "w");
    if (!out) return "(cannot capture stderr in " + file.string() + ")";
    int saved = dup(2);
    dup2(fileno(out), 2);
    f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(out);
    std::string text = kxtest::read_file(file);
    fs::remove(file);
    return text;
}

class Host : public ::testing::Test {
   protected:
    void SetUp() override {
        ERR_set_quiet(1);
        ERR_clear_reports();
        ERR_fail_alloc_after(0);
        tav__msg_cat = (nl_catd)-1;  // default texts, whatever is installed
    }
    void TearDown() override {
        ERR_fail_alloc_after(0);
        ERR_set_quiet(0);
        ERR_set_program(nullptr);
    }
};

// ---- allocator

TEST_F(Host, AllocationFailureSwitchFailsExactlyTheNthAllocation) {
    const long live = ERR_live_blocks();
    const long count = ERR_alloc_count();
    ERR_fail_alloc_after(3);
    void *a = ERR_malloc(16);
    void *b = ERR_malloc(16);
    errno = 0;
    void *c = ERR_malloc(16);
    int err = errno;
    void *d = ERR_malloc(16);  // one failure, then off again
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(ERR_alloc_count(), count + 3);
    EXPECT_EQ(ERR_live_blocks(), live + 3);
    for (void *p : {a, b, d}) ERR_free(p);
    EXPECT_EQ(ERR_live_blocks(), live);

    ERR_fail_alloc_after(2);
    ERR_fail_alloc_after(0);  // 0 turns it off
    for (int i = 0; i < 4; ++i) {
        void *p = ERR_malloc(1);
        EXPECT_NE(p, nullptr) << i;
        ERR_free(p);
    }
    void *zero = ERR_malloc(0);  // a block even of no size, released as any other
    EXPECT_NE(zero, nullptr);
    ERR_free(zero);
    EXPECT_EQ(ERR_live_blocks(), live);
    EXPECT_EQ(ERR_report_count(), 0);  // the allocator itself reports nothing
}

// ---- reports

TEST_F(Host, ReportCatFormatsTheDefaultTextAndRecordsIt) {
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_file_open, KX_ERROR, err_tav_STR_bad_file_open,
                   "a.pic", "No such file or directory");
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_scan, KX_WARNING, err_tav_STR_bad_scan, -4);
    ASSERT_EQ(ERR_report_count(), 2);
    EXPECT_TRUE(kxtest::is_report(ERR_last_report(1),
                                  KX_MESSAGE(bad_file_open, "a.pic", "No such file or directory")));
    EXPECT_TRUE(kxtest::is_report(ERR_last_report(0), KX_MESSAGE(bad_scan, -4), KX_WARNING));
    EXPECT_EQ(ERR_last_report(2), nullptr);
    EXPECT_EQ(ERR_last_report(-1), nullptr);
    ERR_clear_reports();
    EXPECT_EQ(ERR_report_count(), 0);
    EXPECT_EQ(ERR_last_report(0), nullptr);
}

TEST_F(Host, ReportLinesOnStderr) {
    ERR_set_quiet(0);
    ERR_set_program("hosttest");
    std::string text = stderr_of([] {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_read, KX_ERROR, err_tav_STR_bad_read,
                       "in.pic", "Input/output error");
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_nosupp_aux_chan, KX_WARNING,
                       err_tav_STR_nosupp_aux_chan, "pxr");
        ERR_report(err__malloc);
    });
    EXPECT_EQ(text, "hosttest: error: " + KX_MESSAGE(bad_read, "in.pic", "Input/output error").text + "\n" +
                        "hosttest: warning: " + KX_MESSAGE(nosupp_aux_chan, "pxr").text + "\n" +
                        "hosttest: error: " + KX_MESSAGE(no_memory).text + "\n");
}

TEST_F(Host, ReportHandlerReceivesReportsInsteadOfStderr) {
    // an embedding program (the OpenImageIO plug-in) turns reports into its own errors
    struct Got {
        int set, number, severity;
        std::string text;
    };
    std::vector<Got> got;
    auto fn = [](void *ctx, int set, int number, int severity, const char *text) {
        static_cast<std::vector<Got> *>(ctx)->push_back({set, number, severity, text});
    };
    ERR_set_quiet(0);
    ERR_set_program("hosttest");
    std::string text = stderr_of([&] {
        KX_set_report_handler(fn, &got);
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_read, KX_ERROR, err_tav_STR_bad_read,
                       "in.pic", "gone");
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_nosupp_aux_chan, KX_WARNING,
                       err_tav_STR_nosupp_aux_chan, "pxr");
        ERR_report(err__malloc);
        KX_set_report_handler(nullptr, nullptr);
        ERR_report(err__malloc);  // back on stderr
    });
    EXPECT_EQ(text, "hosttest: error: " + KX_MESSAGE(no_memory).text + "\n");
    const kxtest::Message want[] = {KX_MESSAGE(bad_read, "in.pic", "gone"),
                                    KX_MESSAGE(nosupp_aux_chan, "pxr"), KX_MESSAGE(no_memory)};
    const int severities[] = {KX_ERROR, KX_WARNING, KX_ERROR};
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].set, want[i].set);
        EXPECT_EQ(got[i].number, want[i].number);
        EXPECT_EQ(got[i].severity, severities[i]);
        EXPECT_EQ(got[i].text, want[i].text);
    }
}

TEST_F(Host, ReportsKeepTheErrorNumber) {
    // a caller may report and then hand strerror(errno) on
    errno = EPIPE;
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_write, KX_ERROR, err_tav_STR_bad_write,
                   "o.pic", "Broken pipe");
    EXPECT_EQ(errno, EPIPE);
    errno = ENOSPC;
    ERR_report(err__malloc);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(Host, ReportMallocAndTheLast64Reports) {
    ERR_report(err__malloc);
    EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(no_memory)));

    ERR_clear_reports();
    for (int i = 0; i < 70; ++i)
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_decode, KX_ERROR, err_tav_STR_bad_decode,
                       i);
    EXPECT_EQ(ERR_report_count(), 70);
    EXPECT_TRUE(kxtest::is_report(ERR_last_report(0), KX_MESSAGE(bad_decode, 69)));
    EXPECT_TRUE(kxtest::is_report(ERR_last_report(63), KX_MESSAGE(bad_decode, 6)));
    EXPECT_EQ(ERR_last_report(64), nullptr);

    // a message longer than a report holds is cut, never overrun
    std::string long_name(3000, 'n');
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_read, KX_ERROR, err_tav_STR_bad_read,
                   long_name.c_str(), "x");
    EXPECT_EQ(strlen(ERR_last_report(0)->text), sizeof(kx_report::text) - 1);
}

// ---- resolution table

TEST_F(Host, ResolutionTableWalk) {
    FMT_set_table(nullptr, 0);
    FMT_init(tav__msg_cat);
    int n = 0, pxr = 0, pixar = 0;
    while (const resolution_entry *e = FMT_info()) {
        ++n;
        ASSERT_NE(e->name, nullptr);
        EXPECT_GT(e->width, 0) << e->name;
        EXPECT_GT(e->height, 0) << e->name;
        EXPECT_GT(e->aspect, 0.5f) << e->name;
        pxr += strncmp(e->name, "pxr", 3) == 0;
        pixar += strncmp(e->name, "pixar", 5) == 0;
    }
    EXPECT_GE(n, 6);
    EXPECT_GE(pxr, 1);
    EXPECT_GE(pixar, 1);
    EXPECT_EQ(FMT_info(), nullptr);  // stays at the end

    FMT_init(tav__msg_cat);  // restarts
    const resolution_entry *again = FMT_info();
    ASSERT_NE(again, nullptr);

    const resolution_entry mine[] = {{"pxr_test", 64, 48, 1.5f}, {"other", 10, 10, 1.0f}};
    FMT_set_table(mine, 2);
    FMT_init(tav__msg_cat);
    EXPECT_EQ(FMT_info(), &mine[0]);
    EXPECT_EQ(FMT_info(), &mine[1]);
    EXPECT_EQ(FMT_info(), nullptr);
    FMT_set_table(nullptr, 0);
    FMT_init(tav__msg_cat);
    EXPECT_EQ(FMT_info(), again);
}

TEST_F(Host, ResolutionFoundByKeyThenPixarThenAny) {
    // one size under several names, in an order that puts the wanted one last
    const resolution_entry mine[] = {{"vga", 640, 480, 1.25f},     {"pixar_vga", 640, 480, 1.5f},
                                     {"pxr_vga", 640, 480, 1.75f}, {"other", 10, 10, 1.0f},
                                     {nullptr, 20, 20, 1.0f},      {"pixar_x", 20, 21, 1.0f}};
    FMT_set_table(mine, 6);
    FMT_init(tav__msg_cat);
    const resolution_entry *first = FMT_info();
    const struct {
        const char *key;
        int width, height;
        const resolution_entry *want;
    } cases[] = {
        {"pxr", 640, 480, &mine[2]},                              // the key's own name
        {"png", 640, 480, &mine[1]},                              // no "png" entry: the Pixar one
        {nullptr, 640, 480, &mine[0]},                            // no key: the first name of any kind
        {"pxr", 10, 10, &mine[3]},     {"pxr", 20, 20, nullptr},  // a nameless entry is none
        {"pxr", 21, 20, nullptr},                                 // width and height are not interchangeable
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMT_find(c.key, c.width, c.height), c.want) << (c.key ? c.key : "null") << " " << c.width;
    EXPECT_EQ(FMT_info(), &mine[1]);  // the walk went on where it was
    EXPECT_EQ(first, &mine[0]);
    FMT_set_table(nullptr, 0);
    EXPECT_STREQ(FMT_find("pxr", 640, 480)->name, "pixar_vga");
}

// ---- format records

TEST_F(Host, FormatRecords) {
    KX_unload_plugins();
    const tav_format *pxr = TAV_find("pxr");
    ASSERT_NE(pxr, nullptr);
    EXPECT_EQ(pxr->orientation, 2);
    EXPECT_STREQ(pxr->key, "pxr");
    for (const char *key : {"no-such-key", "", static_cast<const char *>(nullptr)}) {
        const tav_format *f = TAV_find(key);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->orientation, 1);
    }
}

// The one mapping between host scanline numbers and stored order that the
// plug-in and kximg share: inverse of each other, and a y far outside the
// window lands outside 0..height-1 instead of wrapping into it.
TEST(ScanlineOrder, StoredIndexAndHostScanlineAreInverse) {
    struct Case {
        int orientation, y_bottom, y_top;
    };
    for (const Case &c : {Case{2, 0, 479}, Case{1, 0, 479}, Case{2, -5, 7}, Case{1, 10, 10}}) {
        for (int k = 0; k <= c.y_top - c.y_bottom; ++k) {
            const kx_int32 y = TAV_host_scanline(c.orientation, c.y_bottom, c.y_top, k);
            EXPECT_GE(y, c.y_bottom);
            EXPECT_LE(y, c.y_top);
            EXPECT_EQ(TAV_stored_index(c.orientation, c.y_bottom, c.y_top, y), k);
        }
    }
    EXPECT_EQ(TAV_host_scanline(TAV_ORIENTATION_TOP_FIRST, 0, 479, 0), 479);
    EXPECT_EQ(TAV_host_scanline(1, 0, 479, 0), 0);
    EXPECT_EQ(TAV_stored_index(TAV_ORIENTATION_TOP_FIRST, 0, 0, INT32_MIN), int64_t(0) - INT32_MIN);
    EXPECT_EQ(TAV_stored_index(1, 1, 1, INT32_MIN), int64_t(INT32_MIN) - 1);
}

TEST(CheckedProduct, RefusesExactlyTheProductsPast64Bits) {
    struct Case {
        std::initializer_list<uint64_t> factors;
        bool fits;
        uint64_t product;
    };
    const Case cases[] = {
        {{}, true, 1},
        {{32767, 4, 2}, true, 262136},
        {{0, UINT64_MAX, UINT64_MAX}, true, 0},
        {{uint64_t(1) << 32, uint64_t(1) << 31}, true, uint64_t(1) << 63},
        {{uint64_t(1) << 32, uint64_t(1) << 32}, false, 0},
        {{UINT64_MAX, 1}, true, UINT64_MAX},
        {{UINT64_MAX / 3 + 1, 3}, false, 0},
    };
    for (const Case &c : cases) {
        uint64_t out = 12345;
        EXPECT_EQ(kx::checked_product(c.factors, out), c.fits);
        EXPECT_EQ(out, c.fits ? c.product : 12345u);
    }
}

// ---- paths

TEST_F(Host, BuildHandleWithoutFrames) {
    struct Case {
        const char *dir;
        const char *name;
        kx_int32 extra;
        const char *want;
    };
    const Case cases[] = {
        {nullptr, "a.pic", -1, "a.pic"},
        {"dir", "a.pic", -1, "dir/a.pic"},
        {"dir/", "a.pic", -1, "dir/a.pic"},
        {"", "a.pic", -1, "a.pic"},
        {"/img", "sub/a.pic", -1, "/img/sub/a.pic"},
        {"dir", "/abs/a.pic", -1, "/abs/a.pic"},    // an absolute name stands
        {nullptr, "shot.#.pic", -1, "shot.#.pic"},  // -1: no frame, the '#' stays
        {nullptr, "shot.#.pic", -7, "shot.#.pic"},
        {nullptr, "plain.pic", 7, "plain.pic"},  // a frame but nowhere to put it
    };
    for (const Case &c : cases)
        EXPECT_STREQ(tav__build_handle(c.dir, c.name, c.extra), c.want)
            << (c.dir ? c.dir : "(null)") << " + " << c.name << " @ " << c.extra;
}

TEST_F(Host, BuildHandleFrameNumbers) {
    // the Pixar plug-in's format string for ".pic" names, as an open uses it
    KX_unload_plugins();
    ASSERT_EQ(KX_load_plugins(KX_BUILD_DIR "/plug-ins"), 1);
    ASSERT_STREQ(KX_find_plugin("pxr")->format_string, "%s.%04.4d%s");
    struct Case {
        const char *dir;
        const char *name;
        kx_int32 frame;
        const char *want;
    };
    const Case cases[] = {
        {nullptr, "shot.#.pic", 7, "shot.0007.pic"},
        {nullptr, "shot.#.pic", 0, "shot.0000.pic"},
        {nullptr, "shot.#.pic", 12345, "shot.12345.pic"},
        {nullptr, "shot.#.pic", 2147483647, "shot.2147483647.pic"},
        {"frames", "shot.#.pic", 240, "frames/shot.0240.pic"},
        {nullptr, "a.b/shot.#.pic", 3, "a.b/shot.0003.pic"},
        {nullptr, "shot#.pic", 7, "shot0007.pic"},  // not Name.#.Ext: the number alone
        {nullptr, "#", 42, "0042"},
        {nullptr, "a#b.#.pic", 1, "a#b.0001.pic"},    // the last '#' is the frame's
        {nullptr, "shot.#.png", 9, "shot.0009.png"},  // no plug-in: the same pattern
    };
    for (const Case &c : cases)
        EXPECT_STREQ(tav__build_handle(c.dir, c.name, c.frame), c.want) << c.name << " @ " << c.frame;
    KX_unload_plugins();
}

TEST_F(Host, BuildHandleUsesThePluginsFormatOnlyWhenItIsSafe) {
    KX_unload_plugins();
    ASSERT_GE(KX_load_plugins(KX_FAKE_DIR), 2);
    // the good fake's "%s-%05d%s"
    EXPECT_STREQ(tav__build_handle(nullptr, "take.#.fak", 7), "take-00007.fak");
    // the odd one's "%n%s.%d%s" would write through an argument never passed
    EXPECT_STREQ(tav__build_handle(nullptr, "take.#.odd", 7), "take.0007.odd");
    KX_unload_plugins();
}

TEST_F(Host, BuiltPathsOutliveTheNextCall) {
    // an open builds a second path under $KX_IMG_DIR while it holds the first
    const char *first = tav__build_handle(nullptr, "first.pic", -1);
    const char *second = tav__build_handle("/images", first, -1);
    EXPECT_STREQ(second, "/images/first.pic");
    EXPECT_STREQ(first, "first.pic");
    // a result may be given back as the name
    const char *again = tav__build_handle("d", tav__build_handle("e", "f.pic", -1), -1);
    EXPECT_STREQ(again, "d/e/f.pic");
}

// ---- objects

TEST_F(Host, InitIfdGivesEveryMemberItsInitialValue) {
    image_object obj{};
    image_info info;
    memset(&info, 0xA5, sizeof info);  // whatever the record held before
    obj.info = &info;
    tav__init_ifd(&obj);
    EXPECT_EQ(info.gamma, 1.0f);
    EXPECT_EQ(info.aspect_name, nullptr);
    EXPECT_EQ(info.format_type, nullptr);
    EXPECT_EQ(info.chan_width, 8);
    EXPECT_EQ(info.chan_type, 1);
    EXPECT_EQ(info.aux_count, 0);
    EXPECT_EQ(info.matte_count, 0);
    EXPECT_EQ(info.orientation, 1);
    // an active window that a reader forgets to set shows as not equal to the image's
    EXPECT_NE(memcmp(&info.active_window, &info.image_window, sizeof info.image_window), 0);
    unsigned char zeroes[sizeof info.ifd_serial] = {};
    EXPECT_EQ(memcmp(&info.ifd_serial, zeroes, sizeof zeroes), 0);  // host members too
    EXPECT_EQ(info.matte_width, 8);
    // a reader asked for another width (KX_open_read_bits) starts from it
    obj.obj_read_bits = 12;
    tav__init_ifd(&obj);
    EXPECT_EQ(info.chan_width, 12);
    EXPECT_EQ(info.matte_width, 12);
    EXPECT_EQ(info.chan_type, 1);
    tav__init_ifd(nullptr);  // ignored
    obj.info = nullptr;
    tav__init_ifd(&obj);
}

// An object as a reader open leaves it, from the host's allocators.
image_object *reader_object(char mode) {
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    obj->obj_mode = kx_byte(mode);
    obj->name = "object.pic";
    obj->data = static_cast<pxr_state **>(ERR_malloc(sizeof(pxr_state *)));
    *obj->data = static_cast<pxr_state *>(ERR_malloc(128));
    obj->info = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
    tav__init_ifd(obj);
    return obj;
}

TEST_F(Host, FreeObjReleasesEverythingAReaderAttached) {
    const long live = ERR_live_blocks();
    const int pooled0 = KX_host_pool_free(0), pooled1 = KX_host_pool_free(1);
    image_object *obj = reader_object('r');
    EXPECT_EQ(ERR_live_blocks(), live + 3);
    obj->info->aspect_name = DST_ds_copy("unknown");  // class 1
    obj->info->format_type = DST_ds_copy("rgb");      // class 0
    char **labels[] = {&obj->description, &obj->program, &obj->machine, &obj->user,
                       &obj->date,        &obj->time,    &obj->filter,  &obj->compression};
    for (char **l : labels) *l = DST_ds_copy("lbl");  // class 0
    tav__free_obj(obj);
    EXPECT_EQ(ERR_live_blocks(), live);            // cell, state, image_info
    EXPECT_EQ(KX_host_pool_free(0), pooled0 + 9);  // 8 labels and the format type
    EXPECT_EQ(KX_host_pool_free(1), pooled1 + 1);  // the aspect name
}

TEST_F(Host, FreeObjOfPartialAndWrittenObjects) {
    const long live = ERR_live_blocks();
    const int pooled0 = KX_host_pool_free(0);

    // a failed open: a cell without a state, no image_info, no labels
    auto *bare = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    bare->data = static_cast<pxr_state **>(ERR_malloc(sizeof(pxr_state *)));
    *bare->data = nullptr;
    tav__free_obj(bare);
    EXPECT_EQ(ERR_live_blocks(), live);

    // nothing attached at all
    tav__free_obj(static_cast<image_object *>(calloc(1, sizeof(image_object))));
    tav__free_obj(nullptr);

    // written: the image_info's texts are the program's, never released here
    static char rgb[] = "rgb";
    image_object *w = reader_object('w');
    w->info->format_type = rgb;
    tav__free_obj(w);
    EXPECT_EQ(ERR_live_blocks(), live);
    EXPECT_EQ(KX_host_pool_free(0), pooled0);
    EXPECT_STREQ(rgb, "rgb");
}

TEST_F(Host, NewInfoForWriting) {
    const long live = ERR_live_blocks();
    image_info *ii = KX_new_info();
    ASSERT_NE(ii, nullptr);
    EXPECT_STREQ(ii->format_type, "rgb");
    EXPECT_EQ(ii->chan_count, 3);
    EXPECT_EQ(ii->chan_width, 8);
    ERR_free(ii);
    EXPECT_EQ(ERR_live_blocks(), live);

    ERR_fail_alloc_after(1);
    EXPECT_EQ(KX_new_info(), nullptr);
    EXPECT_EQ(tav__err, TAV_ENOMEM);
    ASSERT_EQ(ERR_report_count(), 1);
    EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_no_memory);
}

// Every field a writer reads, for both kinds of picture and both orders of
// storage; the rest keeps the host's initial values.
TEST_F(Host, NewRgbInfoDescribesAPictureForWriting) {
    const long live = ERR_live_blocks();
    struct Case {
        kx_int32 width, height, bits, mattes;
        float gamma;
        const char *key;
    } cases[] = {{7, 3, 8, 0, 0.0f, "pxr"}, {1, 4096, 12, 1, 2.2f, "pxr"}, {5, 2, 8, 1, 1.0f, "ppm"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.bits) + " bits, " +
                     std::to_string(c.mattes) + " mattes");
        image_info *ii = KX_new_rgb_info(c.width, c.height, c.bits, c.mattes, c.gamma, c.key);
        ASSERT_NE(ii, nullptr);
        EXPECT_EQ(ii->image_width, c.width);
        EXPECT_EQ(ii->image_height, c.height);
        for (const tav_window &w : {ii->image_window, ii->active_window}) {
            EXPECT_EQ(w.x_min, 0);
            EXPECT_EQ(w.x_max, c.width - 1);
            EXPECT_EQ(w.y_min, 0);
            EXPECT_EQ(w.y_max, c.height - 1);
        }
        EXPECT_EQ(ii->gamma, c.gamma);
        EXPECT_EQ(ii->chan_count, 3);
        EXPECT_EQ(ii->chan_type, 1);
        EXPECT_EQ(ii->chan_width, c.bits);
        EXPECT_EQ(ii->matte_count, c.mattes);
        EXPECT_EQ(ii->matte_type, 1);
        EXPECT_EQ(ii->matte_width, c.bits);
        EXPECT_EQ(ii->aux_count, 0);
        EXPECT_EQ(ii->orientation, TAV_find(c.key)->orientation);
        EXPECT_STREQ(ii->format_type, "rgb");
        EXPECT_EQ(ii->aspect, 1.0f);
        ERR_free(ii);
    }
    // the two orders of storage are both among the cases
    EXPECT_NE(TAV_find("pxr")->orientation, TAV_find("ppm")->orientation);
    EXPECT_EQ(ERR_live_blocks(), live);

    ERR_fail_alloc_after(1);
    EXPECT_EQ(KX_new_rgb_info(2, 2, 8, 0, 0.0f, "pxr"), nullptr);
    EXPECT_EQ(tav__err, TAV_ENOMEM);
    ASSERT_EQ(ERR_report_count(), 1);
    EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_no_memory);
}

// ---- one copy of the base utilities in the process

// The plug-in takes the string table and the pooled texts from the host: the
// extension it interns is the host's entry, and the labels a read attaches
// come from the host's free lists and go back to them.
TEST_F(Host, PluginSharesTheHostsStringTableAndFreeLists) {
    KX_unload_plugins();
    ASSERT_GE(KX_load_plugins(KX_BUILD_DIR "/plug-ins"), 1);
    const kx_plugin *pl = KX_find_plugin("pxr");
    ASSERT_NE(pl, nullptr);
    char *mine = STR_define(".pic");
    EXPECT_EQ(mine, pl->extension);
    STR_undefine(mine);

    const std::string path =
        (kxtest::scratch_dir("host_test") / ("base." + std::to_string(getpid()) + ".pic"));
    image_info *ii = KX_new_info();
    ASSERT_NE(ii, nullptr);
    ii->image_width = 2, ii->image_height = 2;
    ii->image_window = {0, 1, 0, 1};
    ii->active_window = ii->image_window;
    image_object *out = KX_open_write(path.c_str(), "pxr", -1, ii);
    ERR_free(ii);
    ASSERT_NE(out, nullptr) << (ERR_report_count() ? ERR_last_report(0)->text : "");
    kx_byte px[2] = {1, 2};
    void *rows[3] = {px, px, px};
    for (int y = 0; y < 2; ++y) ASSERT_EQ(KX_write_scan(out, y, rows), 0);
    ASSERT_EQ(KX_close(out), 1);

    // warm the free lists, so that a read takes its labels from them
    image_object *in = KX_open_read(path.c_str(), "pxr", -1);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(KX_close(in), 1);
    const int pooled0 = KX_host_pool_free(0);
    ASSERT_GT(pooled0, 0);
    in = KX_open_read(path.c_str(), "pxr", -1);
    ASSERT_NE(in, nullptr);
    EXPECT_LT(KX_host_pool_free(0), pooled0);  // the reader's labels came from the host's lists
    ASSERT_EQ(KX_close(in), 1);
    EXPECT_EQ(KX_host_pool_free(0), pooled0);  // and went back to them
    fs::remove(path);
}

// ---- reading through the host: the first request

// A Pixar picture written through the host: width x height pixels of noise
// (few runs, so that its scanlines fill several blocks), row k of the
// stored order from seed k. Empty when it could not be written.
std::string noise_picture(const std::string &name, int width, int height) {
    KX_unload_plugins();
    if (KX_load_plugins(KX_BUILD_DIR "/plug-ins") < 1) return "";
    const std::string path =
        kxtest::scratch_dir("host_test") / (name + "." + std::to_string(getpid()) + ".pic");
    image_info *ii = KX_new_rgb_info(width, height, 8, 0, 0.0f, "pxr");
    if (!ii) return "";
    const kx_int32 orientation = ii->orientation;
    image_object *out = KX_open_write(path.c_str(), "pxr", -1, ii);
    ERR_free(ii);
    if (!out) return "";
    std::vector<kx_byte> plane(size_t(width) * 3);
    void *rows[3] = {plane.data(), plane.data() + width, plane.data() + 2 * width};
    for (int k = 0; k < height; ++k) {
        uint32_t x = uint32_t(k) * 2654435761u + 1;
        for (kx_byte &b : plane) b = kx_byte((x = x * 1103515245u + 12345u) >> 24);
        if (KX_write_scan(out, TAV_host_scanline(orientation, 0, height - 1, k), rows) != 0) {
            KX_close(out);
            return "";
        }
    }
    return KX_close(out) == 1 ? path : "";
}

// What "Cannot read scanline y" begins with, in the catalog's words.
std::string lost_scanline(kx_int32 y) {
    char text[256];
    snprintf(text, sizeof text, err_tav_STR_bad_read_scan, int(y), "");
    return text;
}

// The plug-in's first request builds its index and fails when damage stops
// that, even for a scanline that is intact; KX_read_scan asks that first
// request again, so a caller sees only the failures of scanlines really
// lost, each reported once and naming its own scanline.
TEST_F(Host, ReadScanReportsOnlyTheScanlinesReallyLost) {
    const int width = 400, height = 40;
    const std::string whole = noise_picture("reask", width, height);
    ASSERT_NE(whole, "");
    const std::string bytes = kxtest::read_file(whole);
    struct Case {
        const char *what;
        size_t keep;        // bytes of the file kept
        bool first_intact;  // the first stored scanline survives the cut
    };
    const Case cases[] = {
        {"cut after a few blocks", 8192 + 5 * 8192 + 100, true},
        {"cut inside the first scanline", 8192 + 200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.keep, bytes.size());
        const std::string cut = whole + ".cut";
        kxtest::write_file(cut, bytes.substr(0, c.keep));

        // the plug-in's own answer to the first request
        image_object *in = KX_open_read(cut.c_str(), "pxr", -1);
        ASSERT_NE(in, nullptr);
        const kx_int32 orientation = in->info->orientation;
        const kx_int32 y0 = TAV_host_scanline(orientation, 0, height - 1, 0);
        kx_byte **rows = nullptr;
        ERR_clear_reports();
        EXPECT_NE(in->scan_func(*in->data, y0, &rows), TAV_OK);
        EXPECT_EQ(ERR_report_count(), 1);
        EXPECT_EQ(KX_close(in), 1);

        // the host's: out of range first, which the plug-in answers before any index
        in = KX_open_read(cut.c_str(), "pxr", -1);
        ASSERT_NE(in, nullptr);
        ERR_clear_reports();
        EXPECT_EQ(KX_read_scan(in, height, &rows), TAV_ESCAN);
        ASSERT_EQ(ERR_report_count(), 1);
        EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_bad_scan);
        int first_lost = -1;
        for (int k = 0; k < height; ++k) {
            SCOPED_TRACE(k);
            const kx_int32 y = TAV_host_scanline(orientation, 0, height - 1, k);
            ERR_clear_reports();
            rows = nullptr;
            const kx_int32 rc = KX_read_scan(in, y, &rows);
            if (rc == TAV_OK) {
                EXPECT_EQ(first_lost, -1) << "a scanline after a lost one";
                EXPECT_EQ(ERR_report_count(), 0);
                ASSERT_NE(rows, nullptr);
                continue;
            }
            EXPECT_EQ(rc, TAV_EREAD);
            EXPECT_EQ(tav__err, TAV_EREAD);
            ASSERT_EQ(ERR_report_count(), 1);
            EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_bad_read_scan);
            EXPECT_EQ(std::string(ERR_last_report(0)->text).rfind(lost_scanline(y), 0), 0u)
                << ERR_last_report(0)->text;
            if (first_lost < 0) first_lost = k;
        }
        if (c.first_intact)
            EXPECT_GT(first_lost, 1);
        else
            EXPECT_EQ(first_lost, 0);
        EXPECT_EQ(KX_close(in), 1);
        fs::remove(cut);
    }
    fs::remove(whole);
}

// ---- several plug-ins for one extension

// Plug-ins that claim ".pic" beside the Pixar plug-in (tests/extra.cmake):
// one that refuses every file without a word, one that reads files starting
// with "MAG!" and refuses the rest with a report, one that reads anything.
const std::string kSilentPic = KX_FAKE_PIC_DIR "/silent", kMagicPic = KX_FAKE_PIC_DIR "/magic",
                  kAnyPic = KX_FAKE_PIC_DIR "/any", kPixarDir = KX_BUILD_DIR "/plug-ins";

// A read by name tries the plug-ins that claim the extension until one
// opens the file: first the one the file's first bytes show (only Pixar
// pictures are known by their content), then the others in load order.
// Their refusals are held back; when all refuse, the Pixar plug-in speaks
// for a Pixar picture, the first to say so for a file that cannot be
// opened, and one message names the claimants for any other file.
TEST_F(Host, SeveralPluginsForOneExtensionReadByContentThenInOrder) {
    const std::string pixar = noise_picture("claimed", 8, 4);
    ASSERT_NE(pixar, "");
    const fs::path dir = kxtest::process_scratch_dir("host_test_claimants");
    const std::string bytes = kxtest::read_file(pixar);
    kxtest::write_file(dir / "pixar.pic", bytes);
    kxtest::write_file(dir / "shot.0007.pic", bytes);
    kxtest::write_file(dir / "cut.pic", bytes.substr(0, 300));  // the magic, then the header cut short
    kxtest::write_file(dir / "mag.pic", "MAG! and more");
    kxtest::write_file(dir / "junk.pic", "neither format");
    fs::remove(pixar);
    auto at = [&](const char *name) { return (dir / name).string(); };
    const std::string cut = at("cut.pic"), junk = at("junk.pic"), none = at("none.pic");
    using Reports = std::vector<kxtest::Message>;
    const Reports pixar_says = {KX_MESSAGE(bad_read, cut.c_str(), TAV_LITERAL_STR_PXR_READ_EOF)},
                  missing = {KX_MESSAGE(bad_file_open, none.c_str(), strerror(ENOENT))};
    auto reads_none = [&](const char *keys) {
        return Reports{KX_MESSAGE(no_claimant_reads, junk.c_str(), keys)};
    };
    const std::vector<std::string> magic_first = {kMagicPic, kPixarDir},
                                   silent_first = {kSilentPic, kPixarDir}, any_first = {kAnyPic, kPixarDir},
                                   pixar_first = {kPixarDir, kMagicPic};

    struct Case {
        const char *what;
        std::vector<std::string> dirs;  // loaded in this order
        std::string name;
        const char *key;           // the plug-in that reads it, null: none
        kx_int32 status = TAV_OK;  // when none
        Reports reports = {};
        kx_int32 frame = -1;
        const char *img_dir = nullptr;  // $KX_IMG_DIR, null: unset
    };
    const Case cases[] = {
        {"a Pixar picture, the other claimant first", magic_first, at("pixar.pic"), "pxr"},
        {"the other's file, it first", magic_first, at("mag.pic"), "mag"},
        {"the other's file, Pixar first: its refusal unheard", pixar_first, at("mag.pic"), "mag"},
        {"a Pixar picture goes to Pixar before a reader of anything", any_first, at("pixar.pic"), "pxr"},
        {"and one found under KX_IMG_DIR", any_first, "pixar.pic", "pxr", TAV_OK, {}, -1, dir.c_str()},
        {"what is no Pixar picture goes in load order", any_first, junk, "any"},
        {"a frame named as Pixar names it", magic_first, at("shot.#.pic"), "pxr", TAV_OK, {}, 7},
        {"a silent claimant first", silent_first, at("pixar.pic"), "pxr"},
        {"a damaged Pixar picture: Pixar's reason", magic_first, cut, nullptr, TAV_EREAD, pixar_says},
        {"the same beside a silent claimant", silent_first, cut, nullptr, TAV_EREAD, pixar_says},
        {"a missing file: the first claimant that says so", silent_first, none, nullptr, TAV_EOPEN, missing},
        {"a file nobody reads", magic_first, junk, nullptr, TAV_EOPEN, reads_none("mag, pxr")},
        {"the same beside a silent claimant", silent_first, junk, nullptr, TAV_EOPEN, reads_none("aaa, pxr")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KX_unload_plugins();
        for (const std::string &d : c.dirs) ASSERT_EQ(KX_load_plugins(d.c_str()), 1) << d;
        if (c.img_dir)
            setenv("KX_IMG_DIR", c.img_dir, 1);
        else
            unsetenv("KX_IMG_DIR");
        const long live = ERR_live_blocks();
        ERR_clear_reports();
        image_object *in = KX_open_read(c.name.c_str(), nullptr, c.frame);
        unsetenv("KX_IMG_DIR");
        std::vector<int> want_numbers;
        for (const kxtest::Message &m : c.reports) want_numbers.push_back(m.number);
        EXPECT_EQ(kxtest::reported_numbers(), want_numbers);
        for (size_t i = 0; i < c.reports.size() && int(i) < ERR_report_count(); ++i)
            EXPECT_TRUE(kxtest::is_report(ERR_last_report(int(c.reports.size() - 1 - i)), c.reports[i]));
        if (c.key) {
            ASSERT_NE(in, nullptr);
            EXPECT_STREQ(in->key, c.key);
            EXPECT_EQ(KX_close(in), 1);
            if (strcmp(c.key, "pxr") == 0) {
                // the width asked for reaches the claimant that opens it
                if (c.img_dir) setenv("KX_IMG_DIR", c.img_dir, 1);
                in = KX_open_read_bits(c.name.c_str(), nullptr, c.frame, 12);
                unsetenv("KX_IMG_DIR");
                ASSERT_NE(in, nullptr);
                EXPECT_EQ(in->info->chan_width, 12);
                EXPECT_EQ(KX_close(in), 1);
            }
        } else {
            EXPECT_EQ(in, nullptr);
            EXPECT_EQ(tav__err, c.status);
        }
        EXPECT_EQ(ERR_live_blocks(), live);
    }

    // out of memory in any of the opens: said once, and nothing left allocated
    KX_unload_plugins();
    ASSERT_EQ(KX_load_plugins(kMagicPic.c_str()), 1);
    ASSERT_EQ(KX_load_plugins(kPixarDir.c_str()), 1);
    const long live = ERR_live_blocks();
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 100);
        ERR_clear_reports();
        ERR_fail_alloc_after(n);
        image_object *in = KX_open_read(at("pixar.pic").c_str(), nullptr, -1);
        ERR_fail_alloc_after(0);
        if (in) {
            EXPECT_EQ(ERR_report_count(), 0);
            EXPECT_EQ(KX_close(in), 1);
            break;
        }
        EXPECT_EQ(tav__err, TAV_ENOMEM);
        ASSERT_EQ(ERR_report_count(), 1);
        EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_no_memory);
        EXPECT_EQ(ERR_live_blocks(), live);
    }
    KX_unload_plugins();
}

// ---- closing and giving up written pictures

// While one lives, a write past limit bytes of a file fails with EFBIG, as
// on a full disk.
class FileSizeLimit {
   public:
    explicit FileSizeLimit(rlim_t limit) : old_handler_(signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        const rlimit lowered = {limit, saved_.rlim_max};
        ok_ = limit <= saved_.rlim_max && setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return ok_; }

   private:
    rlimit saved_{};
    sighandler_t old_handler_;
    bool ok_ = false;
};

// What "Cannot write to NAME" begins with, in the catalog's words.
std::string cannot_write(const std::string &name) {
    char text[512];
    snprintf(text, sizeof text, err_tav_STR_bad_write, name.c_str(), "");
    return text;
}

// A written picture whose tile length cannot be written: KX_close returns
// the plug-in's failure, reported once, and the file is left incomplete for
// the caller; KX_abandon gives up a write without a second report and with
// the status of what made the caller give up.
TEST_F(Host, FailedClosesAndAbandonedWritesOfPixarPictures) {
    KX_unload_plugins();
    ASSERT_GE(KX_load_plugins(KX_BUILD_DIR "/plug-ins"), 1);
    struct Case {
        const char *what;
        int width, height;
        int written;   // scanlines handed over before the close (all: -1)
        rlim_t limit;  // file size limit, 0 for none
        bool abandon;
        int reports;  // after the close or KX_abandon
    };
    const Case cases[] = {
        // the header and the scanlines fit, the padded last block does not
        {"tile length at the close", 16, 4, -1, 9000, false, 1},
        {"given up after a failed scanline", 512, 64, -1, 20000, true, 1},
        {"given up before the last scanline", 16, 4, 2, 0, true, 0},
    };
    const std::string efbig = strerror(EFBIG);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            kxtest::scratch_dir("host_test") / ("close." + std::to_string(getpid()) + ".pic");
        const long live = ERR_live_blocks();
        image_info *ii = KX_new_rgb_info(c.width, c.height, 8, 0, 0.0f, "pxr");
        ASSERT_NE(ii, nullptr);
        std::vector<kx_byte> plane(size_t(c.width) * 3);
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = kx_byte(i * 2654435761u >> 13);
        void *rows[3] = {plane.data(), plane.data() + c.width, plane.data() + 2 * c.width};
        ERR_clear_reports();
        kx_int32 scan = TAV_OK, closed = 1;
        {
            FileSizeLimit limit(c.limit ? c.limit : RLIM_INFINITY);
            ASSERT_TRUE(c.limit == 0 || limit.ok());
            image_object *out = KX_open_write(path.c_str(), "pxr", -1, ii);
            ASSERT_NE(out, nullptr);
            const int n = c.written < 0 ? c.height : c.written;
            for (int k = 0; k < n && scan == TAV_OK; ++k)
                scan = KX_write_scan(out, TAV_host_scanline(ii->orientation, 0, c.height - 1, k), rows);
            if (c.abandon)
                KX_abandon(out);
            else
                closed = KX_close(out);
        }
        ERR_free(ii);
        EXPECT_EQ(ERR_report_count(), c.reports);
        if (c.reports > 0) {
            EXPECT_NE(std::string(ERR_last_report(0)->text).find(efbig), std::string::npos)
                << ERR_last_report(0)->text;
            // the status is the failure's, also when the close after it was unheard
            EXPECT_EQ(tav__err, TAV_EWRITE);
        }
        if (!c.abandon) {
            EXPECT_EQ(closed, TAV_EWRITE);
            ASSERT_EQ(ERR_report_count(), 1);
            EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_bad_write);
            EXPECT_EQ(std::string(ERR_last_report(0)->text).rfind(cannot_write(path), 0), 0u);
            // incomplete: the last block was cut by the limit
            EXPECT_LE(fs::file_size(path), c.limit);
        } else if (c.limit) {
            EXPECT_EQ(scan, TAV_EWRITE);
            EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_bad_write_scan);
        } else {
            // the plug-in's close released its stream and buffers, and the
            // file it leaves is the caller's
            EXPECT_EQ(ERR_live_blocks(), live);
            EXPECT_TRUE(fs::exists(path));
        }
        fs::remove(path);
    }
}

}  // namespace
