// The plug-in loader and the public API on it: which files of a directory
// become plug-ins and which are refused with a warning, registration by key
// and extension, where the plug-ins are looked for, and opening, moving and
// closing pictures through a loaded plug-in (a stand-in with a 4 x 2 picture).
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "messages.h"
#include "reports.h"
#include "test_files.h"

namespace {

const std::string kFake = KX_FAKE_DIR;

class Loader : public ::testing::Test {
   protected:
    void SetUp() override {
        ERR_set_quiet(1);
        ERR_clear_reports();
        ERR_fail_alloc_after(0);
        unsetenv("KX_PLUGIN_DIR");
        unsetenv("KX_IMG_DIR");
        // default texts; a catalog an earlier KX_init opened is closed, not leaked
        if (tav__msg_cat != (nl_catd)-1) catclose(tav__msg_cat);
        tav__msg_cat = (nl_catd)-1;
        KX_unload_plugins();
    }
    void TearDown() override {
        ERR_fail_alloc_after(0);
        KX_unload_plugins();
        unsetenv("KX_PLUGIN_DIR");
        unsetenv("KX_IMG_DIR");
    }
    // The warnings since the last clear, by the file each one names.
    static std::map<std::string, const kx_report *> warnings_by_file() {
        std::map<std::string, const kx_report *> by;
        for (int i = 0; i < ERR_report_count(); ++i) {
            const kx_report *r = ERR_last_report(i);
            const char *at = strstr(r->text, kFake.c_str());
            std::string rest = at ? at + kFake.size() + 1 : "";
            by[rest.substr(0, rest.find(' '))] = r;
        }
        return by;
    }
};

// A variable of the loaded stand-in plug-in that records what it was given.
template <class T>
T *fake_var(const char *name) {
    void *h = dlopen((kFake + "/good.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    void *sym = dlsym(h, name);
    dlclose(h);
    return static_cast<T *>(sym);
}

TEST_F(Loader, GoodPluginsLoadAndBadOnesAreSkippedWithAWarning) {
    EXPECT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    EXPECT_EQ(KX_plugin_count(), 2);
    ASSERT_NE(KX_find_plugin("fak"), nullptr);
    ASSERT_NE(KX_find_plugin("odd"), nullptr);
    for (const char *refused : {"v22", "snd", "bad", "nwo"})
        EXPECT_EQ(KX_find_plugin(refused), nullptr) << refused;

    // one warning per refused file, naming it; dot files and directories are passed over silently
    const std::string dir = kFake + "/";
    const std::map<std::string, kxtest::Message> want = {
        {"wrong_version.so",
         KX_MESSAGE(plugin_bad_version, (dir + "wrong_version.so").c_str(), "2.2", "2.3")},
        {"wrong_type.so", KX_MESSAGE(plugin_bad_type, (dir + "wrong_type.so").c_str(), "sound", "image")},
        {"failing_init.so", KX_MESSAGE(plugin_init_failed, (dir + "failing_init.so").c_str())},
        {"no_write_open.so",
         KX_MESSAGE(plugin_missing_symbol, (dir + "no_write_open.so").c_str(), "imageWriteOpen")},
        {"notes.txt",
         KX_MESSAGE(plugin_not_loaded, (dir + "notes.txt").c_str(), TAV_LITERAL_STR_PLUGIN_NOT_ELF)},
    };
    ASSERT_EQ(ERR_report_count(), int(want.size()));
    auto got = warnings_by_file();
    for (const auto &[file, m] : want) {
        auto it = got.find(file);
        ASSERT_NE(it, got.end()) << file;
        EXPECT_TRUE(kxtest::is_report(it->second, m, KX_WARNING)) << file;
    }
}

TEST_F(Loader, RegistrationByKeyAndExtension) {
    ASSERT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    const kx_plugin *p = KX_find_plugin("fak");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KX_find_plugin(".fak"), p);
    EXPECT_EQ(KX_find_plugin(".FAK"), nullptr);  // exact for keys and extensions
    EXPECT_EQ(KX_find_plugin(""), nullptr);
    EXPECT_EQ(KX_find_plugin(nullptr), nullptr);
    EXPECT_EQ(KX_plugin_for_name("pic.fak"), p);
    EXPECT_EQ(KX_plugin_for_name("dir.odd/PIC.FAK"), p);  // the file's own extension, any case
    EXPECT_EQ(KX_plugin_for_name("dir.fak/noext"), nullptr);
    EXPECT_EQ(KX_plugin_for_name("trailing."), nullptr);
    EXPECT_EQ(KX_plugin_for_name("x.odd"), KX_find_plugin("odd"));

    // the descriptor as published, the extension as imageInit set it
    EXPECT_STREQ(p->version, "2.3");
    EXPECT_STREQ(p->type, "image");
    EXPECT_STREQ(p->program, "Kestrelix");
    EXPECT_STREQ(p->extension, ".fak");
    EXPECT_STREQ(p->name, "Fake fak");
    EXPECT_STREQ(p->format_string, "%s-%05d%s");
    EXPECT_EQ(p->orientation, 3);
    EXPECT_EQ(p->access, 0x11);
    EXPECT_EQ(p->channels, 3);
    EXPECT_NE(strstr(p->path, "/good.so"), nullptr);
    // the host's record for the key comes from the plug-in
    EXPECT_EQ(TAV_find("fak")->orientation, 3);

    KX_unload_plugins();
    EXPECT_EQ(KX_plugin_count(), 0);
    EXPECT_EQ(KX_find_plugin("fak"), nullptr);
    EXPECT_EQ(TAV_find("fak")->orientation, 1);
}

TEST_F(Loader, ASecondPluginForAKeyIsRefused) {
    ASSERT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    const kx_plugin *first = KX_find_plugin("fak");
    ERR_clear_reports();
    EXPECT_EQ(KX_load_plugins(KX_FAKE_DIR), 0);
    EXPECT_EQ(KX_plugin_count(), 2);
    EXPECT_EQ(KX_find_plugin("fak"), first);
    int duplicates = 0;
    for (int i = 0; i < ERR_report_count(); ++i)
        duplicates += ERR_last_report(i)->number == TAV_MSG_plugin_duplicate_key;
    EXPECT_EQ(duplicates, 2);
}

// Two formats may share an extension, so several plug-ins may claim one:
// all load, and a name's claimants come in a stated order, those of the exact
// extension first, each kind in load order.
TEST_F(Loader, PluginsThatShareAnExtensionAllLoadAndComeInOrder) {
    const std::string dirs[] = {KX_FAKE_PIC_DIR "/magic", KX_FAKE_PIC_DIR "/upper", KX_FAKE_PIC_DIR "/silent",
                                KX_BUILD_DIR "/plug-ins"};
    for (const std::string &d : dirs) ASSERT_EQ(KX_load_plugins(d.c_str()), 1) << d;
    EXPECT_EQ(ERR_report_count(), 0);  // claiming a taken extension is no fault
    const struct {
        const char *name;
        std::vector<std::string> keys;
    } cases[] = {
        {"a.pic", {"mag", "aaa", "pxr", "cap"}},
        {"dir.x/A.PIC", {"cap", "mag", "aaa", "pxr"}},
        {"a.Pic", {"mag", "cap", "aaa", "pxr"}},
        {"a.pic.png", {}},
        {"pic", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (int i = 0; const kx_plugin *p = KX_claimant(c.name, i); ++i) got.push_back(p->key);
        EXPECT_EQ(got, c.keys);
        EXPECT_EQ(KX_plugin_for_name(c.name), KX_claimant(c.name, 0));
    }
    EXPECT_EQ(KX_claimant("a.pic", -1), nullptr);
    EXPECT_EQ(KX_claimant(nullptr, 0), nullptr);
}

TEST_F(Loader, UnreadableDirectory) {
    EXPECT_EQ(KX_load_plugins("/nonexistent/plug-ins"), 0);
    ASSERT_EQ(ERR_report_count(), 1);
    EXPECT_TRUE(kxtest::last_report_is(
        KX_MESSAGE(plugin_dir_unreadable, "/nonexistent/plug-ins", strerror(ENOENT)), KX_WARNING));
}

TEST_F(Loader, PluginDirectoryFromTheEnvironmentOrBesideTheProgram) {
    // tests run from build/tests, so the default is build/tests/../plug-ins
    std::string dir = KX_plugin_dir();
    EXPECT_EQ(dir.substr(dir.size() - strlen("/tests/../plug-ins")), "/tests/../plug-ins");
    setenv("KX_PLUGIN_DIR", KX_FAKE_DIR, 1);
    EXPECT_STREQ(KX_plugin_dir(), KX_FAKE_DIR);
    EXPECT_EQ(KX_init(), 2);  // the named directory's plug-ins only
    EXPECT_NE(KX_find_plugin("fak"), nullptr);
    EXPECT_EQ(KX_find_plugin("pxr"), nullptr);
    EXPECT_EQ(KX_init(), 2);         // once
    setenv("KX_PLUGIN_DIR", "", 1);  // set but empty: the default again
    EXPECT_EQ(std::string(KX_plugin_dir()), dir);
}

TEST_F(Loader, ThePixarPlugin) {
    ASSERT_EQ(KX_load_plugins(KX_BUILD_DIR "/plug-ins"), 1);
    EXPECT_EQ(ERR_report_count(), 0);
    const kx_plugin *p = KX_find_plugin("pxr");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KX_find_plugin(".pic"), p);
    EXPECT_EQ(KX_plugin_for_name("frame.0001.pic"), p);
    EXPECT_STREQ(p->program, "Kestrelix");
    EXPECT_STREQ(p->version, "2.3");
    EXPECT_STREQ(p->type, "image");
    EXPECT_STREQ(p->key, "pxr");
    EXPECT_STREQ(p->extension, ".pic");
    EXPECT_STREQ(p->name, "Pixar");
    EXPECT_STREQ(p->format_string, "%s.%04.4d%s");
    EXPECT_STREQ(p->name_syntax, "Name.#.Ext");
    const std::pair<kx_int32, kx_int32> ints[] = {
        {p->add_extension, 1},      {p->usage, 1},
        {p->orientation, 2},        {p->number_of_luts, 0},
        {p->bits_per_lut, 0},       {p->channels, 3},
        {p->bits_per_channel, 128}, {p->mattes, 1},
        {p->bits_per_matte, 128},   {p->z_channels, 0},
        {p->bits_per_z_channel, 0}, {p->supports_active_window, 0},
        {p->access, 0x5C},
    };
    for (size_t i = 0; i < std::size(ints); ++i) EXPECT_EQ(ints[i].first, ints[i].second) << "integer " << i;
    EXPECT_EQ(TAV_find("pxr")->orientation, 2);
    EXPECT_NE(p->read_open, nullptr);
    EXPECT_NE(p->write_open, nullptr);
}

// ---- the public API through the stand-in plug-in

TEST_F(Loader, ReadThroughAPlugin) {
    ASSERT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    const long live = ERR_live_blocks();
    image_object *in = KX_open_read("dir/pic.fak", nullptr, -1);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(fake_var<char>("fake_last_path"), "dir/pic.fak");
    // a reader lets the host build the path, so $KX_IMG_DIR serves it too
    EXPECT_EQ(*fake_var<kx_byte>("fake_last_name_is_path"), 0);
    EXPECT_STREQ(in->key, "fak");
    ASSERT_NE(in->info, nullptr);
    EXPECT_EQ(in->info->image_width, 4);
    for (kx_int32 y : {1, 0, 1}) {
        kx_byte **rows = nullptr;
        ASSERT_EQ(KX_read_scan(in, y, &rows), TAV_OK);
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(rows[c][x], y * 16 + c * 4 + x);
    }
    kx_byte **rows;
    EXPECT_EQ(KX_read_scan(in, 2, &rows), TAV_ESCAN);
    EXPECT_EQ(KX_write_scan(in, 0, nullptr), TAV_EWRITE);  // not open for writing
    EXPECT_EQ(KX_close(in), 1);
    EXPECT_EQ(ERR_live_blocks(), live);

    // by key, whatever the name's extension
    image_object *by_key = KX_open_read("pic.data", "fak", -1);
    ASSERT_NE(by_key, nullptr);
    EXPECT_EQ(KX_close(by_key), 1);
    EXPECT_EQ(ERR_live_blocks(), live);
}

TEST_F(Loader, FrameNumbersHaveThePluginBuildThePath) {
    ASSERT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    image_object *in = KX_open_read("shot.#.fak", nullptr, 7);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(*fake_var<kx_byte>("fake_last_name_is_path"), 0);
    EXPECT_STREQ(fake_var<char>("fake_last_path"), "shot-00007.fak");
    KX_close(in);
    setenv("KX_IMG_DIR", "/images", 1);
    in = KX_open_read("shot.#.fak", nullptr, 12);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(fake_var<char>("fake_last_path"), "/images/shot-00012.fak");
    KX_close(in);
}

TEST_F(Loader, FailedOpensLeaveNothingBehind) {
    ASSERT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    const long live = ERR_live_blocks();
    struct Case {
        const char *name;
        kx_int32 status;
    };
    // refused with a status of its own but no report, refused without either
    // (the host names the plug-in that said nothing), no plug-in for the name
    const Case cases[] = {{"refuse.fak", TAV_EREAD}, {"silent.fak", TAV_EOPEN}, {"pic.zzz", TAV_EOPEN}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_reports();
        EXPECT_EQ(KX_open_read(c.name, nullptr, -1), nullptr);
        EXPECT_EQ(tav__err, c.status);
        EXPECT_EQ(ERR_live_blocks(), live);
        ASSERT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(kxtest::last_report_is(strstr(c.name, ".fak")
                                               ? KX_MESSAGE(plugin_no_reason, "Fake fak", "fak", c.name)
                                               : KX_MESSAGE(no_format_for_name, c.name)));
    }
    // writing too
    image_info *info = KX_new_info();
    ASSERT_NE(info, nullptr);
    ERR_clear_reports();
    EXPECT_EQ(KX_open_write("silent.fak", nullptr, -1, info), nullptr);
    ERR_free(info);
    ASSERT_EQ(ERR_report_count(), 1);
    EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(plugin_no_reason, "Fake fak", "fak", "silent.fak")));

    // every allocation of the open failing in turn: -3, said (a plug-in
    // leaves exhausted memory unreported), and nothing left allocated
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ERR_clear_reports();
        ERR_fail_alloc_after(n);
        EXPECT_EQ(KX_open_read("pic.fak", nullptr, -1), nullptr);
        EXPECT_EQ(tav__err, TAV_ENOMEM);
        EXPECT_EQ(ERR_live_blocks(), live);
        ASSERT_EQ(ERR_report_count(), 1);
        EXPECT_EQ(ERR_last_report(0)->number, TAV_MSG_no_memory);
    }
    ERR_fail_alloc_after(0);
    EXPECT_EQ(KX_open_read(nullptr, nullptr, -1), nullptr);
}

TEST_F(Loader, WriteThroughAPlugin) {
    ASSERT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    const long live = ERR_live_blocks();
    image_info *info = KX_new_info();
    ASSERT_NE(info, nullptr);
    info->image_window = {0, 3, 0, 1};
    long *sum = fake_var<long>("fake_written_sum");
    ASSERT_NE(sum, nullptr);
    *sum = 0;
    image_object *out = KX_open_write("out.fak", nullptr, -1, info);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out->info, info);  // the host's own copy
    EXPECT_EQ(out->image_count, 1);
    kx_byte r[4] = {1, 2, 3, 4}, g[4] = {10, 20, 30, 40}, b[4] = {100, 100, 100, 100};
    void *rows[3] = {r, g, b};
    EXPECT_EQ(KX_write_scan(out, 0, rows), TAV_OK);
    EXPECT_EQ(KX_write_scan(out, 0, rows), TAV_ESCAN);  // out of sequence
    EXPECT_EQ(KX_write_scan(out, 1, rows), TAV_OK);
    kx_byte **none;
    EXPECT_EQ(KX_read_scan(out, 0, &none), TAV_EREAD);  // not open for reading
    EXPECT_EQ(*sum, 2 * (10 + 100 + 400));
    EXPECT_EQ(KX_close(out), 1);
    EXPECT_STREQ(info->format_type, "rgb");  // the caller's texts untouched
    ERR_free(info);
    EXPECT_EQ(ERR_live_blocks(), live);

    EXPECT_EQ(KX_open_write("x.fak", nullptr, -1, nullptr), nullptr);
}

// A close that fails (the stand-in's, for names with "badclose", returns -6
// and releases nothing, without a report) and objects given up.
TEST_F(Loader, FailedClosesAndAbandonedWrites) {
    ASSERT_EQ(KX_load_plugins(KX_FAKE_DIR), 2);
    image_info *info = KX_new_info();
    ASSERT_NE(info, nullptr);
    info->image_window = {0, 3, 0, 1};
    kx_byte px[4] = {};
    void *rows[3] = {px, px, px};
    const long live = ERR_live_blocks();
    const int reports = ERR_report_count();

    // the host releases its own (the object, its copy of the description)
    // and keeps the plug-in's cell and state, whose stream would be open
    image_object *bad = KX_open_write("badclose.fak", nullptr, -1, info);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(ERR_live_blocks(), live + 3);  // description, cell, state
    tav__err = TAV_OK;
    EXPECT_EQ(KX_close(bad), TAV_EWRITE);
    EXPECT_EQ(tav__err, TAV_EWRITE);
    EXPECT_EQ(ERR_live_blocks(), live + 2);
    EXPECT_EQ(ERR_report_count(), reports);  // the plug-in's failure is the plug-in's to report

    // given up: the same close, but the status stays the cause's
    for (const char *name : {"gaveup.fak", "badclose2.fak"}) {
        SCOPED_TRACE(name);
        const long before = ERR_live_blocks();
        image_object *out = KX_open_write(name, nullptr, -1, info);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(KX_write_scan(out, 0, rows), TAV_OK);
        tav__err = TAV_ESCAN;
        KX_abandon(out);
        EXPECT_EQ(tav__err, TAV_ESCAN);
        EXPECT_EQ(ERR_live_blocks(), before + (strstr(name, "badclose") ? 2 : 0));
    }
    KX_abandon(nullptr);
    ERR_free(info);
}

// ---- files that must not reach the dynamic loader

// Where the last loadable segment of an ELF shared object ends in the file.
uint64_t end_of_loadable(const std::string &elf) {
    Elf64_Ehdr eh;
    if (elf.size() < sizeof eh) return 0;
    memcpy(&eh, elf.data(), sizeof eh);
    uint64_t end = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (eh.e_phoff + (i + 1) * sizeof ph > elf.size()) return 0;
        memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD) end = std::max<uint64_t>(end, ph.p_offset + ph.p_filesz);
    }
    return end;
}

// Copies of the real Pixar module, each in a plug-in directory of its own
// (a loaded copy stays mapped, so no file is ever rewritten), cut short or
// with one header field changed: refused with a plugin_not_loaded warning
// before dlopen could crash on them, unless what is left is complete.
TEST_F(Loader, TruncatedOrForeignSharedObjectsAreRefusedBeforeTheyAreOpened) {
    const std::string whole = kxtest::read_file(KX_BUILD_DIR "/plug-ins/Pixar");
    const uint64_t end = end_of_loadable(whole);
    ASSERT_GT(end, 4096u);
    ASSERT_LE(end, whole.size());
    const std::string not_elf = TAV_LITERAL_STR_PLUGIN_NOT_ELF;
    const std::string truncated = TAV_LITERAL_STR_PLUGIN_TRUNCATED;
    struct Case {
        std::string name, bytes, reason;  // reason empty: it loads
    };
    std::vector<Case> cases;
    for (size_t cut : {size_t(0), size_t(16), size_t(63)})
        cases.push_back({"cut" + std::to_string(cut), whole.substr(0, cut), not_elf});
    for (size_t cut = 4096; cut <= 65536; cut += 4096)
        cases.push_back({"cut" + std::to_string(cut), whole.substr(0, cut), cut < end ? truncated : ""});
    cases.push_back({"cut_before_end", whole.substr(0, end - 1), truncated});
    cases.push_back({"cut_at_end", whole.substr(0, end), ""});
    auto changed = [&](const char *name, size_t at, const void *v, size_t n, const std::string &reason) {
        Case c{name, whole, reason};
        memcpy(&c.bytes[at], v, n);
        cases.push_back(c);
    };
    uint16_t machine;
    memcpy(&machine, whole.data() + offsetof(Elf64_Ehdr, e_machine), 2);
    const uint16_t other = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64, exec = ET_EXEC;
    const unsigned char class32 = ELFCLASS32, big = ELFDATA2MSB;
    const uint64_t far = whole.size();
    changed("other_machine", offsetof(Elf64_Ehdr, e_machine), &other, 2, not_elf);
    changed("executable", offsetof(Elf64_Ehdr, e_type), &exec, 2, not_elf);
    changed("class32", EI_CLASS, &class32, 1, not_elf);
    changed("big_endian", EI_DATA, &big, 1, not_elf);
    changed("headers_past_the_end", offsetof(Elf64_Ehdr, e_phoff), &far, 8, truncated);

    const std::filesystem::path root = kxtest::process_scratch_dir("loader_test");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path dir = root / c.name;
        std::filesystem::create_directories(dir);
        kxtest::write_file(dir / "Pixar", c.bytes);
        KX_unload_plugins();
        ERR_clear_reports();
        const int loaded = KX_load_plugins(dir.c_str());
        if (c.reason.empty()) {
            EXPECT_EQ(loaded, 1);
            EXPECT_EQ(ERR_report_count(), 0);
            continue;
        }
        EXPECT_EQ(loaded, 0);
        ASSERT_EQ(ERR_report_count(), 1);
        EXPECT_TRUE(kxtest::last_report_is(
            KX_MESSAGE(plugin_not_loaded, (dir / "Pixar").c_str(), c.reason.c_str()), KX_WARNING));
    }
}

}  // namespace
