// The host's message catalog: the built one holds every catalogued text of
// the message table with its default text; KX_MSG_CAT names another one,
// whose texts then win; without a catalog every text is its default. The
// Pixar plug-in's extension follows the catalog in use.
#include <gtest/gtest.h>
#include <nl_types.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "GENSRC/kx_msgtable.h"
#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_host.h"
#include "kx_test_hooks.h"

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
    // the generated table is the catalog's source: a few entries by name
    EXPECT_STREQ(catgets(tav__msg_cat, 902, TAV_MSG_bad_file_open, ""), "Cannot open file %s; %s");
    EXPECT_STREQ(catgets(tav__msg_cat, 901, TAV_LIT_PXR_PIC_extension, ""), ".pic");
    EXPECT_EQ(pixar_extension(), ".pic");
}

TEST_F(Catalog, ACatalogNamedByTheEnvironmentWins) {
    setenv("KX_MSG_CAT", KX_OVERRIDE_CAT, 1);
    KX_open_catalog();
    ASSERT_NE(tav__msg_cat, (nl_catd)-1);
    EXPECT_STREQ(catgets(tav__msg_cat, 901, TAV_LIT_PXR_PIC_extension, "default"), ".pxr");
    EXPECT_EQ(pixar_extension(), ".pxr");

    ERR_report_cat(tav__msg_cat, 902, TAV_MSG_plugin_not_loaded, 2, err_tav_STR_plugin_not_loaded, "a.so",
                   "why");
    EXPECT_STREQ(ERR_last_report(0)->text, "catalog text: a.so / why");
    // a text that asks for fewer of the arguments is fine
    ERR_report_cat(tav__msg_cat, 902, TAV_MSG_plugin_init_failed, 2, err_tav_STR_plugin_init_failed, "b.so");
    EXPECT_STREQ(ERR_last_report(0)->text, "catalog text without conversions");
    // a message the catalog lacks: the default
    ERR_report_cat(tav__msg_cat, 902, TAV_MSG_bad_file_open, 3, err_tav_STR_bad_file_open, "c.pic", "gone");
    EXPECT_STREQ(ERR_last_report(0)->text, "Cannot open file c.pic; gone");
}

TEST_F(Catalog, TextsAskingForOtherArgumentsAreNotFormatted) {
    // an int and a %n where texts are passed, or arguments by position:
    // formatting those would read or write what the caller never gave
    setenv("KX_MSG_CAT", KX_OVERRIDE_CAT, 1);
    KX_open_catalog();
    ASSERT_NE(tav__msg_cat, (nl_catd)-1);
    ASSERT_STREQ(catgets(tav__msg_cat, 902, TAV_MSG_plugin_bad_version, ""), "catalog text: %d%n %s");
    ERR_report_cat(tav__msg_cat, 902, TAV_MSG_plugin_bad_version, 2, err_tav_STR_plugin_bad_version, "d.so",
                   "2.2", "2.3");
    EXPECT_STREQ(ERR_last_report(0)->text, "Plug-in d.so ignored: protocol version \"2.2\" is not \"2.3\"");
    ERR_report_cat(tav__msg_cat, 902, TAV_MSG_plugin_bad_type, 2, err_tav_STR_plugin_bad_type, "e.so",
                   "sound", "image");
    EXPECT_STREQ(ERR_last_report(0)->text, "Plug-in e.so ignored: plug-in type \"sound\" is not \"image\"");
}

TEST_F(Catalog, NoCatalogMeansDefaultTexts) {
    for (const char *name : {"", "/nonexistent/kxtav.cat", "no-such-catalog.cat"}) {
        setenv("KX_MSG_CAT", name, 1);
        KX_open_catalog();
        EXPECT_EQ(tav__msg_cat, (nl_catd)-1) << name;  // only the named one is tried
        EXPECT_STREQ(catgets(tav__msg_cat, 901, TAV_LIT_PXR_PIC_extension, "dflt"), "dflt") << name;
        ERR_report_cat(tav__msg_cat, 902, TAV_MSG_plugin_not_loaded, 2, err_tav_STR_plugin_not_loaded, "a.so",
                       "why");
        EXPECT_STREQ(ERR_last_report(0)->text, "Plug-in a.so ignored: why") << name;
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
    EXPECT_NE(first, catgets(tav__msg_cat, 901, TAV_LIT_PXR_PIC_extension, ""));
}

}  // namespace
