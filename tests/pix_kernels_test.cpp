// The pixel kernels: every wide kernel against the reference on widths that
// cover no wide step, one, many and the tails after them, 3 and 4 channels,
// 8- and 12-bit samples; buffers sized exactly (so that the sanitizer build
// sees any read past them) with a guard after each output. The reference
// itself is checked on small hand-made cases.
#include "pix_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using pix::Kernels;
using pix::Level;

std::vector<size_t> widths() {
    std::vector<size_t> w;
    for (size_t n = 1; n <= 70; ++n) w.push_back(n);
    for (size_t n : {2729, 2730, 5000}) w.push_back(n);
    return w;
}

// The wide levels this build and this CPU run.
std::vector<const Kernels *> wide_levels() {
    std::vector<const Kernels *> v;
    for (int l = 1; l < pix::kLevels; ++l)
        if (const Kernels *k = pix::kernels_at(Level(l))) v.push_back(k);
    return v;
}

const Kernels &ref() {
    return *pix::kernels_at(Level::kScalar);
}

// n pixels of b bytes where about half equal their left neighbour and the
// others differ from it in one byte only, at any place in the pixel; 12-bit
// samples (big-endian pairs) keep their top nibble clear.
std::vector<uint8_t> pixels(size_t n, size_t b, bool twelve, std::mt19937 &rng) {
    std::vector<uint8_t> line(n * b);
    for (size_t i = 0; i < line.size(); ++i) line[i] = uint8_t(rng());
    for (size_t p = 1; p < n; ++p) {
        uint8_t *px = line.data() + p * b;
        memcpy(px, px - b, b);
        if (rng() % 2) px[rng() % b] ^= uint8_t(1 + rng() % 255);
    }
    if (twelve)
        for (size_t i = 0; i < line.size(); i += 2) line[i] &= 0x0F;
    return line;
}

// Every edge BitEdges gives for these words of neighbour bits.
std::vector<size_t> edges(const std::vector<uint64_t> &bits) {
    std::vector<size_t> out;
    pix::BitEdges walk(bits.data(), bits.size());
    for (size_t at; walk.next(at);) out.push_back(at);
    return out;
}

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

// An output of n bytes with a guard after it.
struct Out {
    std::vector<uint8_t> bytes;
    explicit Out(size_t n) : bytes(n + kGuardBytes, kGuard) {}
    uint8_t *data() { return bytes.data(); }
    bool guard_intact(size_t n) const {
        for (size_t i = n; i < bytes.size(); ++i)
            if (bytes[i] != kGuard) return false;
        return true;
    }
};

std::string where(const Kernels &k, const char *kernel, int c, size_t n) {
    return std::string(pix::level_name(k.level)) + " " + kernel + " channels/bytes " + std::to_string(c) +
           " width " + std::to_string(n);
}

TEST(PixKernels, InterleaveMatchesReference) {
    std::mt19937 rng(1);
    for (const Kernels *k : wide_levels())
        for (int c : {3, 4})
            for (size_t n : widths()) {
                std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(c), std::vector<uint8_t>(n));
                std::vector<std::vector<uint16_t>> wide(static_cast<size_t>(c), std::vector<uint16_t>(n));
                const uint8_t *rows[4];
                const uint16_t *wrows[4];
                for (int ch = 0; ch < c; ++ch) {
                    for (size_t x = 0; x < n; ++x) {
                        planes[size_t(ch)][x] = uint8_t(rng());
                        wide[size_t(ch)][x] = uint16_t(rng() % 4096);
                    }
                    rows[ch] = planes[size_t(ch)].data();
                    wrows[ch] = wide[size_t(ch)].data();
                }
                const size_t bytes = n * size_t(c);
                Out want(bytes), got(bytes);
                pix::interleave8(ref(), c, want.data(), rows, n);
                pix::interleave8(*k, c, got.data(), rows, n);
                EXPECT_EQ(got.bytes, want.bytes) << where(*k, "interleave8", c, n);

                Out want16(2 * bytes), got16(2 * bytes);
                pix::interleave16be(ref(), c, want16.data(), wrows, n);
                pix::interleave16be(*k, c, got16.data(), wrows, n);
                EXPECT_EQ(got16.bytes, want16.bytes) << where(*k, "interleave16be", c, n);
                EXPECT_TRUE(got.guard_intact(bytes) && got16.guard_intact(2 * bytes))
                    << where(*k, "interleave", c, n);
            }
}

TEST(PixKernels, SplitMatchesReference) {
    std::mt19937 rng(2);
    // from column 0 and from an odd column, as a packet in mid-line does
    for (const Kernels *k : wide_levels())
        for (int c : {2, 3, 4})
            for (size_t x : {size_t(0), size_t(7)})
                for (size_t n : widths()) {
                    const std::vector<uint8_t> in = pixels(n, size_t(c), false, rng);
                    std::vector<Out> want, got;
                    uint8_t *want_rows[4], *got_rows[4];
                    for (int ch = 0; ch < c; ++ch) {
                        want.emplace_back(x + n);
                        got.emplace_back(x + n);
                    }
                    for (int ch = 0; ch < c; ++ch) {
                        want_rows[ch] = want[size_t(ch)].data();
                        got_rows[ch] = got[size_t(ch)].data();
                    }
                    pix::split8(ref(), c, in.data(), want_rows, x, n);
                    pix::split8(*k, c, in.data(), got_rows, x, n);
                    for (int ch = 0; ch < c; ++ch) {
                        EXPECT_EQ(got[size_t(ch)].bytes, want[size_t(ch)].bytes)
                            << where(*k, "split8", c, n) << " from " << x << " row " << ch;
                        EXPECT_TRUE(got[size_t(ch)].guard_intact(x + n)) << where(*k, "split8", c, n);
                    }
                }
}

TEST(PixKernels, EqualBitsMatchReference) {
    std::mt19937 rng(3);
    for (const Kernels *k : wide_levels())
        for (int b : {3, 4, 6, 8})
            for (size_t n : widths()) {
                const std::vector<uint8_t> line = pixels(n, size_t(b), b > 4, rng);
                // stale bits in the output must not survive
                std::vector<uint64_t> want(pix::equal_words(n), ~uint64_t(0)), got = want;
                pix::equal_bits_for(ref(), b)(line.data(), n, want.data());
                pix::equal_bits_for(*k, b)(line.data(), n, got.data());
                EXPECT_EQ(got, want) << where(*k, "equal_bits", b, n);
            }
}

// The levels that must be there: all but the reference are missing only in
// a portable build or on another machine, and the best one is the choice.
TEST(PixKernels, DispatchPicksTheBestLevel) {
    ASSERT_NE(pix::kernels_at(Level::kScalar), nullptr);
#if defined(KX_PIX_X86)
    EXPECT_NE(pix::kernels_at(Level::kSse2), nullptr);
    // the dispatch asks the CPU itself: it agrees with the compiler's test
    __builtin_cpu_init();
    EXPECT_EQ(pix::kernels_at(Level::kSse2) != nullptr, bool(__builtin_cpu_supports("sse2")));
    EXPECT_EQ(pix::kernels_at(Level::kSsse3) != nullptr, bool(__builtin_cpu_supports("ssse3")));
    EXPECT_EQ(pix::kernels_at(Level::kAvx2) != nullptr, bool(__builtin_cpu_supports("avx2")));
#else
    for (int l = 1; l < pix::kLevels; ++l) EXPECT_EQ(pix::kernels_at(Level(l)), nullptr);
#endif
    int best = 0;
    for (int l = 0; l < pix::kLevels; ++l)
        if (pix::kernels_at(Level(l))) best = l;
    EXPECT_EQ(int(pix::kernels().level), best) << pix::level_name(pix::kernels().level);
}

TEST(PixKernels, ReferenceOnHandMadeRows) {
    const uint8_t r[] = {1, 2}, g[] = {3, 4}, b[] = {5, 6}, m[] = {7, 8};
    const uint8_t *rows[] = {r, g, b, m};
    uint8_t out[8] = {};
    pix::interleave8(ref(), 3, out, rows, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));
    pix::interleave8(ref(), 4, out, rows, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 3, 5, 7, 2, 4, 6, 8}));

    const uint16_t wr[] = {0x0ABC}, wg[] = {0x0123}, wb[] = {0x0FFF};
    const uint16_t *wrows[] = {wr, wg, wb};
    pix::interleave16be(ref(), 3, out, wrows, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x0A, 0xBC, 0x01, 0x23, 0x0F, 0xFF}));

    const uint8_t px[] = {10, 11, 12, 20, 21, 22};
    uint8_t s0[3] = {}, s1[3] = {}, s2[3] = {};
    uint8_t *split_rows[] = {s0, s1, s2};
    pix::split8(ref(), 3, px, split_rows, 1, 2);
    EXPECT_EQ(std::vector<uint8_t>(s0, s0 + 3), (std::vector<uint8_t>{0, 10, 20}));
    EXPECT_EQ(std::vector<uint8_t>(s2, s2 + 3), (std::vector<uint8_t>{0, 12, 22}));

    // A A B B B C, pixels of three bytes, B differing from A in its last byte
    // only: bits 0, 2 and 3; the last pixel has no neighbour
    const uint8_t line[] = {1, 2, 3, 1, 2, 3, 1, 2, 4, 1, 2, 4, 1, 2, 4, 9, 9, 9};
    uint64_t bits = ~uint64_t(0);
    pix::equal_bits_for(ref(), 3)(line, 6, &bits);
    EXPECT_EQ(bits, 0b1101u);
    // stretches of equal neighbours: pixels 0-1 and 2-4
    EXPECT_EQ(edges({bits}), (std::vector<size_t>{0, 1, 2, 4}));
}

// Edges within a word, across words and where a word ends, as the encoder
// walks them from the neighbour bits.
TEST(PixKernels, BitEdgesAcrossWords) {
    const uint64_t ones = ~uint64_t(0);
    const struct {
        const char *name;
        std::vector<uint64_t> bits;
        std::vector<size_t> edges;
    } cases[] = {
        {"none", {0, 0, 0}, {}},
        {"one pixel in the second word", {0, uint64_t(1) << 5, 0}, {69, 70}},
        {"a stretch across a word boundary", {uint64_t(0xF) << 60, 0x7}, {60, 67}},
        {"a stretch that ends with its word", {ones, 0}, {0, 64}},
        {"a stretch that starts a word", {0, 0x3}, {64, 66}},
        // 190 pixels all equal but 138 (and the last, which has no neighbour)
        {"all but two", {ones, ones, (uint64_t(1) << 61) - 1 - (uint64_t(1) << 10)}, {0, 138, 139, 189}},
        {"every other pixel", {0x5}, {0, 1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edges(c.bits), c.edges);
    }
}

}  // namespace
