// The decoder's fast paths through the host: pixel bodies split from the
// stream buffer straight into the rows (and through the line buffer when a
// body runs past the buffer's end), runs filled row by row, and seeks that
// land inside the buffer. Files come from the test builder; every scanline
// is checked against the pixels it was built from, in storage order, in the
// host's order (the reverse) and in a shuffled order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
#include "pxr_suite.h"

using pxrfix::Builder;
using pxrfix::Bytes;
using pxrfix::RunEntry;

namespace {

// The reader buffers kIoBufSize bytes at a time: bodies placed across
// multiples of that size (and long ones anywhere) run past the end of what
// it has buffered, in one order of reading or another.
constexpr size_t kBufferGrid = pxr::kIoBufSize;
constexpr size_t kBlock = 8192;

class PxrDecode : public pxrfix::HostSuite {};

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
    // it whole and some run past its end, and scanlines longer than the
    // buffer, which are read past it
    struct {
        int width, height;
        bool matte;
    } cases[] = {{4099, 40, false}, {4099, 40, true}, {23000, 5, false}, {23000, 5, true}};
    for (const auto &c : cases) {
        const bool matte = c.matte;
        SCOPED_TRACE(testing::Message() << c.width << (matte ? " matte" : ""));
        const int width = c.width, height = c.height, ps = matte ? 4 : 3;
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

// A file laid out by the writer's block rule (a block is padded when a
// packet and one spare byte would not fit into it), so that every block
// starts with a packet, as the index expects of the files we write. Every
// packet kind, mostly short dumps and one-entry runs as in a photograph;
// scanlines end inside blocks; now and then a dump longer than a block runs
// across boundaries, or a skip packet ends a block early. Notes where each
// scanline starts, which is what the index must find.
struct WriterLaid {
    Builder b;
    std::vector<Bytes> lines;
    std::vector<size_t> starts;

    WriterLaid(int width, int height, bool matte, int blocking, uint32_t seed)
        : b([&] {
              pxrfix::Header h = pxrfix::header(width, height, matte);
              h.blocking = blocking;
              return h;
          }()) {
        Random rnd{seed};
        const int ps = b.pixel_size();
        const size_t block = size_t(blocking);
        auto place = [&](size_t len) {
            const size_t r = b.pos() % block;
            if (r != 0 && r + len + 1 > block) b.zeros(block - r);
        };
        for (int y = 0; y < height; ++y) {
            starts.push_back(b.pos());
            Bytes line;
            for (int x = 0; x < width;) {
                const int left = width - x, pick = rnd.below(100);
                const uint8_t L = uint8_t(rnd.next());
                if (pick < 45 || pick >= 97) {
                    // a short dump, or now and then as long as the scanline allows
                    const int n = pick >= 97 ? std::min(left, 4096) : 1 + rnd.below(std::min(left, 20));
                    const Bytes px = rnd.bytes(size_t(n) * size_t(ps));
                    place(2 + px.size());
                    b.dump(px);
                    line.insert(line.end(), px.begin(), px.end());
                    x += n;
                } else if (pick < 90) {
                    // runs, mostly of one entry
                    const bool const_last = pick >= 85;
                    const int stored = const_last ? ps - 1 : ps;
                    const int m = pick < 80 ? 1 : 2 + rnd.below(5);
                    std::vector<RunEntry> entries;
                    for (int e = 0; e < m && x < width; ++e) {
                        const int times = 1 + rnd.below(std::min(width - x, rnd.below(4) ? 8 : 256));
                        entries.push_back({uint8_t(times - 1), rnd.bytes(size_t(stored))});
                        for (int t = 0; t < times; ++t) {
                            line.insert(line.end(), entries.back().second.begin(),
                                        entries.back().second.end());
                            if (const_last) line.push_back(L);
                        }
                        x += times;
                    }
                    place(2 + (const_last ? 1 : 0) + entries.size() * size_t(stored + 1));
                    if (const_last)
                        b.run_const_last(L, entries);
                    else
                        b.run(entries);
                } else if (pick < 95) {
                    const int n = 1 + rnd.below(std::min(left, 30));
                    const Bytes short_px = rnd.bytes(size_t(n) * size_t(ps - 1));
                    place(3 + short_px.size());
                    b.dump_const_last(L, short_px);
                    for (int i = 0; i < n; ++i) {
                        line.insert(line.end(), short_px.begin() + long(i) * (ps - 1),
                                    short_px.begin() + long(i + 1) * (ps - 1));
                        line.push_back(L);
                    }
                    x += n;
                } else {
                    place(2);
                    b.skip().pad_to_block();
                }
            }
            lines.push_back(line);
        }
    }
};

TEST_F(PxrDecode, IndexOfWriterLaidFilesFindsEveryScanlineStart) {
    // block sizes of the writer, small ones (many blocks a buffer) and one
    // that is no power of two; lines of a few blocks and lines shorter than
    // one; files of a few hundred kilobytes, where the blocks are walked side
    // by side
    struct {
        int width, height;
        bool matte;
        int blocking;
    } cases[] = {{300, 400, false, 8192}, {300, 400, true, 8192},  {77, 1400, false, 1024},
                 {500, 200, true, 3000},  {3000, 40, false, 8192}, {4096, 24, true, 8192}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.matte ? " matte" : "")
                                        << " blocks of " << c.blocking);
        WriterLaid laid(c.width, c.height, c.matte, c.blocking, uint32_t(c.width + c.blocking));
        Open o(put("laid.pic", laid.b.finish()));
        ASSERT_NE(o.obj, nullptr);
        ASSERT_EQ(o.stored(0), laid.lines[0]);
        for (int k = 0; k < c.height; ++k)
            ASSERT_EQ(o.st()->scan_offsets[k], int64_t(laid.starts[size_t(k)])) << "stored scanline " << k;
        for (int k : orders(c.height))
            ASSERT_EQ(o.stored(k), laid.lines[size_t(k)]) << "stored scanline " << k;
    }
}

// The index as the format defines it, walked byte by byte over the file:
// the scanline starts it finds, fewer when the walk fails before the last
// scanline (a head or a run body past the end, an invalid kind, a run of
// more entries than the width).
std::vector<int64_t> reference_index(const Bytes &file, const pxrfix::Header &h, int ps,
                                     std::vector<size_t> *heads = nullptr) {
    const size_t block = size_t(h.blocking), size = file.size();
    const int width = h.tile_width;
    std::vector<int64_t> starts{int64_t(h.tile_ptr)};
    size_t pos = h.tile_ptr;
    for (int k = 1; k < h.tile_height; ++k) {
        for (int64_t pixels = 0; pixels < width;) {
            uint8_t b0 = 0, b1 = 0;
            for (bool whole = false; !whole;) {
                if (pos >= size) return starts;
                b0 = file[pos++];
                if (pos % block == 0) continue;
                if (pos >= size) return starts;
                b1 = file[pos++];
                whole = pos % block != 0;
            }
            if (heads) heads->push_back(pos - 2);
            const int n = (b0 | (b1 & 0x0F) << 8) + 1, kind = b1 >> 4;
            if (kind == 0) {
                pos = (pos / block + 1) * block;
            } else if (kind == 1 || kind == 3) {
                pos += size_t(n) * size_t(kind == 1 ? ps : ps - 1) + (kind == 3 ? 1 : 0);
                pixels += n;
            } else if (kind == 2 || kind == 4) {
                if (n > width) return starts;
                if (kind == 4) ++pos;
                const size_t entry = size_t(kind == 2 ? ps + 1 : ps);
                if (pos + size_t(n) * entry > size) return starts;
                for (int e = 0; e < n; ++e) pixels += file[pos + size_t(e) * entry] + 1;
                pos += size_t(n) * entry;
            } else {
                return starts;
            }
        }
        starts.push_back(int64_t(pos));
    }
    return starts;
}

TEST_F(PxrDecode, IndexAgreesWithTheFormatOnDamagedFiles) {
    // files large enough for the blocks to be walked side by side, with a
    // few bytes overwritten (in a head, another kind or count, so that the
    // walk goes astray or meets an invalid packet) or cut short: the index
    // records what a walk byte by byte records, and the first request fails
    // exactly when that walk stops early
    Random rnd{23};
    int failed_builds = 0, damaged_builds = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const bool matte = round % 2 == 1;
        WriterLaid laid(400, 500, matte, 8192, uint32_t(100 + round));
        Bytes file = laid.b.finish();
        std::vector<size_t> heads;
        reference_index(file, laid.b.header(), laid.b.pixel_size(), &heads);
        // by turns: bytes anywhere (mostly pixels, which the walk passes
        // over), bytes of heads, a cut
        const int flips = round % 3 == 2 ? 0 : 1 + rnd.below(3);
        for (int f = 0; f < flips; ++f) {
            const size_t at = round % 3 == 0
                                  ? 8192 + size_t(rnd.below(int(file.size() - 8192)))
                                  : heads[size_t(rnd.below(int(heads.size())))] + size_t(rnd.below(2));
            file[at] = uint8_t(rnd.next());
        }
        if (round % 3 == 2) file.resize(8192 + size_t(rnd.below(int(file.size() - 8192))));
        const std::vector<int64_t> want = reference_index(file, laid.b.header(), laid.b.pixel_size());

        Open o(put("damaged.pic", file));
        ASSERT_NE(o.obj, nullptr);
        const size_t height = size_t(laid.b.header().tile_height);
        const bool built = want.size() == height;
        (built ? damaged_builds : failed_builds) += file != laid.b.finish();
        // the first request builds the index; damage inside the scanline may
        // fail it as well, so only a failed build says what it returns
        const std::optional<Bytes> first = o.stored(0);
        if (!built) {
            EXPECT_EQ(first, std::nullopt);
        }
        ASSERT_NE(o.st()->scan_offsets, nullptr);
        for (size_t k = 0; k < height; ++k)
            ASSERT_EQ(o.st()->scan_offsets[k], k < want.size() ? want[k] : kPxrNoOffset) << "entry " << k;
        if (!built) {
            EXPECT_EQ(o.stored(int(want.size())), std::nullopt);
            EXPECT_EQ(tav__err, TAV_EREAD);
        }
    }
    // the damage both stopped walks and went through them
    EXPECT_GT(failed_builds, 0);
    EXPECT_GT(damaged_builds, 0);
}

}  // namespace
