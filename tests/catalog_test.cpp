// The host's message catalog: the built one holds every catalogued text of
// the message table with its default text; KX_MSG_CAT names another one,
// whose texts then win; without a catalog every text is its default. The
// Pixar plug-in's extension follows the catalog in use.
#include <gtest/gtest.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "GENSRC/kx_msgtable.h"
#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "messages.h"
#include "reports.h"
#include "test_files.h"

namespace {

class Catalog : public ::testing::Test {
   protected:
    void SetUp() override {
        ERR_set_quiet(1);
        ERR_clear_reports();
        unsetenv("KX_MSG_CAT");
        KX_unload_plugins();
    }
    void TearDown() override {
        unsetenv("KX_MSG_CAT");
        KX_open_catalog();
        KX_unload_plugins();
    }
    // The extension the Pixar plug-in publishes when loaded under the current catalog.
    static std::string pixar_extension() {
        KX_unload_plugins();
        if (KX_load_plugins(KX_BUILD_DIR "/plug-ins") != 1) return "(not loaded)";
        const kx_plugin *p = KX_find_plugin("pxr");
        std::string ext = p && p->extension ? p->extension : "(none)";
        KX_unload_plugins();
        return ext;
    }
};

TEST_F(Catalog, TheBuiltCatalogHoldsEveryTextOfTheTable) {
    KX_open_catalog();  // beside the library: build/share/kxtav/kxtav.cat
    ASSERT_NE(tav__msg_cat, (nl_catd)-1);
    int messages = 0, literals = 0;
    static const char kMissing[] = "\x01missing";
    for (int i = 0; i < kx_msg_table_size; ++i) {
        const kx_msg_entry &e = kx_msg_table[i];
        const char *got = catgets(tav__msg_cat, e.set, e.number, kMissing);
        ASSERT_NE(got, kMissing) << e.set << "/" << e.number << " " << e.symbol;
        EXPECT_STREQ(got, e.text) << e.set << "/" << e.number << " " << e.symbol;
        (e.set == TAV_SET_MESSAGES ? messages : literals) += 1;
    }
    EXPECT_GT(messages, 30);
    EXPECT_GT(literals, 5);
    // the generated table is the catalog's source: an entry by name
    EXPECT_STREQ(catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PXR_PIC_extension, ""), ".pic");
    EXPECT_EQ(pixar_extension(), ".pic");
}

// The default texts, word for word, of the messages and literals that the
// other tests name and build their expectations from, as
// tests/fixtures/default_texts.txt holds them: the one place besides the
// message table where they are written out. Each is the generated table's
// text and the built catalog's.
TEST_F(Catalog, DefaultTextsOfTheNamedMessages) {
    KX_open_catalog();
    ASSERT_NE(tav__msg_cat, (nl_catd)-1);
    std::istringstream lines(kxtest::read_file(KX_SOURCE_DIR "/tests/fixtures/default_texts.txt"));
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int set = 0;
        std::string name, text;
        fields >> set >> name;
        std::getline(fields >> std::ws, text);
        SCOPED_TRACE(testing::Message() << set << " " << name);
        const kx_msg_entry *entry = nullptr;
        for (int i = 0; i < kx_msg_table_size && !entry; ++i)
            if (kx_msg_table[i].set == set && name == kx_msg_table[i].symbol) entry = &kx_msg_table[i];
        ASSERT_NE(entry, nullptr) << "not in the message table";
        EXPECT_EQ(entry->text, text);
        EXPECT_EQ(catgets(tav__msg_cat, set, entry->number, ""), text);
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

TEST_F(Catalog, ACatalogNamedByTheEnvironmentWins) {
    setenv("KX_MSG_CAT", KX_OVERRIDE_CAT, 1);
    KX_open_catalog();
    ASSERT_NE(tav__msg_cat, (nl_catd)-1);
    EXPECT_STREQ(catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PXR_PIC_extension, "default"), ".pxr");
    EXPECT_EQ(pixar_extension(), ".pxr");

    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_plugin_not_loaded, KX_WARNING,
                   err_tav_STR_plugin_not_loaded, "a.so", "why");
    EXPECT_STREQ(ERR_last_report(0)->text, "catalog text: a.so / why");
    // a text that asks for fewer of the arguments is fine
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_plugin_init_failed, KX_WARNING,
                   err_tav_STR_plugin_init_failed, "b.so");
    EXPECT_STREQ(ERR_last_report(0)->text, "catalog text without conversions");
    // a message the catalog lacks: the default
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_file_open, KX_ERROR, err_tav_STR_bad_file_open,
                   "c.pic", "gone");
    EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(bad_file_open, "c.pic", "gone")));
}

TEST_F(Catalog, TextsAskingForOtherArgumentsAreNotFormatted) {
    // an int and a %n where texts are passed, or arguments by position:
    // formatting those would read or write what the caller never gave
    setenv("KX_MSG_CAT", KX_OVERRIDE_CAT, 1);
    KX_open_catalog();
    ASSERT_NE(tav__msg_cat, (nl_catd)-1);
    ASSERT_STREQ(catgets(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_plugin_bad_version, ""),
                 "catalog text: %d%n %s");
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_plugin_bad_version, KX_WARNING,
                   err_tav_STR_plugin_bad_version, "d.so", "2.2", "2.3");
    EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(plugin_bad_version, "d.so", "2.2", "2.3"), KX_WARNING));
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_plugin_bad_type, KX_WARNING,
                   err_tav_STR_plugin_bad_type, "e.so", "sound", "image");
    EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(plugin_bad_type, "e.so", "sound", "image"), KX_WARNING));
}

TEST_F(Catalog, NoCatalogMeansDefaultTexts) {
    for (const char *name : {"", "/nonexistent/kxtav.cat", "no-such-catalog.cat"}) {
        setenv("KX_MSG_CAT", name, 1);
        KX_open_catalog();
        EXPECT_EQ(tav__msg_cat, (nl_catd)-1) << name;  // only the named one is tried
        EXPECT_STREQ(catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PXR_PIC_extension, "dflt"), "dflt")
            << name;
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_plugin_not_loaded, KX_WARNING,
                       err_tav_STR_plugin_not_loaded, "a.so", "why");
        EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(plugin_not_loaded, "a.so", "why"), KX_WARNING)) << name;
        EXPECT_EQ(pixar_extension(), ".pic") << name;
    }
}

TEST_F(Catalog, ReinitialisingThePluginKeepsItsInternedExtension) {
    // imageInit run again with the same text publishes the same interned copy
    KX_open_catalog();
    ASSERT_EQ(KX_load_plugins(KX_BUILD_DIR "/plug-ins"), 1);
    const char *first = KX_find_plugin("pxr")->extension;
    KX_unload_plugins();
    ASSERT_EQ(KX_load_plugins(KX_BUILD_DIR "/plug-ins"), 1);
    EXPECT_EQ(KX_find_plugin("pxr")->extension, first);
    EXPECT_STREQ(first, ".pic");
    // not the catalog's own pointer
    EXPECT_NE(first, catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_PXR_PIC_extension, ""));
}

// ---- damaged catalogs

// The built catalog's layout as the C library's gencat writes it: three
// words (magic, hash size, depth), two tables of (set, number, offset)
// triples, then the texts.
struct CatalogBytes {
    std::string bytes = kxtest::read_file(KX_BUILD_DIR "/share/kxtav/kxtav.cat");
    uint32_t word(size_t at) const {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    void set_word(size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
    size_t slots() const { return size_t(word(4)) * word(8); }
    size_t strings() const { return 12 + 24 * slots(); }
    // the first slot in use (set 0 marks a free one)
    size_t first_used() const {
        size_t i = 0;
        while (i < slots() && word(12 + 12 * i) == 0) ++i;
        return 12 + 12 * i;
    }
};

TEST_F(Catalog, ADamagedCatalogIsNotUsedAndSaysSoOnce) {
    const CatalogBytes good;
    ASSERT_GT(good.bytes.size(), good.strings() + 100);
    ASSERT_EQ(good.word(0), 0x960408deu);
    ASSERT_LT(good.first_used(), good.strings());
    const size_t size = good.bytes.size(), texts = size - good.strings();
    ASSERT_LT(texts, size_t(255) << 8);
    struct Case {
        const char *what;
        std::function<void(CatalogBytes &)> damage;
    } cases[] = {
        {"empty", [](CatalogBytes &c) { c.bytes.clear(); }},
        {"cut in the header", [](CatalogBytes &c) { c.bytes.resize(11); }},
        {"header only", [](CatalogBytes &c) { c.bytes.resize(12); }},
        {"cut in the first table", [](CatalogBytes &c) { c.bytes.resize(100); }},
        {"cut in the second table", [](CatalogBytes &c) { c.bytes.resize(c.strings() - 1); }},
        {"tables only", [](CatalogBytes &c) { c.bytes.resize(c.strings()); }},
        {"cut in the texts", [&](CatalogBytes &c) { c.bytes.resize(c.strings() + texts / 2); }},
        {"last text unterminated", [](CatalogBytes &c) { c.bytes.back() = 'x'; }},
        {"no terminator at all",
         [](CatalogBytes &c) {
             for (size_t i = c.strings(); i < c.bytes.size(); ++i)
                 if (c.bytes[i] == 0) c.bytes[i] = 'x';
         }},
        {"bad magic", [](CatalogBytes &c) { c.bytes[0] ^= 1; }},
        {"magic of the other byte order",
         [](CatalogBytes &c) { c.set_word(0, __builtin_bswap32(c.word(0))); }},
        {"hash size 0", [](CatalogBytes &c) { c.set_word(4, 0); }},
        {"depth 0", [](CatalogBytes &c) { c.set_word(8, 0); }},
        {"hash size enlarged", [](CatalogBytes &c) { c.set_word(4, c.word(4) * 2); }},
        {"depth enlarged by one", [](CatalogBytes &c) { c.set_word(8, c.word(8) + 1); }},
        {"depth byte 10 set to 0x8b", [](CatalogBytes &c) { c.bytes[10] = char(0x8b); }},
        {"sizes whose product wraps", [](CatalogBytes &c) { c.set_word(4, 0x80000000u), c.set_word(8, 2); }},
        {"largest sizes", [](CatalogBytes &c) { c.set_word(4, 0xffffffffu), c.set_word(8, 0xffffffffu); }},
        {"offset past the end",
         [&](CatalogBytes &c) { c.set_word(c.first_used() + 8, uint32_t(texts + 100)); }},
        {"offset at the end", [&](CatalogBytes &c) { c.set_word(c.first_used() + 8, uint32_t(texts)); }},
        {"largest offset", [](CatalogBytes &c) { c.set_word(c.first_used() + 8, 0xffffffffu); }},
        {"offset past the end in the second table",
         [&](CatalogBytes &c) {
             c.set_word(c.first_used() + 12 * c.slots() + 8, __builtin_bswap32(uint32_t(texts + 1)));
         }},
        // the second byte of the first used offset, raised just past the
        // texts however long the table makes them (the kept finding changed
        // byte 45, whose slot depends on the table's contents)
        {"an offset's second byte past the texts",
         [&](CatalogBytes &c) { c.bytes[c.first_used() + 9] = char((texts >> 8) + 1); }},
    };
    const auto dir = kxtest::process_scratch_dir("catalog_test");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CatalogBytes c = good;
        k.damage(c);
        ASSERT_NE(c.bytes, good.bytes);
        const std::string path = (dir / "damaged.cat").string();
        kxtest::write_file(path, c.bytes);
        setenv("KX_MSG_CAT", path.c_str(), 1);
        ERR_clear_reports();
        KX_open_catalog();
        EXPECT_EQ(tav__msg_cat, (nl_catd)-1);
        ASSERT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(catalog_damaged, path.c_str()), KX_WARNING));
        // and every text is its default
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_bad_file_open, KX_ERROR,
                       err_tav_STR_bad_file_open, "c.pic", "gone");
        EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(bad_file_open, "c.pic", "gone")));
        EXPECT_EQ(pixar_extension(), ".pic");
    }
}

// ---- catalogs that cannot be read: said as that, with the reason

TEST_F(Catalog, OnlyARegularFileIsOpenedAndNothingWaitsOnIt) {
    const auto dir = kxtest::process_scratch_dir("catalog_test");
    const std::string fifo = (dir / "fifo.cat").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(20);  // catopen on a FIFO would wait for a writer for ever
    for (const std::string &path : {fifo, dir.string()}) {
        SCOPED_TRACE(path);
        setenv("KX_MSG_CAT", path.c_str(), 1);
        ERR_clear_reports();
        KX_open_catalog();
        EXPECT_EQ(tav__msg_cat, (nl_catd)-1);
        ASSERT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(kxtest::last_report_is(
            KX_MESSAGE(catalog_unreadable, path.c_str(), TAV_LITERAL_STR_PLUGIN_NOT_REGULAR), KX_WARNING));
    }
    alarm(0);
}

// A whole catalog that its reader may not read is reported with the
// system's reason, not as damaged. Root reads a file whatever its mode, so
// the catalog is opened in a child process, as nobody when the tests run as
// root; the test is skipped when that user cannot reach the scratch
// directory, or may read the file all the same.
TEST_F(Catalog, ACatalogThatMayNotBeReadSaysSo) {
    constexpr uid_t kNobody = 65534;
    constexpr int kNoSwitch = 10, kNotReached = 11, kReadable = 12;
    const auto dir = kxtest::process_scratch_dir("catalog_test");
    const std::string path = (dir / "locked.cat").string();
    kxtest::write_file(path, kxtest::read_file(KX_BUILD_DIR "/share/kxtav/kxtav.cat"));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const kxtest::Message want = KX_MESSAGE(catalog_unreadable, path.c_str(), strerror(EACCES));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(kNoSwitch);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) _exit(kNotReached);
        if (access(path.c_str(), R_OK) == 0) _exit(kReadable);
        setenv("KX_MSG_CAT", path.c_str(), 1);
        ERR_clear_reports();
        KX_open_catalog();
        const ::testing::AssertionResult said = kxtest::last_report_is(want, KX_WARNING);
        const bool ok = said && ERR_report_count() == 1 && tav__msg_cat == (nl_catd)-1;
        if (!ok) fprintf(stderr, "%d reports: %s\n", ERR_report_count(), said.message());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNotReached) GTEST_SKIP() << "user " << kNobody << " cannot reach " << dir;
    if (WEXITSTATUS(status) == kReadable) GTEST_SKIP() << "mode 000 does not keep this process from reading";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expected " << want;
}

}  // namespace
