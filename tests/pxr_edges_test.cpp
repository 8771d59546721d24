// The Pixar codec where the system, not the file, lets it down, and the
// rarer paths of its index: a directory to read, a descriptor that fails
// under an open file, the index function's own statuses, the index walk
// without memory for its records, a resolution entry without a name, and
// the writer on an appending standard output and with windows it cannot
// store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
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
#include "pxr.h"
#include "pxr_fixture.h"
#include "pxr_open.h"
#include "test_files.h"

using pxrfix::Builder;
using pxrfix::Bytes;
using pxrfix::header;
using pxrfix::Open;

namespace {

namespace fs = std::filesystem;

class PxrEdges : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ERR_set_quiet(1);
        ASSERT_GT(KX_init(), 0);
        dir_ = kxtest::process_scratch_dir("pxr_edges_test");
    }
    void SetUp() override {
        ERR_clear_reports();
        ERR_fail_alloc_after(0);
    }
    void TearDown() override {
        ERR_fail_alloc_after(0);
        FMT_set_table(nullptr, 0);
    }
    static std::string path(const std::string &name) { return (dir_ / name).string(); }
    static std::string put(const std::string &name, const Builder &b) {
        const std::string p = path(name);
        EXPECT_TRUE(pxrfix::write_file(p, b.finish()));
        return p;
    }
    static inline fs::path dir_;
};

void expect_report(int number, const std::string &text) {
    const kx_report *r = ERR_last_report(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->set, 902);
    EXPECT_EQ(r->number, number) << r->text;
    EXPECT_EQ(r->severity, 3);
    EXPECT_EQ(std::string(r->text), text);
}

// An object as the host makes it for a read, opened by the codec linked
// here, so that the index function can be called on its state.
struct DirectOpen {
    image_object *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    std::string name;
    explicit DirectOpen(const std::string &p) : name(p) {
        obj->key = "pxr";
        obj->name = name.c_str();
        obj->name_is_path = 1;
        obj->obj_mode = 'r';
        obj->handle_extra = -1;
        opened = TAV_pxr_r_open(obj) == 1;
    }
    DirectOpen(const DirectOpen &) = delete;
    DirectOpen &operator=(const DirectOpen &) = delete;
    ~DirectOpen() {
        if (opened) {
            EXPECT_EQ(pxr_close(obj), 1);
        } else {
            tav__free_obj(obj);
        }
    }
    pxr_state *st() const { return *obj->data; }
    std::vector<int64_t> offsets() const {
        const pxr_state *s = st();
        return s->scan_offsets ? std::vector<int64_t>(s->scan_offsets, s->scan_offsets + s->height)
                               : std::vector<int64_t>{};
    }
    // Stored scanline k (the host's orientation 2 for "pxr"), interleaved.
    std::optional<Bytes> stored(int k) const {
        kx_byte **rows = nullptr;
        if (pxr_scan_read(st(), st()->y_top - k, &rows) != 0) return std::nullopt;
        const int w = st()->width, ps = st()->pixel_size;
        Bytes out(size_t(w) * size_t(ps));
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ps; ++c) out[size_t(x * ps + c)] = rows[c][x];
        return out;
    }
    bool opened = false;
};

Bytes line_of(const Bytes &image, int width, int ps, int k) {
    const size_t n = size_t(width) * size_t(ps);
    return Bytes(image.begin() + long(n * size_t(k)), image.begin() + long(n * size_t(k + 1)));
}

// ---- the reader on a failing system

TEST_F(PxrEdges, ADirectoryToReadGivesTheSystemsReason) {
    const std::string p = path("folder.pic");
    fs::create_directories(p);
    EXPECT_EQ(KX_open_read(p.c_str(), "pxr", -1), nullptr);
    EXPECT_EQ(tav__err, TAV_EREAD);
    expect_report(54, "Cannot read from " + p + "; " + strerror(EISDIR));
}

// The descriptor under an open file starts to fail (here it becomes a
// directory's): the request that reads there fails with the system's text,
// whether it builds the index or reads a scanline the buffer does not hold.
TEST_F(PxrEdges, AReadErrorOfTheSystemFailsTheScanlineWithItsText) {
    const int W = 2000, H = 40;
    const Bytes image = pxrfix::photo_like(W, H, 3);
    Builder b(header(W, H));
    b.encode_lines(image, H);
    ASSERT_GT(b.pos(), 2u * 65536);  // the last scanlines lie beyond the reader's first buffer
    const std::string p = put("fails.pic", b);
    const std::string reason = std::string("; ") + strerror(EISDIR);
    for (bool index_first : {true, false}) {
        SCOPED_TRACE(index_first ? "while the index is built" : "after the index was built");
        Open o(p);
        ASSERT_NE(o.obj, nullptr);
        if (!index_first) {
            ASSERT_EQ(o.stored(0), line_of(image, W, 3, 0));
        }
        const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        ASSERT_GE(dup2(dir, fileno(o.st()->file)), 0);
        close(dir);
        ERR_clear_reports();
        EXPECT_EQ(o.stored(H - 1), std::nullopt);
        EXPECT_EQ(tav__err, TAV_EREAD);
        expect_report(55, "Cannot read scanline 0" + reason);
    }
}

// ---- the index

TEST_F(PxrEdges, TheIndexFunctionGivesItsStatusAndReportsNothing) {
    const Bytes image = pxrfix::photo_like(6, 3, 3);
    Builder good(header(6, 3));
    good.encode_lines(line_of(image, 6, 3, 0), 1);
    const int64_t second = int64_t(good.pos());
    good.encode_lines(line_of(image, 6, 3, 1), 1);
    const int64_t third = int64_t(good.pos());
    good.encode_lines(line_of(image, 6, 3, 2), 1);
    Builder damaged(header(6, 3));
    damaged.encode_lines(line_of(image, 6, 3, 0), 1).raw({0x00, 0x50});

    struct Case {
        const char *what;
        std::string file;
        int fail_alloc;  // 1: the scratch buffer, 2: the entries
        int status;
        std::vector<int64_t> offsets;  // empty: no index
    };
    const std::vector<Case> cases = {
        {"an intact file", put("index_good.pic", good), 0, TAV_OK, {8192, second, third}},
        {"an invalid packet", put("index_bad.pic", damaged), 0, TAV_EREAD, {8192, second, kPxrNoOffset}},
        {"no scratch buffer", path("index_good.pic"), 1, TAV_ENOMEM, {}},
        {"no room for the entries", path("index_good.pic"), 2, TAV_ENOMEM, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DirectOpen o(c.file);
        ASSERT_TRUE(o.opened);
        ERR_clear_reports();
        ERR_fail_alloc_after(c.fail_alloc);
        tav__err = 12345;
        EXPECT_EQ(pxr_set_scan_fseek(o.st()), c.status);
        ERR_fail_alloc_after(0);
        EXPECT_EQ(tav__err, c.status);
        EXPECT_EQ(ERR_report_count(), 0);
        EXPECT_EQ(o.offsets(), c.offsets);
    }
}

// The index walks the blocks of a large file side by side with records it
// allocates for the purpose; without them it walks packet by packet, or a
// block at a time, and finds the same scanlines.
TEST_F(PxrEdges, WithoutMemoryForItsRecordsTheIndexWalkFindsTheSame) {
    const int W = 700, H = 120;
    for (bool matte : {false, true}) {
        SCOPED_TRACE(matte ? "with a matte" : "without a matte");
        const int ps = matte ? 4 : 3;
        const Bytes image = pxrfix::photo_like(W, H, ps);
        Builder b(header(W, H, matte));
        b.encode_lines(image, H);
        ASSERT_GT(b.pos(), 3u * 65536);
        const std::string p = put("records.pic", b);
        std::vector<int64_t> want;
        {
            DirectOpen o(p);
            ASSERT_TRUE(o.opened);
            const long before = ERR_alloc_count();
            ASSERT_EQ(pxr_set_scan_fseek(o.st()), TAV_OK);
            // the scratch buffer, the entries, the records of one block, those of the buffer's blocks
            EXPECT_EQ(ERR_alloc_count() - before, 4);
            want = o.offsets();
        }
        const long live = ERR_live_blocks();
        for (int fail : {3, 4}) {
            SCOPED_TRACE(fail == 3 ? "no records at all" : "no records for the blocks side by side");
            {
                DirectOpen o(p);
                ASSERT_TRUE(o.opened);
                ERR_fail_alloc_after(fail);
                EXPECT_EQ(pxr_set_scan_fseek(o.st()), TAV_OK);
                ERR_fail_alloc_after(0);
                EXPECT_EQ(o.offsets(), want);
                for (int k : {H - 1, 0, H / 2}) EXPECT_EQ(o.stored(k), line_of(image, W, ps, k)) << k;
            }
            EXPECT_EQ(ERR_live_blocks(), live);
        }
    }
}

// ---- the description

TEST_F(PxrEdges, AResolutionEntryWithoutANameIsPassedOver) {
    const resolution_entry table[] = {
        {nullptr, 5, 3, 7.0f},
        {"film_5", 5, 3, 1.5f},
    };
    FMT_set_table(table, 2);
    Builder b(header(5, 3));
    b.encode_lines(pxrfix::render_like(5, 3, 3), 3);
    Open o(put("named.pic", b));
    ASSERT_NE(o.obj, nullptr);
    EXPECT_STREQ(o.obj->info->aspect_name, "film_5");
    EXPECT_EQ(o.obj->info->aspect, 1.5f);
}

// ---- the writer

// What a child process found, empty when all was well: for tests that move
// the standard streams.
std::string in_child(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        const std::string msg = body();
        if (write(fds[1], msg.data(), msg.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [the child did not exit cleanly]";
    return out;
}

// ">>" onto an empty file: the stream stands at its start, but every write
// would go to the end, wherever the header's seeks point.
TEST_F(PxrEdges, AnAppendingStandardOutputAtItsStartIsRefused) {
    const std::string p = path("appended.pic");
    ASSERT_TRUE(pxrfix::write_file(p, {}));
    const std::string failed = in_child([&]() -> std::string {
        const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || dup2(fd, 1) < 0) return "redirect failed";
        close(fd);
        image_info *ii = KX_new_rgb_info(2, 2, 8, 0, 1.0f, "pxr");
        if (!ii) return "no image description";
        ERR_clear_reports();
        image_object *obj = KX_open_write("/dev/stdout", "pxr", -1, ii);
        ERR_free(ii);
        if (obj) return "the open succeeded";
        if (tav__err != TAV_EWRITE) return "tav__err " + std::to_string(tav__err);
        const kx_report *r = ERR_last_report(0);
        const std::string want = std::string("Cannot write to /dev/stdout; ") + strerror(ESPIPE);
        if (!r || r->number != 56 || want != r->text) return r ? r->text : "no report";
        return fflush(stdout) == 0 ? "" : "standard output unusable";
    });
    EXPECT_EQ(failed, "");
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(PxrEdges, WindowsOfNoSideOrBeyondTheIntRangeAreRefused) {
    struct Case {
        const char *what;
        tav_window window;
        const char *size;  // as the report gives it
    };
    const Case cases[] = {
        {"no height", {0, 4, 10, 9}, "5 x 0"},
        {"a negative height", {0, 4, 10, 0}, "5 x -9"},
        {"a width below the int range", {INT_MAX, INT_MIN, 0, 0}, "-2147483648 x 1"},
        {"a width above it", {INT_MIN, INT_MAX, 0, 0}, "2147483647 x 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image_info *ii = KX_new_rgb_info(1, 1, 8, 0, 1.0f, "pxr");
        ASSERT_NE(ii, nullptr);
        ii->image_window = ii->active_window = c.window;
        image_object obj{};
        obj.key = "pxr";
        obj.image_count = 1;
        obj.info = ii;
        ERR_clear_reports();
        EXPECT_EQ(TAV_pxr_verify(&obj), TAV_EFORMAT);
        EXPECT_EQ(tav__err, TAV_EFORMAT);
        expect_report(162, std::string("pxr cannot store an image window of ") + c.size +
                               " pixels (each side must be 1 to 32767)");
        ERR_free(ii);
    }
}

}  // namespace
