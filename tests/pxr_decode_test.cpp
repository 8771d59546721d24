// The decoder's fast paths through the host: pixel bodies split from the
// stream buffer straight into the rows (and through the line buffer when a
// body runs past the buffer's end), runs filled row by row, and seeks that
// land inside the buffer. Files come from the test builder; every scanline
// is checked against the pixels it was built from, in storage order, in the
// host's order (the reverse) and in a shuffled order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "pxr.h"
#include "pxr_fixture.h"
#include "pxr_open.h"
#include "test_files.h"

using pxrfix::Builder;
using pxrfix::Bytes;
using pxrfix::RunEntry;

namespace {

namespace fs = std::filesystem;

// glibc refills the stream buffer on multiples of its size once it has
// sought, so a body that crosses one of these is not in the buffer whole.
constexpr size_t kBufferGrid = pxr::kIoBufSize;
constexpr size_t kBlock = 8192;

class PxrDecode : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ERR_set_quiet(1);
        ASSERT_GT(KX_init(), 0);
        dir_ = kxtest::process_scratch_dir("pxr_decode_test");
    }
    void SetUp() override { ERR_clear_reports(); }

    static std::string put(const std::string &name, const Bytes &bytes) {
        std::string p = (dir_ / name).string();
        EXPECT_TRUE(pxrfix::write_file(p, bytes));
        return p;
    }

    static inline fs::path dir_;
};

using pxrfix::Open;

struct Random {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int below(int n) { return int(next() % uint32_t(n)); }
    Bytes bytes(size_t n) {
        Bytes b(n);
        for (auto &v : b) v = uint8_t(next());
        return b;
    }
};

// A file of scanlines made of every packet kind in random lengths, and the
// pixels they stand for. Counts how many bodies of each kind cross the
// buffer grid, so that the test knows it reached the slow paths too.
struct Soup {
    Builder b;
    std::vector<Bytes> lines;
    int dumps_across = 0, runs_across = 0, forced = 0;

    Soup(int width, int height, bool matte, uint32_t seed) : b(pxrfix::header(width, height, matte)) {
        Random rnd{seed};
        const int ps = b.pixel_size();
        for (int y = 0; y < height; ++y) {
            Bytes line;
            int x = 0;
            while (x < width) {
                const int left = width - x;
                // close before the buffer grid, a packet whose body crosses
                // it: dumps and runs by turns, long enough to reach across
                const size_t to_grid = kBufferGrid - b.pos() % kBufferGrid;
                const bool straddle = to_grid < 600;
                if (!straddle && rnd.below(400) == 0) {  // now and then a skip packet in mid-scanline
                    fit();
                    b.skip().pad_to_block();
                    continue;
                }
                const int kind = straddle ? forced++ % 2 + 2 * rnd.below(2) : rnd.below(4);
                const bool const_last = kind >= 2;
                const int stored = const_last ? ps - 1 : ps;
                const int reach = int(to_grid) / stored + 2;
                const int least = straddle && reach <= left ? reach : 1;
                const uint8_t L = uint8_t(rnd.next());
                auto full = [&](const Bytes &short_px) {
                    Bytes out;
                    for (size_t i = 0; i < short_px.size(); i += size_t(stored)) {
                        out.insert(out.end(), short_px.begin() + long(i),
                                   short_px.begin() + long(i) + stored);
                        if (const_last) out.push_back(L);
                    }
                    return out;
                };
                if (kind == 0 || kind == 2) {
                    // mostly short dumps, now and then one as long as the scanline allows
                    const int n = rnd.below(20) == 0 ? std::min(left, 4096)
                                                     : std::max(least, 1 + rnd.below(std::min(left, 90)));
                    const Bytes body = rnd.bytes(size_t(n) * size_t(stored));
                    const size_t start = fit() + (const_last ? 1 : 0);
                    if (const_last)
                        b.dump_const_last(L, body);
                    else
                        b.dump(body);
                    dumps_across += across(start, b.pos());
                    const Bytes px = full(body);
                    line.insert(line.end(), px.begin(), px.end());
                    x += n;
                } else {
                    std::vector<RunEntry> entries;
                    const int m = std::max(least, 1 + rnd.below(12));
                    for (int i = 0; i < m && x < width; ++i) {
                        // short runs mostly; one in four up to the longest
                        const int longest = std::min(rnd.below(4) == 0 ? 256 : 4, width - x - (m - 1 - i));
                        const int times = 1 + rnd.below(std::max(longest, 1));
                        entries.push_back({uint8_t(times - 1), rnd.bytes(size_t(stored))});
                        for (int t = 0; t < times; ++t) {
                            const Bytes px = full(entries.back().second);
                            line.insert(line.end(), px.begin(), px.end());
                        }
                        x += times;
                    }
                    const size_t start = fit() + (const_last ? 1 : 0);
                    if (const_last)
                        b.run_const_last(L, entries);
                    else
                        b.run(entries);
                    runs_across += across(start, b.pos());
                }
            }
            lines.push_back(line);
        }
    }

    // Only the readers' rule: no head in the last two bytes of a block.
    // Bodies run across block boundaries (and so across the buffer grid),
    // which a reader must read through, although the writer avoids it.
    size_t fit() {
        const size_t r = b.pos() % kBlock;
        if (r != 0 && kBlock - r < 3) b.pad_to_block();
        return b.pos() + 2;
    }
    static bool across(size_t from, size_t to) { return from / kBufferGrid != (to - 1) / kBufferGrid; }
};

// Storage order, the host's order and a shuffled one, each twice over.
std::vector<int> orders(int height) {
    std::vector<int> forward(static_cast<size_t>(height));
    std::iota(forward.begin(), forward.end(), 0);
    std::vector<int> backward(forward.rbegin(), forward.rend());
    std::vector<int> shuffled = forward;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    std::vector<int> all;
    for (const auto *o : {&forward, &backward, &shuffled, &backward, &forward})
        all.insert(all.end(), o->begin(), o->end());
    return all;
}

// ------------------------------------------------------------------ tests

TEST_F(PxrDecode, EveryPacketKindInAnyLengthAndOrder) {
    // widths off the 16- and 32-pixel steps of the split, with and without
    // the matte, large enough that bodies cross the stream buffer's end
    struct {
        int width, height;
        bool matte;
    } cases[] = {{1001, 300, false}, {1001, 250, true}, {37, 400, true}, {4096, 12, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.matte ? " matte" : ""));
        Soup soup(c.width, c.height, c.matte, uint32_t(c.width * 31 + c.height));
        Open o(put("soup.pic", soup.b.finish()));
        ASSERT_NE(o.obj, nullptr);
        for (int k : orders(c.height))
            ASSERT_EQ(o.stored(k), soup.lines[size_t(k)]) << "stored scanline " << k;
        if (c.width == 1001) {
            EXPECT_GT(soup.dumps_across, 0);
            EXPECT_GT(soup.runs_across, 0);
        }
    }
}

TEST_F(PxrDecode, RawScanlinesAcrossTheStreamBuffer) {
    // scanline lengths that do not divide the buffer, so that some lie in
    // it whole and some run past its end
    for (bool matte : {false, true}) {
        SCOPED_TRACE(matte);
        const int width = 4099, height = 40, ps = matte ? 4 : 3;
        pxrfix::Header h = pxrfix::header(width, height, matte);
        h.pic_storage = 2;
        Random rnd{7};
        const Bytes img = rnd.bytes(size_t(width) * size_t(height) * size_t(ps));
        Builder b(h);
        b.raw_lines(img);
        Open o(put("raw.pic", b.finish()));
        ASSERT_NE(o.obj, nullptr);
        const size_t line = size_t(width) * size_t(ps);
        for (int k : orders(height))
            ASSERT_EQ(o.stored(k),
                      Bytes(img.begin() + long(size_t(k) * line), img.begin() + long(size_t(k + 1) * line)))
                << "stored scanline " << k;
    }
}

TEST_F(PxrDecode, ScanlinesBehindAFailureStillRead) {
    // a failure leaves the stream wherever it stopped (at the end of the
    // file, or inside the buffer); going back to scanlines that lie in the
    // buffer must still find them
    Random rnd{11};
    const int width = 50;
    const Bytes a = rnd.bytes(size_t(width) * 3), b2 = rnd.bytes(size_t(width) * 3);
    struct {
        const char *name;
        bool truncated;  // else the last scanline's dump overruns the width
        kx_int32 status;
    } cases[] = {{"end of file", true, TAV_EREAD}, {"overrun", false, TAV_EDECODE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Builder b(pxrfix::header(width, 3, false));
        b.dump(a).dump(b2);
        if (c.truncated)
            b.head(1, width).raw(Bytes(10, 1));
        else
            b.head(1, width + 1).raw(rnd.bytes(size_t(width + 1) * 3));
        Open o(put("fail.pic", b.finish()));
        ASSERT_NE(o.obj, nullptr);
        EXPECT_EQ(o.stored(0), a);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(o.stored(2), std::nullopt);
            EXPECT_EQ(tav__err, c.status);
            EXPECT_EQ(o.stored(1), b2);
            EXPECT_EQ(o.stored(0), a);
            EXPECT_EQ(o.stored(1), b2);
        }
    }
}

}  // namespace
