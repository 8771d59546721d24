// Hostile Pixar files, made at test time from a few small valid ones: every
// prefix, every header byte changed, tile pointers that lead nowhere, and a
// huge claim in a tiny file. Read in this process through the host API (so
// that thousands of variants take well under a second), each must fail with
// one of the reader's catalogued errors and give back every block, and a
// change to a byte the reader ignores must not change the picture. Then one
// file of each class, with overrunning packets and short raw data, goes
// through kximg: exit status 1, a catalogued message, no output left, and
// memory bounded by a scanline whatever the picture claims.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "pxr_fixture.h"
#include "pxr_suite.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using pxrfix::Builder;
using pxrfix::Bytes;
using pxrfix::Header;

// ---- the reader's catalogued errors

struct Catalogued {
    int number;
    const char *text;
};
const Catalogued kReaderErrors[] = {
    {TAV_MSG_bad_read, err_tav_STR_bad_read},
    {TAV_MSG_bad_read_scan, err_tav_STR_bad_read_scan},
    {TAV_MSG_bad_decode, err_tav_STR_bad_decode},
    {TAV_MSG_pxr_bad_magic, err_tav_STR_pxr_bad_magic},
    {TAV_MSG_pxr_not_8_bit, err_tav_STR_pxr_not_8_bit},
    {TAV_MSG_pxr_bad_tile_size, err_tav_STR_pxr_bad_tile_size},
    {TAV_MSG_pxr_bad_blocking, err_tav_STR_pxr_bad_blocking},
};

// The longest stretch of a catalogued text without a conversion: what any
// formatting of it shows.
std::string fixed_part(const char *text) {
    std::string best, cur;
    for (const char *p = text; *p; ++p) {
        if (*p == '%') {
            if (cur.size() > best.size()) best = cur;
            cur.clear();
            while (p[1] && !strchr("sdxuf", p[1])) ++p;
            if (p[1]) ++p;
        } else {
            cur += *p;
        }
    }
    return cur.size() > best.size() ? cur : best;
}

const Catalogued *catalogued(int number) {
    for (const Catalogued &c : kReaderErrors)
        if (c.number == number) return &c;
    return nullptr;
}

// ---- reading a file whole through the host

struct Outcome {
    bool opened = false;
    bool whole = false;  // every scanline came back
    kx_int32 status = TAV_OK;
    std::optional<kx_report> report;  // of the first failure
    Bytes pixels;                     // every scanline, y_min first
    tav_window window{};
    float gamma = 0;
    int mattes = 0;
    bool leaked = false;
    bool close_failed = false;
};

Outcome read_all(const std::string &path) {
    ERR_clear_reports();
    const long live = ERR_live_blocks();
    Outcome out;
    image_object *obj = KX_open_read(path.c_str(), "pxr", -1);
    auto failed = [&out] {
        if (out.status != TAV_OK) return;
        out.status = tav__err;
        if (const kx_report *r = ERR_last_report(0)) out.report = *r;
    };
    if (!obj) {
        failed();
    } else {
        out.opened = true;
        out.window = obj->info->image_window;
        out.gamma = obj->info->gamma;
        out.mattes = obj->info->matte_count;
        const int ps = 3 + out.mattes, width = out.window.x_max - out.window.x_min + 1;
        for (int y = out.window.y_min; y <= out.window.y_max; ++y) {
            kx_byte **rows = nullptr;
            if (KX_read_scan(obj, y, &rows) != 0) {
                failed();
                continue;
            }
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < ps; ++c) out.pixels.push_back(rows[c][x]);
        }
        out.whole = out.status == TAV_OK;
        out.close_failed = KX_close(obj) != 1;
    }
    out.leaked = ERR_live_blocks() != live;
    return out;
}

// What is wrong with a failed read, "" when nothing.
std::string bad_failure(const Outcome &o) {
    if (o.leaked) return "blocks were not given back";
    if (o.close_failed) return "the close failed";
    if (o.whole) return "the file read whole";
    if (o.status != TAV_EREAD && o.status != TAV_EDECODE) return "status " + std::to_string(o.status);
    if (!o.report) return "no report";
    const kx_report &r = *o.report;
    const Catalogued *c = catalogued(r.number);
    if (r.set != TAV_SET_MESSAGES || r.severity != KX_ERROR || !c)
        return "report " + std::to_string(r.set) + "/" + std::to_string(r.number) + ": " + r.text;
    if (!strstr(r.text, fixed_part(c->text).c_str())) return std::string("report text: ") + r.text;
    return "";
}

// What is wrong with a read that should give the same picture as base.
std::string bad_same(const Outcome &o, const Outcome &base, bool same_description = true) {
    if (o.leaked) return "blocks were not given back";
    if (!o.whole) return std::string("failed: ") + (o.report ? o.report->text : "no report");
    if (o.pixels != base.pixels) return "other pixels";
    if (same_description && (memcmp(&o.window, &base.window, sizeof o.window) != 0 || o.gamma != base.gamma ||
                             o.mattes != base.mattes))
        return "another description";
    return "";
}

// ---- the valid files the hostile ones are made from

struct Seed {
    const char *name;
    Bytes bytes;
    bool raw = false;
};

// Tile data right after the tile table, so that the files stay short and
// every header byte matters to the walk over them; one with small blocks,
// where the block rule and skips come into play within a few hundred bytes.
Header small(int w, int h, bool matte, int blocking = 8192) {
    Header hd = pxrfix::header(w, h, matte);
    hd.tile_ptr = 520;
    hd.blocking = blocking;
    return hd;
}

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    {
        Builder b(small(5, 3, false));
        b.encode_lines(pxrfix::photo_like(5, 3, 3), 3);
        out.push_back({"encoded", b.finish()});
    }
    {
        Builder b(small(6, 2, true));
        b.run({{0, {1, 2, 3, 4}}, {3, {5, 6, 7, 8}}}).dump_const_last(255, {1, 2, 3});
        b.run_const_last(9, {{5, {1, 2, 3}}});
        out.push_back({"every kind with a matte", b.finish()});
    }
    {
        Builder b(small(9, 4, true, 64));
        b.encode_lines(pxrfix::render_like(9, 4, 4), 2);
        b.pad_to_block().skip().pad_to_block();
        b.encode_lines(pxrfix::photo_like(9, 2, 4), 2);
        out.push_back({"small blocks and a skip", b.finish()});
    }
    {
        Header h = small(7, 3, false);
        h.pic_storage = 2;
        Builder b(h);
        b.raw_lines(pxrfix::photo_like(7, 3, 3));
        out.push_back({"raw", b.finish(), true});
    }
    return out;
}

void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

class PxrHostile : public pxrfix::HostSuite {
   protected:
    // The variants take turns in one file in memory: thousands of them then
    // cost no disk traffic.
    static std::string put(const Bytes &bytes) {
        static const int fd = memfd_create("pxr_hostile", 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 0), 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        return "/proc/self/fd/" + std::to_string(fd);
    }
    // The base picture of a seed, which must read whole.
    static Outcome base_of(const Seed &s) {
        Outcome o = read_all(put(s.bytes));
        EXPECT_TRUE(o.whole) << s.name;
        return o;
    }
};

// Collects the first few problems of a table of thousands of variants.
struct Problems {
    int count = 0;
    std::string shown;
    void add(const std::string &what, const std::string &problem) {
        if (problem.empty()) return;
        if (++count <= 8) shown += "  " + what + ": " + problem + "\n";
    }
};

TEST_F(PxrHostile, EveryPrefixFails) {
    for (const Seed &s : seeds()) {
        base_of(s);
        Problems p;
        for (size_t len = 0; len < s.bytes.size(); ++len)
            p.add("prefix of " + std::to_string(len),
                  bad_failure(read_all(put(Bytes(s.bytes.begin(), s.bytes.begin() + long(len))))));
        EXPECT_EQ(p.count, 0) << s.name << ":\n" << p.shown;
    }
}

TEST_F(PxrHostile, EveryHeaderByteAsZeroOnesAndComplement) {
    // fields the reader does not use: changing them changes nothing
    auto ignored = [](size_t i) {
        return (i >= 4 && i < 6) || (i >= 252 && i < 420) || (i >= 430 && i < 432) || (i >= 436 && i < 512) ||
               i >= 516;
    };
    auto in_label = [](size_t i) { return i >= 6 && i < 252; };
    for (const Seed &s : seeds()) {
        const Outcome base = base_of(s);
        Problems p;
        for (size_t i = 0; i < 520; ++i)
            for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(~s.bytes[i])}) {
                Bytes b = s.bytes;
                b[i] = v;
                const Outcome o = read_all(put(b));
                const std::string what = "byte " + std::to_string(i) + " = " + std::to_string(v);
                if (ignored(i))
                    p.add(what, bad_same(o, base));
                else if (in_label(i))
                    p.add(what, bad_same(o, base, false));  // the gamma may change
                else if (!o.whole)
                    p.add(what, bad_failure(o));
                else if (o.leaked)
                    p.add(what, "blocks were not given back");
            }
        EXPECT_EQ(p.count, 0) << s.name << ":\n" << p.shown;
    }
}

TEST_F(PxrHostile, TilePointersPastTheEndBackIntoTheTableOrIntoTheHeader) {
    struct Case {
        const char *name;
        std::function<uint32_t(size_t size)> tile_ptr;
        bool raw_too;  // a raw scanline read from the header is only other pixels
    };
    const Case cases[] = {
        {"at the end", [](size_t n) { return uint32_t(n); }, true},
        {"one past the end", [](size_t n) { return uint32_t(n + 1); }, true},
        {"a block past the end", [](size_t n) { return uint32_t(n + 8192); }, true},
        {"at 2 GiB", [](size_t) { return 0x80000000u; }, true},
        {"at 4 GiB less one", [](size_t) { return 0xFFFFFFFFu; }, true},
        {"back at the tile table", [](size_t) { return 512u; }, false},
        {"back at the tile length", [](size_t) { return 516u; }, false},
        {"into the magic", [](size_t) { return 0u; }, false},
        {"into the label", [](size_t) { return 6u; }, false},
        {"into the picture fields", [](size_t) { return 416u; }, false},
    };
    for (const Seed &s : seeds()) {
        if (std::string(s.name).find("small blocks") != std::string::npos)
            continue;  // walks back into its data
        const Outcome base = base_of(s);
        Problems p;
        for (const Case &c : cases) {
            if (s.raw && !c.raw_too) continue;
            Bytes b = s.bytes;
            put32(b, 512, c.tile_ptr(b.size()));
            p.add(c.name, bad_failure(read_all(put(b))));
        }
        // the tile length is the writer's record and no guide to the reader
        for (uint32_t len : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
            Bytes b = s.bytes;
            put32(b, 516, len);
            p.add("tile length " + std::to_string(len), bad_same(read_all(put(b)), base));
        }
        EXPECT_EQ(p.count, 0) << s.name << ":\n" << p.shown;
    }
}

// ---- through kximg

const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/kximg";

struct ToolRun {
    int status = -1;
    std::string err;
    long max_rss_kb = 0;
    double seconds = 0;
};

// kximg with args in dir, its standard error kept, its peak memory measured.
ToolRun kximg(const fs::path &dir, const std::vector<std::string> &args) {
    ToolRun r;
    const fs::path err = dir / ".stderr";
    const auto start = std::chrono::steady_clock::now();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDWR);
        if (fd < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(null, 0);
        dup2(null, 1);
        dup2(fd, 2);
        std::vector<char *> argv{const_cast<char *>(kTool.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage use{};
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.max_rss_kb = use.ru_maxrss;
    r.err = kxtest::read_file(err);
    return r;
}

std::vector<std::string> leftovers(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != "bad.pic" && name != "good.pic" && name != ".stderr") out.push_back(name);
    }
    return out;
}

TEST_F(PxrHostile, OneOfEachClassThroughKximg) {
    const fs::path dir = dir_ / "kximg";
    fs::create_directories(dir);
    const std::vector<Seed> all = seeds();
    const Bytes &encoded = all[0].bytes;
    const Bytes &raw = all[3].bytes;
    // a 1 KB file that claims a 32767 x 32767 picture: its packets run out
    // long before the index is whole
    Bytes huge;
    {
        Builder b(small(32767, 32767, true));
        for (int i = 0; i < 60; ++i) b.run({{255, {1, 2, 3, 4}}});
        b.dump(pxrfix::photo_like(160, 1, 4));
        huge = b.finish();
        huge.resize(1024);
    }
    struct Case {
        const char *name;
        Bytes bytes;
        int message;
    };
    const auto changed = [](Bytes b, const std::function<void(Bytes &)> &f) {
        f(b);
        return b;
    };
    Builder overrun(small(5, 3, false));
    overrun.dump(pxrfix::photo_like(5, 1, 3))
        .dump(pxrfix::photo_like(6, 1, 3))
        .dump(pxrfix::photo_like(5, 1, 3));
    Builder overrun_run(small(5, 2, false));
    overrun_run.run({{2, {1, 2, 3}}, {2, {4, 5, 6}}}).dump(pxrfix::photo_like(5, 1, 3));
    const Case cases[] = {
        {"a prefix", Bytes(encoded.begin(), encoded.end() - 7), TAV_MSG_bad_read_scan},
        {"a header cut short", Bytes(encoded.begin(), encoded.begin() + 300), TAV_MSG_bad_read},
        {"a header byte", changed(encoded, [](Bytes &b) { b[1] = 0xFF; }), TAV_MSG_pxr_bad_magic},
        {"a storage byte", changed(encoded, [](Bytes &b) { b[426] = 0xFF; }), TAV_MSG_pxr_not_8_bit},
        {"a tile pointer past the end", changed(encoded, [](Bytes &b) { put32(b, 512, 0xFFFFFFFFu); }),
         TAV_MSG_bad_read_scan},
        {"a tile pointer into the header", changed(encoded, [](Bytes &b) { put32(b, 512, 6); }),
         TAV_MSG_bad_read_scan},
        {"32767 x 32767 in 1 KB", huge, TAV_MSG_bad_read_scan},
        {"a dump past the row", overrun.finish(), TAV_MSG_bad_decode},
        {"a run past the row", overrun_run.finish(), TAV_MSG_bad_decode},
        {"short raw data", Bytes(raw.begin(), raw.end() - 5), TAV_MSG_bad_read_scan},
    };

    // the memory of a good conversion of a small picture, to measure against
    kxtest::write_file(dir / "good.pic", std::string(encoded.begin(), encoded.end()));
    const ToolRun good = kximg(dir, {"convert", "good.pic", "out.png"});
    ASSERT_EQ(good.status, 0) << good.err;
    fs::remove(dir / "out.png");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::write_file(dir / "bad.pic", std::string(c.bytes.begin(), c.bytes.end()));
        const std::string text = fixed_part(catalogued(c.message)->text);
        for (const char *out : {"out.png", "out.pic"}) {
            const ToolRun r = kximg(dir, {"convert", "bad.pic", out});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(text), std::string::npos) << "wanted \"" << text << "\" in " << r.err;
            EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << out;
            // a whole 32767 x 32767 picture would take 4 GiB, one scanline of
            // it 128 KiB and its index 256 KiB; measured here: about 0.4 MiB more
            EXPECT_LT(r.max_rss_kb, good.max_rss_kb + 4 * 1024) << out;
            EXPECT_LT(r.seconds, 5.0) << out;
        }
        const ToolRun v = kximg(dir, {"verify", "bad.pic"});
        EXPECT_EQ(v.status, 1) << v.err;
        EXPECT_NE(v.err.find(text), std::string::npos) << v.err;
    }
}

}  // namespace
