// The base utilities: interned strings and their helpers, pooled strings,
// arenas and free lists, with the figures of this machine's 8-byte pointers
// (link words and rounding units of 8 bytes; the size classes unchanged).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "kx_dst.h"
#include "kx_error.h"
#include "kx_str.h"
#include "kx_test_hooks.h"
#include "messages.h"
#include "reports.h"

namespace {

constexpr size_t kLink = sizeof(void *);
static_assert(kLink == 8, "the figures below are those of 8-byte pointers");

int sign(int v) {
    return (v > 0) - (v < 0);
}

// The hash's plain rule, byte by byte, against which the unrolled one is checked.
unsigned plain_hash(const std::string &s, unsigned m) {
    uint32_t h = 0;
    for (unsigned char b : s) h = h * 33u + b;
    return s.empty() ? 0 : h % m;
}

// ---- interned strings and their helpers

TEST(StrHash, KnownValues) {
    struct Case {
        const char *text;
        unsigned modulus;
        int bucket;
    };
    const Case cases[] = {
        {nullptr, 1023, 0},
        {nullptr, 1, 0},
        {"", 1023, 0},
        {"", 7, 0},
        {"a", 1023, 97},
        {"a", 10, 7},
        {"\xff", 1023, 255},
        {"\xff", 100, 55},  // bytes are unsigned
        {"\xff\xfe", 1023, 485},
        {"abc", 1023, 528},                                         // h = 108966
        {"The quick brown fox jumps over the lazy dog", 1023, 83},  // wraps in 32 bits
        {"The quick brown fox jumps over the lazy dog", 7, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(STR_hash(c.text, c.modulus), c.bucket)
            << (c.text ? c.text : "(null)") << " % " << c.modulus;
}

TEST(StrHash, UnrolledLoopMatchesByteRuleForEveryLength) {
    // lengths 1..40 cover every remainder modulo 8 and several full passes
    std::string s;
    for (int n = 1; n <= 40; ++n) {
        s += static_cast<char>(0x80 + n * 7);  // high bytes too
        for (unsigned m : {1023u, 1u, 97u, 0x80000000u})
            ASSERT_EQ(unsigned(STR_hash(s.c_str(), m)), plain_hash(s, m)) << "length " << n << " mod " << m;
    }
}

TEST(StrCompare, OrderAndNulls) {
    struct Case {
        const char *a;
        const char *b;
        int want;  // sign, or the exact difference when exact is set
        bool exact;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0, true},     {nullptr, "", -1, false},   {"", nullptr, 1, false},
        {nullptr, "abc", -1, false},     {"abc", nullptr, 1, false}, {"", "", 0, true},
        {"abc", "abc", 0, true},         {"ab", "abc", -'c', true},  // a beginning sorts first
        {"abc", "ab", 'c', true},        {"abd", "abc", 1, true},    {"a", "b", -1, true},
        {"\xff", "z", 0xff - 'z', true},  // 255 after every letter: unsigned bytes
        {"Z", "a", 'Z' - 'a', true},
    };
    for (const Case &c : cases) {
        int got = STR_compare(c.a, c.b);
        if (c.exact)
            EXPECT_EQ(got, c.want) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
        else
            EXPECT_EQ(sign(got), c.want) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
}

TEST(StrLengthSaveMore, HeapTexts) {
    EXPECT_EQ(STR_length(nullptr), 0);
    EXPECT_EQ(STR_length(""), 0);
    EXPECT_EQ(STR_length("hello"), 5);

    const char text[] = "a text";
    char *copy = STR_save(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    free(copy);

    char *empty = STR_more(nullptr, 0);  // one byte, an empty text
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    free(empty);

    char *p = STR_save("abcdef");
    ASSERT_NE(p, nullptr);
    p = STR_more(p, 20);  // grows, content kept
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abcdef");
    strcat(p, "0123456789abcd");  // the 20 characters fit
    EXPECT_EQ(strlen(p), 20u);
    p = STR_more(p, 3);  // shrinks to at most 3 characters
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    free(p);
}

TEST(StrDefine, SharedCopyCountedAndReleased) {
    char text[] = "interned-once";
    char *first = STR_define(text);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, text);
    EXPECT_STREQ(first, text);
    char *second = STR_define(text);
    EXPECT_EQ(second, first);
    EXPECT_EQ(STR_count_of(text), 2);

    EXPECT_EQ(STR_undefine(first), 0);
    EXPECT_EQ(STR_count_of(text), 1);  // the entry stays
    EXPECT_STREQ(first, "interned-once");
    // matched by content: another pointer to the same bytes releases it
    EXPECT_EQ(STR_undefine(text), 0);
    EXPECT_EQ(STR_count_of(text), 0);

    char *again = STR_define(text);  // a fresh entry
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again, text);
    EXPECT_EQ(STR_count_of(text), 1);
    STR_undefine(text);
}

TEST(StrDefine, TextsSharingABucket) {
    // three texts of one bucket: each is found, and unlinking one in the
    // middle of the chain (newest first) keeps the others
    std::vector<std::string> same;
    const int target = STR_hash("bucket-mate-0", STR_TABLE_SIZE);
    same.push_back("bucket-mate-0");
    for (int i = 1; same.size() < 3 && i < 1000000; ++i) {
        std::string s = "bucket-mate-" + std::to_string(i);
        if (STR_hash(s.c_str(), STR_TABLE_SIZE) == target) same.push_back(s);
    }
    ASSERT_EQ(same.size(), 3u);
    char *p[3];
    for (int i = 0; i < 3; ++i) {
        p[i] = STR_define(same[size_t(i)].c_str());
        ASSERT_NE(p[i], nullptr);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(STR_define(same[size_t(i)].c_str()), p[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(STR_count_of(same[size_t(i)].c_str()), 2);
    // the middle of the chain: defined second
    STR_undefine(same[1].c_str());
    STR_undefine(same[1].c_str());
    EXPECT_EQ(STR_count_of(same[1].c_str()), 0);
    EXPECT_EQ(STR_count_of(same[0].c_str()), 2);
    EXPECT_EQ(STR_count_of(same[2].c_str()), 2);
    EXPECT_EQ(STR_define(same[0].c_str()), p[0]);
    EXPECT_EQ(STR_define(same[2].c_str()), p[2]);
    for (int i : {0, 2})
        for (int k = 0; k < 3; ++k) STR_undefine(same[size_t(i)].c_str());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(STR_count_of(same[size_t(i)].c_str()), 0);
}

TEST(StrDefine, UndefineArray) {
    EXPECT_EQ(STR_undefine_array(nullptr), 0);

    auto **only_end = static_cast<char **>(malloc(sizeof(char *)));
    only_end[0] = nullptr;
    EXPECT_EQ(STR_undefine_array(only_end), 0);  // frees just the array (leak checkers see it)

    auto **arr = static_cast<char **>(malloc(3 * sizeof(char *)));
    arr[0] = STR_define("array-one");
    arr[1] = STR_define("array-two");
    arr[2] = nullptr;
    STR_define("array-two");
    EXPECT_EQ(STR_undefine_array(arr), 0);
    EXPECT_EQ(STR_count_of("array-one"), 0);
    EXPECT_EQ(STR_count_of("array-two"), 1);
    STR_undefine("array-two");
}

// ---- pooled strings

TEST(DstPool, SizeClassLimits) {
    struct Case {
        int n;
        int cls;
    };
    // the last ones: lengths for which n + 2 leaves the int range
    constexpr int top = INT32_MAX;
    const Case cases[] = {
        {-1, -1},  {0, 0},     {5, 0},       {6, 1},        {13, 1},       {14, 2},   {29, 2},  {30, 3},
        {61, 3},   {62, 4},    {125, 4},     {126, 5},      {253, 5},      {254, 6},  {509, 6}, {510, 7},
        {1021, 7}, {1022, -1}, {100000, -1}, {top - 2, -1}, {top - 1, -1}, {top, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DST_ds_class(c.n), c.cls) << c.n;
        const DST_arena before = *DST_ds_pool();
        int free_before[DST_CLASS_COUNT];
        for (int k = 0; k < DST_CLASS_COUNT; ++k) free_before[k] = DST_ds_free_count(k);
        char *p = DST_ds_alloc(c.n);
        if (c.cls < 0) {
            EXPECT_EQ(p, nullptr) << c.n;
            // a refused length touches neither the arena nor a free list
            const DST_arena after = *DST_ds_pool();
            EXPECT_EQ(after.blocks, before.blocks) << c.n;
            EXPECT_EQ(after.next_free, before.next_free) << c.n;
            EXPECT_EQ(after.bytes_left, before.bytes_left) << c.n;
            for (int k = 0; k < DST_CLASS_COUNT; ++k)
                EXPECT_EQ(DST_ds_free_count(k), free_before[k]) << c.n << " class " << k;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.n;
        EXPECT_EQ(static_cast<unsigned char>(p[-1]), unsigned(c.cls)) << c.n;
        EXPECT_EQ(p[0], '\0') << c.n;  // a fresh slot reads as an empty text
        memset(p, 'x', size_t(c.n));   // the room promised (sanitizers watch the rest)
        p[c.n] = '\0';
        EXPECT_EQ(strlen(p), size_t(c.n));
        DST_ds_free(p);
    }
}

TEST(DstPool, CopyKeepsTextAndRefusesLongOnes) {
    EXPECT_EQ(DST_ds_copy(nullptr), nullptr);
    char *e = DST_ds_copy("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[-1], 0);
    EXPECT_STREQ(e, "");

    const std::string longest(1021, 'q'), too_long(1022, 'q');
    char *l = DST_ds_copy(longest.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[-1], 7);
    EXPECT_EQ(l, longest);
    EXPECT_EQ(DST_ds_copy(too_long.c_str()), nullptr);

    char *m = DST_ds_copy("pooled label");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[-1], 1);
    EXPECT_STREQ(m, "pooled label");
    for (char *p : {e, l, m}) DST_ds_free(p);
    DST_ds_free(nullptr);  // ignored
}

TEST(DstPool, ReleasedSlotIsReusedByItsClassOnly) {
    DST_ds_purge();
    char *a = DST_ds_copy("abc");  // class 0
    ASSERT_NE(a, nullptr);
    DST_ds_free(a);
    EXPECT_EQ(DST_ds_free_count(0), 1);
    char *other = DST_ds_alloc(10);  // class 1 must not take it
    EXPECT_NE(other, a);
    char *same = DST_ds_alloc(5);  // class 0 does
    EXPECT_EQ(same, a);
    EXPECT_EQ(DST_ds_free_count(0), 0);

    // last in, first out
    char *b = DST_ds_alloc(1);
    DST_ds_free(same);
    DST_ds_free(b);
    EXPECT_EQ(DST_ds_alloc(0), b);
    EXPECT_EQ(DST_ds_alloc(0), same);

    // purge: the lists are empty, texts in use untouched
    char *keep = DST_ds_copy("keep");
    DST_ds_free(b);
    DST_ds_free(other);
    DST_ds_purge();
    for (int c = 0; c < DST_CLASS_COUNT; ++c) EXPECT_EQ(DST_ds_free_count(c), 0) << c;
    EXPECT_EQ(DST_ds_free_count(8), -1);
    EXPECT_NE(DST_ds_alloc(0), b);
    EXPECT_STREQ(keep, "keep");
    DST_ds_free(keep);
    DST_ds_free(same);
}

TEST(DstPool, BlocksOfThePoolArena) {
    const DST_arena *pool = DST_ds_pool();
    EXPECT_EQ(pool->bsize, 1024);
    DST_ds_purge();

    // a class-7 slot (1024 bytes) cannot share a standard block with its
    // link word: a block of its own, nothing left in it
    void *before = pool->blocks;
    char *big = DST_ds_alloc(600);
    ASSERT_NE(big, nullptr);
    EXPECT_NE(pool->blocks, before);
    EXPECT_EQ(big - 1, static_cast<char *>(pool->blocks) + kLink);
    EXPECT_EQ(pool->bytes_left, 0);
    void *own = pool->blocks;
    void *older;
    memcpy(&older, own, kLink);
    EXPECT_EQ(older, before);  // linked to the block before it

    // so the next slot to be carved opens a standard block of 1024 bytes:
    // 1016 after the link word, 127 slots of class 0
    char *first = DST_ds_alloc(0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(pool->blocks, own);
    EXPECT_EQ(first - 1, static_cast<char *>(pool->blocks) + kLink);
    EXPECT_EQ(pool->bytes_left, 1024 - int(kLink) - 8);
    void *standard = pool->blocks;
    std::vector<char *> slots{first};
    for (int i = 1; i < 127; ++i) {
        slots.push_back(DST_ds_alloc(i % 6));
        ASSERT_EQ(slots.back() - slots[slots.size() - 2], 8) << i;  // adjacent
    }
    EXPECT_EQ(pool->blocks, standard);
    EXPECT_EQ(pool->bytes_left, 0);
    char *next = DST_ds_alloc(0);
    EXPECT_NE(pool->blocks, standard);
    EXPECT_EQ(next - 1, static_cast<char *>(pool->blocks) + kLink);
    for (char *p : slots) DST_ds_free(p);
    DST_ds_free(next);
    DST_ds_free(big);
    EXPECT_EQ(DST_ds_free_count(0), 128);
    EXPECT_EQ(DST_ds_free_count(7), 1);
    DST_ds_purge();
}

// ---- arenas

TEST(DstArena, InitBlockSizes) {
    struct Case {
        unsigned capacity;
        int bsize;
    };
    // below 4 the default; else rounded up to 8 and the 8-byte link word added
    const Case cases[] = {{0, 512}, {1, 512}, {2, 512},   {3, 512},     {4, 16},     {5, 16},
                          {8, 16},  {9, 24},  {100, 112}, {1016, 1024}, {1020, 1032}};
    for (const Case &c : cases) {
        DST_arena *a = DST_mem_init(c.capacity);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->bsize, c.bsize) << c.capacity;
        EXPECT_EQ(a->blocks, nullptr);
        EXPECT_EQ(a->next_free, nullptr);
        EXPECT_EQ(a->bytes_left, 0);
        DST_mem_free(a);
    }
    EXPECT_EQ(DST_mem_init(0xFFFFFFF0u), nullptr);  // a block size beyond 32 bits
}

TEST(DstArena, PiecesRoundedAlignedAndAdjacent) {
    DST_arena *a = DST_mem_init(0);
    EXPECT_EQ(DST_mem_ptr(a, 0), nullptr);  // no block yet, nothing consumed
    EXPECT_EQ(a->blocks, nullptr);

    char *p = static_cast<char *>(DST_mem_ptr(a, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, static_cast<char *>(a->blocks) + kLink);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLink, 0u);
    EXPECT_EQ(a->bytes_left, 512 - 8 - 8);
    for (int n : {2, 3, 4, 5, 8}) {  // each consumes 8
        char *q = static_cast<char *>(DST_mem_ptr(a, n));
        EXPECT_EQ(q, p + 8) << n;
        p = q;
    }
    EXPECT_EQ(DST_mem_ptr(a, 0), p + 8);  // next_free, unchanged
    char *q = static_cast<char *>(DST_mem_ptr(a, 9));
    EXPECT_EQ(q, p + 8);
    EXPECT_EQ(DST_mem_ptr(a, 1), q + 16);
    EXPECT_EQ(a->bytes_left, 512 - 8 - 8 * 6 - 16 - 8);
    DST_mem_free(a);
}

TEST(DstArena, OversizeRequestsGetABlockOfTheirOwn) {
    DST_arena *a = DST_mem_init(0);
    char *small = static_cast<char *>(DST_mem_ptr(a, 8));
    void *first = a->blocks;
    char *big = static_cast<char *>(DST_mem_ptr(a, 600));  // 600 + 8 > 512
    ASSERT_NE(big, nullptr);
    EXPECT_NE(a->blocks, first);
    EXPECT_EQ(big, static_cast<char *>(a->blocks) + kLink);
    EXPECT_EQ(a->bytes_left, 0);
    memset(big, 0x5A, 600);  // all of it is the caller's
    void *own = a->blocks;
    void *link;
    memcpy(&link, own, kLink);
    EXPECT_EQ(link, first);

    // what the first block had left is not used again: a new standard block
    char *after = static_cast<char *>(DST_mem_ptr(a, 8));
    EXPECT_NE(a->blocks, own);
    EXPECT_EQ(after, static_cast<char *>(a->blocks) + kLink);
    EXPECT_EQ(a->bytes_left, 512 - 8 - 8);
    memcpy(&link, a->blocks, kLink);
    EXPECT_EQ(link, own);

    // a request that exactly fills a standard block beside its link word
    char *exact = static_cast<char *>(DST_mem_ptr(a, 504));
    EXPECT_EQ(exact, static_cast<char *>(a->blocks) + kLink);
    EXPECT_EQ(a->bytes_left, 0);
    (void)small;
    DST_mem_free(a);  // four blocks and the record; leak checkers watch
    DST_mem_free(nullptr);
}

TEST(DstArena, StringCopies) {
    DST_arena *a = DST_mem_init(16);           // bsize 24: 16 bytes of pieces per block
    char *s1 = DST_mem_str_ptr(a, "0123456");  // 8 bytes
    char *s2 = DST_mem_str_ptr(a, "abcdefg");  // 8 bytes, same block
    char *s3 = DST_mem_str_ptr(a, "longer than a block");
    ASSERT_TRUE(s1 && s2 && s3);
    EXPECT_EQ(s2, s1 + 8);
    EXPECT_STREQ(s1, "0123456");
    EXPECT_STREQ(s2, "abcdefg");
    EXPECT_STREQ(s3, "longer than a block");
    EXPECT_STREQ(DST_mem_str_ptr(a, ""), "");
    DST_mem_free(a);
}

// ---- free lists

TEST(DstFreeList, LastReleasedFirstOut) {
    void *head = nullptr;
    EXPECT_EQ(DST_free(nullptr, head), nullptr);
    void *n1 = DST_malloc(&head, 32);  // empty list: a new block
    void *n2 = DST_malloc(&head, 32);
    ASSERT_TRUE(n1 && n2);
    EXPECT_NE(n1, n2);
    memset(n1, 1, 32);
    head = DST_free(n1, head);
    EXPECT_EQ(head, n1);
    head = DST_free(n2, head);
    EXPECT_EQ(head, n2);
    void *link;
    memcpy(&link, n2, sizeof link);
    EXPECT_EQ(link, n1);  // linked through the first word
    EXPECT_EQ(DST_free(nullptr, head), n2);

    EXPECT_EQ(DST_malloc(&head, 4096), n2);  // whatever size is asked
    EXPECT_EQ(head, n1);
    head = DST_free(n2, head);
    head = DST_purge(head);  // both nodes back to the heap
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(DST_purge(nullptr), nullptr);
}

TEST(DstFreeList, FailedAllocationIsReported) {
    ERR_set_quiet(1);
    ERR_clear_reports();
    void *head = nullptr;
    EXPECT_EQ(DST_malloc(&head, -1), nullptr);  // no heap block of that size
    EXPECT_EQ(head, nullptr);
    ASSERT_EQ(ERR_report_count(), 1);
    EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(no_memory)));
}

}  // namespace
