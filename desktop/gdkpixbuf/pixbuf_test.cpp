// The gdk-pixbuf loader as GTK programs meet it: GdkPixbufLoader and the
// whole-file load in this process, gdk-pixbuf-thumbnailer run by the
// thumbnailer entry, and eog under xvfb-run with a screenshot. Everything
// runs in a private session whose MIME database and loader cache hold this
// tree's definition and loader. Pictures are built by the test kit, apart
// from the codec, so the expected pixels are known here.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "desktop_session.h"
#include "pxr_fixture.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kKximg = std::string(KX_BUILD_DIR) + "/bin/kximg";
const fs::path kThumbnailerEntry = fs::path(KX_SOURCE_DIR) / "desktop/mime/kestrelix-pixar-pic.thumbnailer";

// Width, height, channels and interleaved 8-bit samples.
struct Pixels {
    int w = 0, h = 0, c = 0;
    Bytes samples;
    bool operator==(const Pixels &o) const = default;
};

std::ostream &operator<<(std::ostream &os, const Pixels &p) {
    return os << p.w << "x" << p.h << "x" << p.c;
}

Pixels pixels_of(const GdkPixbuf *pb) {
    Pixels p;
    if (!pb) return p;
    p.w = gdk_pixbuf_get_width(pb);
    p.h = gdk_pixbuf_get_height(pb);
    p.c = gdk_pixbuf_get_n_channels(pb);
    const guchar *px = gdk_pixbuf_read_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < p.h; ++y)
        p.samples.insert(p.samples.end(), px + size_t(y) * size_t(stride),
                         px + size_t(y) * size_t(stride) + size_t(p.w) * size_t(p.c));
    return p;
}

// A Pixar picture of the given top-first samples, with a label.
Bytes pic_file(const Pixels &p, const std::string &label = "Kestrelix") {
    pxrfix::Header h = pxrfix::header(p.w, p.h, p.c == 4);
    h.label = label;
    pxrfix::Builder b(h);
    b.encode_lines(p.samples, p.h);
    return b.finish();
}

void write_bytes(const fs::path &path, const Bytes &b) {
    kxtest::write_file(path, std::string(b.begin(), b.end()));
}

// A picture of smooth gradients and a few flat blocks, for the thumbnail.
Pixels smooth(int w, int h) {
    Pixels p{w, h, 3, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool block = (x / 32 + y / 32) % 5 == 0;
            p.samples.push_back(uint8_t(block ? 230 : x * 255 / (w - 1)));
            p.samples.push_back(uint8_t(block ? 40 : y * 255 / (h - 1)));
            p.samples.push_back(uint8_t(block ? 90 : 255 - (x + y) * 255 / (w + h - 2)));
        }
    return p;
}

// Four flat quadrants, for the screenshot: the colours and where they go.
constexpr uint8_t kQuadrants[4][3] = {{200, 30, 40}, {30, 180, 60}, {40, 60, 210}, {230, 200, 40}};
Pixels quadrants(int w, int h) {
    Pixels p{w, h, 3, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t *c = kQuadrants[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
            p.samples.insert(p.samples.end(), c, c + 3);
        }
    return p;
}

// The mean of each box of f x f pixels.
Pixels box_downscale(const Pixels &p, int f) {
    Pixels out{p.w / f, p.h / f, p.c, {}};
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
            for (int c = 0; c < p.c; ++c) {
                int sum = 0;
                for (int dy = 0; dy < f; ++dy)
                    for (int dx = 0; dx < f; ++dx)
                        sum +=
                            p.samples[(size_t(y * f + dy) * size_t(p.w) + size_t(x * f + dx)) * size_t(p.c) +
                                      size_t(c)];
                out.samples.push_back(uint8_t((sum + f * f / 2) / (f * f)));
            }
    return out;
}

// The error of a failed load and whether the loader still offers a pixbuf.
struct Load {
    GdkPixbuf *pixbuf = nullptr;  // owned
    std::string error;
    bool half_picture = false;  // a pixbuf was handed out although the load failed
    ~Load() {
        if (pixbuf) g_object_unref(pixbuf);
    }
};

// Feeds the bytes to a GdkPixbufLoader of our format, chunk bytes at a time.
std::unique_ptr<Load> load_incrementally(const Bytes &file, size_t chunk) {
    auto r = std::make_unique<Load>();
    GError *err = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("pixar", &err);
    if (!loader) {
        r->error = err ? err->message : "no loader";
        g_clear_error(&err);
        return r;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < file.size(); at += chunk)
        ok = gdk_pixbuf_loader_write(loader, file.data() + at, std::min(chunk, file.size() - at), &err);
    ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
    GdkPixbuf *pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (ok && pb) {
        r->pixbuf = GDK_PIXBUF(g_object_ref(pb));
    } else {
        r->half_picture = pb != nullptr;
        r->error = err ? err->message : "failed without an error";
    }
    g_clear_error(&err);
    g_object_unref(loader);
    return r;
}

std::unique_ptr<Load> load_file(const fs::path &path) {
    auto r = std::make_unique<Load>();
    GError *err = nullptr;
    r->pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &err);
    if (!r->pixbuf) r->error = err ? err->message : "failed without an error";
    g_clear_error(&err);
    return r;
}

// The warnings the loader gives (its log domain), counted while it lives.
class Warnings {
   public:
    Warnings() { id_ = g_log_set_handler("kestrelix", G_LOG_LEVEL_WARNING, &Warnings::count, this); }
    ~Warnings() { g_log_remove_handler("kestrelix", id_); }
    int count() const { return n_; }
    const std::string &last() const { return last_; }

   private:
    static void count(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
        auto *w = static_cast<Warnings *>(self);
        ++w->n_;
        w->last_ = message;
    }
    guint id_ = 0;
    int n_ = 0;
    std::string last_;
};

// What kximg says of a file it cannot convert: the host's text, without
// kximg's "kximg: NAME: error: ".
std::string host_text(kxdesk::Session &s, const fs::path &pic) {
    const kxdesk::Result r = s.run({kKximg, "convert", "-q", pic.string(), pic.string() + ".pam"}, s.root());
    const size_t at = r.err.find("error: ");
    std::string t = at == std::string::npos ? r.err : r.err.substr(at + 7);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

// The session of the whole program: the MIME database and a loader cache
// of the system's loaders and ours, made the standard way, for this process
// (set before gdk-pixbuf or GLib read the environment) and for the programs
// it runs.
class PixbufEnvironment : public ::testing::Environment {
   public:
    static kxdesk::Session &session() { return *session_; }
    static const std::string &setup_error() { return setup_error_; }

    void SetUp() override {
        session_ = std::make_unique<kxdesk::Session>(kxtest::process_scratch_dir("pixbuf_test") / "session");
        std::string why;
        if (!session_->install_mime(why)) setup_error_ = "update-mime-database failed: " + why;
        std::vector<std::string> query = {KX_PIXBUF_QUERY_LOADERS};
        std::error_code ignored;
        for (const auto &e : fs::directory_iterator(KX_PIXBUF_SYSTEM_MODULEDIR, ignored))
            if (e.path().extension() == ".so") query.push_back(e.path().string());
        query.push_back(KX_PIXBUF_LOADER);
        kxdesk::Session querying = *session_;
#ifdef KX_ASAN_RUNTIME
        // a loader built with the sanitizers loads only after their runtime
        querying.set("LD_PRELOAD", KX_ASAN_RUNTIME);
        querying.set("ASAN_OPTIONS", "detect_leaks=0");
#endif
        const kxdesk::Result r = querying.run(query, session_->root());
        const fs::path cache = session_->root() / "loaders.cache";
        kxtest::write_file(cache, r.out);
        if (r.status != 0 || r.out.find("\"pixar\"") == std::string::npos)
            setup_error_ = "gdk-pixbuf-query-loaders did not register the loader: " + r.err;
        const std::pair<std::string, std::string> vars[] = {
            {"GDK_PIXBUF_MODULE_FILE", cache.string()},
            {"XDG_DATA_HOME", session_->data_home().string()},
            {"XDG_DATA_DIRS", "/usr/share"},
            {"TMPDIR", (session_->root() / "tmp").string()},
            {"KX_PLUGIN_DIR", std::string(KX_BUILD_DIR) + "/plug-ins"},
        };
        for (const auto &[name, value] : vars) {
            setenv(name.c_str(), value.c_str(), 1);
            session_->set(name, value);
        }
        unsetenv("KX_MSG_CAT");
        unsetenv("KX_IMG_DIR");
    }

   private:
    static std::unique_ptr<kxdesk::Session> session_;
    static std::string setup_error_;
};

std::unique_ptr<kxdesk::Session> PixbufEnvironment::session_;
std::string PixbufEnvironment::setup_error_;
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new PixbufEnvironment);

class PixbufTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(PixbufEnvironment::setup_error(), "");
        dir_ = kxtest::process_scratch_dir("pixbuf_test") /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    fs::path path(const std::string &name) const { return dir_ / name; }
    kxdesk::Session &session() const { return PixbufEnvironment::session(); }

    // Programs of another process cannot load a loader built with the sanitizers.
    bool skip_programs(const std::vector<std::string> &programs, const char *package) {
#ifdef KX_SANITIZED
        (void)programs, (void)package;
        return true;
#else
        for (const std::string &p : programs)
            if (kxdesk::find_program(p).empty()) {
                why_skipped_ = p + " is not installed (Debian: " + package + ")";
                return true;
            }
        return false;
#endif
    }
    std::string why_skipped_ = "programs cannot load a sanitized loader";

    fs::path dir_;
};

// Associated colour under a matte and the straight colour the pixbuf must hold.
struct MatteCase {
    uint8_t colour, matte, straight;
};
constexpr MatteCase kMatteCases[] = {
    {0, 0, 0},        // transparent
    {10, 0, 0},       // colour without a matte is not valid associated colour: none
    {1, 2, 128},      // 127.5 rounds up
    {64, 128, 128},   // 127.5 again
    {1, 3, 85},       // 85.0
    {2, 3, 170},      // 170.0
    {3, 7, 109},      // 109.29
    {4, 7, 146},      // 145.71
    {100, 200, 128},  // 127.5
    {200, 200, 255},  // full colour
    {201, 200, 255},  // above the matte: at most 255
    {1, 255, 1},      // opaque: unchanged
    {254, 255, 254}, {255, 255, 255},
};

TEST_F(PixbufTest, TheFormatIsDeclaredWithItsTypeAndExtension) {
    GSList *formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat *ours = nullptr;
    for (GSList *f = formats; f; f = f->next) {
        gchar *name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat *>(f->data));
        if (strcmp(name, "pixar") == 0) ours = static_cast<GdkPixbufFormat *>(f->data);
        g_free(name);
    }
    g_slist_free(formats);
    ASSERT_NE(ours, nullptr);
    gchar **types = gdk_pixbuf_format_get_mime_types(ours);
    gchar **exts = gdk_pixbuf_format_get_extensions(ours);
    EXPECT_TRUE(g_strv_contains(types, "image/x-pixar-pic"));
    EXPECT_TRUE(g_strv_contains(exts, "pic"));
    EXPECT_FALSE(gdk_pixbuf_format_is_writable(ours));
    // the type eog names, from the message table
    gchar *description = gdk_pixbuf_format_get_description(ours);
    EXPECT_STREQ(description, TAV_LITERAL_HARD_PIXBUF_DESCRIPTION);
    g_free(description);
    g_strfreev(types);
    g_strfreev(exts);
}

TEST_F(PixbufTest, EveryInterfaceGivesTheStoredPicture) {
    // RGB of an odd width (rows padded in the pixbuf), and RGBA of every
    // matte case, one case a pixel, on rows that differ
    Pixels rgb{7, 5, 3, pxrfix::photo_like(7, 5, 3)};
    Pixels rgba{int(std::size(kMatteCases)), 2, 4, {}}, straight = rgba;
    for (int y = 0; y < rgba.h; ++y)
        for (const MatteCase &m : kMatteCases) {
            // the second row: colour as high as its matte, full colour once straight
            const uint8_t c = y == 0 ? m.colour : m.matte;
            const uint8_t s = y == 0 ? m.straight : (m.matte == 0 ? 0 : 255);
            rgba.samples.insert(rgba.samples.end(), {c, c, c, m.matte});
            straight.samples.insert(straight.samples.end(), {s, s, s, m.matte});
        }
    for (const auto &[stored, expected] : {std::pair{rgb, rgb}, std::pair{rgba, straight}}) {
        const Bytes file = pic_file(stored);
        const fs::path p = path(expected.c == 4 ? "rgba.pic" : "rgb.pic");
        write_bytes(p, file);
        SCOPED_TRACE(p.filename().string());
        for (size_t chunk : {size_t(1), size_t(7), size_t(8192), file.size()}) {
            auto r = load_incrementally(file, chunk);
            EXPECT_EQ(pixels_of(r->pixbuf), expected) << "fed " << chunk << " bytes at a time: " << r->error;
        }
        auto whole = load_file(p);
        EXPECT_EQ(pixels_of(whole->pixbuf), expected) << whole->error;
    }
}

TEST_F(PixbufTest, TheWholeFileLoadReadsAPipe) {
    // gdk-pixbuf hands its load a stream: one that cannot seek is copied first
    const Pixels pic{9, 4, 4, pxrfix::photo_like(9, 4, 4)};
    Pixels expected = pic;
    for (size_t i = 0; i < expected.samples.size(); i += 4)
        for (size_t c = 0; c < 3; ++c) {
            const unsigned a = pic.samples[i + 3], v = pic.samples[i + c];
            expected.samples[i + c] = uint8_t(a == 0 ? 0 : std::min(255u, (v * 255 + a / 2) / a));
        }
    const Bytes file = pic_file(pic);
    void *module = dlopen(KX_PIXBUF_LOADER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto fill = reinterpret_cast<GdkPixbufModuleFillVtableFunc>(dlsym(module, "fill_vtable"));
    ASSERT_NE(fill, nullptr);
    GdkPixbufModule m{};
    fill(&m);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(fds[0]);
        const bool ok = write(fds[1], file.data(), file.size()) == ssize_t(file.size());
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    FILE *in = fdopen(fds[0], "rb");
    GError *err = nullptr;
    GdkPixbuf *pb = m.load(in, &err);
    fclose(in);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(pixels_of(pb), expected) << (err ? err->message : "");
    if (pb) g_object_unref(pb);
    g_clear_error(&err);
    dlclose(module);
}

TEST_F(PixbufTest, TheLabelsGammaBecomesAnOption) {
    const Pixels pic{3, 2, 3, pxrfix::photo_like(3, 2, 3)};
    const struct {
        const char *label;
        const char *option;  // null: none
        int warnings;
    } cases[] = {
        {"Kestrelix: gamma 2.200000", "2.2", 0},
        {"Kestrelix: gamma 1.000000", "1", 0},
        {"Kestrelix: gamma 0.010000", "0.01", 0},
        {"Kestrelix: gamma 100.000000", "100", 0},
        {"Kestrelix", nullptr, 0},  // no gamma recorded
        {"Kestrelix: gamma 0.005000", nullptr, 1},
        {"Kestrelix: gamma 500.000000", nullptr, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Warnings w;
        auto r = load_incrementally(pic_file(pic, c.label), 4096);
        ASSERT_NE(r->pixbuf, nullptr) << r->error;
        const gchar *g = gdk_pixbuf_get_option(r->pixbuf, "gamma");
        EXPECT_STREQ(g, c.option);
        EXPECT_EQ(w.count(), c.warnings) << w.last();
        if (c.warnings) {
            EXPECT_NE(w.last().find("outside 0.01 to 100"), std::string::npos) << w.last();
        }
    }
}

TEST_F(PixbufTest, ADamagedFileGivesTheHostsTextAndNoPicture) {
    const Pixels pic{64, 48, 3, pxrfix::photo_like(64, 48, 3)};
    const Bytes file = pic_file(pic);
    const Bytes cut_tile(file.begin(), file.begin() + long(8192 + (file.size() - 8192) / 2));
    const Bytes cut_header(file.begin(), file.begin() + 100);
    Bytes bad_magic = file;
    bad_magic[1] = 0x99;
    write_bytes(path("cut.pic"), cut_tile);
    const std::string said = host_text(session(), path("cut.pic"));
    ASSERT_NE(said.find("Cannot read scanline"), std::string::npos) << said;
    const struct {
        const char *what;
        Bytes bytes;
        std::string error;  // a regular expression
        bool ours;          // what gdk-pixbuf recognises as a Pixar picture
    } cases[] = {
        {"cut in the tile", cut_tile, said, true},
        {"cut in the header", cut_header,
         "Cannot read from /(proc/self|dev)/fd/[0-9]+; unexpected end of file", true},
        // given to our loader by its type; by content, gdk-pixbuf recognises nothing
        {"wrong magic", bad_magic, "Bad magic number found in Pixar file `/(proc/self|dev)/fd/[0-9]+'.*",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t chunk : {size_t(1000), c.bytes.size()}) {
            auto r = load_incrementally(c.bytes, chunk);
            EXPECT_EQ(r->pixbuf, nullptr);
            EXPECT_FALSE(r->half_picture);
            EXPECT_TRUE(std::regex_match(r->error, std::regex(c.error))) << r->error;
        }
        write_bytes(path("damaged.pic"), c.bytes);
        auto whole = load_file(path("damaged.pic"));
        EXPECT_EQ(whole->pixbuf, nullptr);
        // gdk-pixbuf puts the name in front of the loader's text
        if (c.ours) {
            EXPECT_TRUE(std::regex_search(whole->error, std::regex(c.error))) << whole->error;
        }
    }
    // the spooled bytes went to unnamed files
    EXPECT_TRUE(fs::is_empty(session().root() / "tmp"));
}

TEST_F(PixbufTest, TheSizeIsKnownWithoutDecoding) {
    // gdk_pixbuf_get_file_info asks for no size once it has it; a tile cut
    // short still tells its size
    const Pixels pic{40, 30, 4, pxrfix::photo_like(40, 30, 4)};
    const Bytes file = pic_file(pic);
    write_bytes(path("cut.pic"), Bytes(file.begin(), file.begin() + 8192 + 10));
    gint w = 0, h = 0;
    GdkPixbufFormat *f = gdk_pixbuf_get_file_info(path("cut.pic").c_str(), &w, &h);
    ASSERT_NE(f, nullptr);
    gchar *name = gdk_pixbuf_format_get_name(f);
    EXPECT_STREQ(name, "pixar");
    g_free(name);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
}

TEST_F(PixbufTest, ThreadsLoadAtOnce) {
    // eog decodes in worker threads: the loader serialises the host's calls
    const Pixels a{33, 20, 3, pxrfix::photo_like(33, 20, 3, 5)}, b{20, 33, 4, pxrfix::render_like(20, 33, 4)};
    const Bytes fa = pic_file(a), fb = pic_file(b);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                auto r = load_incrementally(t % 2 ? fb : fa, 3000);
                const Pixels got = pixels_of(r->pixbuf);
                if (got.w != (t % 2 ? 20 : 33) || (t % 2 == 0 && got != a)) ++wrong[size_t(t)];
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The thumbnailer entry's command for one picture, as a file manager runs it.
std::vector<std::string> thumbnailer_command(const fs::path &in, const fs::path &out, int size) {
    std::ifstream entry(kThumbnailerEntry);
    std::string line, exec;
    while (std::getline(entry, line))
        if (line.starts_with("Exec=")) exec = line.substr(5);
    std::vector<std::string> args;
    std::istringstream words(exec);
    for (std::string w; words >> w;) {
        if (w == "%s") w = std::to_string(size);
        if (w == "%u") w = "file://" + in.string();
        if (w == "%o") w = out.string();
        args.push_back(w);
    }
    return args;
}

TEST_F(PixbufTest, TheThumbnailerMakesADownscaledPicture) {
    if (skip_programs({"gdk-pixbuf-thumbnailer"}, "libgdk-pixbuf2.0-bin")) GTEST_SKIP() << why_skipped_;
    const Pixels pic = smooth(256, 192);
    write_bytes(path("in.pic"), pic_file(pic));
    const kxdesk::Result r = session().run(thumbnailer_command(path("in.pic"), path("thumb.png"), 128), dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    auto thumb = load_file(path("thumb.png"));
    const Pixels got = pixels_of(thumb->pixbuf), want = box_downscale(pic, 2);
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    ASSERT_EQ(got.c, 3);
    double sum = 0;
    int most = 0;
    for (size_t i = 0; i < got.samples.size(); ++i) {
        const int d = std::abs(int(got.samples[i]) - int(want.samples[i]));
        sum += d;
        most = std::max(most, d);
    }
    const double mean = sum / double(got.samples.size());
    printf("thumbnail %dx%d against a 2x2 box downscale: mean difference %.3f, largest %d\n", got.w, got.h,
           mean, most);
    EXPECT_LT(mean, 1.0);
    EXPECT_LE(most, 8);
}

TEST_F(PixbufTest, TheThumbnailerFailsCleanlyOnADamagedFile) {
    if (skip_programs({"gdk-pixbuf-thumbnailer"}, "libgdk-pixbuf2.0-bin")) GTEST_SKIP() << why_skipped_;
    const Bytes file = pic_file(smooth(256, 192));
    write_bytes(path("cut.pic"), Bytes(file.begin(), file.begin() + long(file.size() * 2 / 3)));
    const std::string said = host_text(session(), path("cut.pic"));
    const kxdesk::Result r =
        session().run(thumbnailer_command(path("cut.pic"), path("thumb.png"), 128), dir_);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(path("thumb.png")));
    EXPECT_NE(r.err.find(said), std::string::npos) << "host: " << said << "\nthumbnailer: " << r.err;
}

// The loader's own texts are messages of the host's table: a catalog
// changes them as it changes the host's, the errors and the warnings alike.
TEST_F(PixbufTest, OwnTextsAreTheCatalogs) {
    if (skip_programs({"gdk-pixbuf-thumbnailer"}, "libgdk-pixbuf2.0-bin")) GTEST_SKIP() << why_skipped_;
    kxtest::write_file(path("own.msg"), "$set 902\n" + std::to_string(TAV_MSG_pixbuf_no_plugin) +
                                            " catalogued: no plug-in in %s\n" +
                                            std::to_string(TAV_MSG_pixbuf_gamma_range) +
                                            " catalogued: gamma %g is not within %g and %g\n");
    const kxdesk::Result made =
        session().run({KX_GENCAT, path("own.cat").string(), path("own.msg").string()}, dir_);
    ASSERT_EQ(made.status, 0) << made.err;
    const Pixels pic{8, 6, 3, pxrfix::photo_like(8, 6, 3)};
    write_bytes(path("gamma.pic"), pic_file(pic, "Kestrelix: gamma 500.000000"));
    const fs::path none = path("no-plug-ins");
    fs::create_directories(none);
    const struct {
        const char *what;
        std::string plugins;  // KX_PLUGIN_DIR
        bool fails;
        std::string catalogued, by_default;
    } cases[] = {
        {"a gamma out of range: a warning", std::string(KX_BUILD_DIR) + "/plug-ins", false,
         "catalogued: gamma 500 is not within 0.01 and 100", "outside 0.01 to 100"},
        {"no plug-in: the error", none.string(), true, "catalogued: no plug-in in " + none.string(),
         "the Pixar plug-in is not loaded"},
    };
    for (const auto &c : cases)
        for (bool catalogued : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (catalogued ? ", catalogued" : ""));
            kxdesk::Session s = session();
            s.set("KX_PLUGIN_DIR", c.plugins);
            if (catalogued) s.set("KX_MSG_CAT", path("own.cat").string());
            const kxdesk::Result r =
                s.run(thumbnailer_command(path("gamma.pic"), path("thumb.png"), 32), dir_);
            EXPECT_EQ(r.status != 0, c.fails) << r.err;
            EXPECT_EQ(r.err.find(c.catalogued) != std::string::npos, catalogued) << r.err;
            EXPECT_EQ(r.err.find(c.by_default) != std::string::npos, !catalogued) << r.err;
            fs::remove(path("thumb.png"));
        }
}

// ---- eog under xvfb-run

// An X window dump (xwd) of a screen in TrueColor, as RGB samples.
Pixels parse_xwd(const std::string &f) {
    Pixels p;
    auto u32 = [&](size_t i) {
        const auto *b = reinterpret_cast<const unsigned char *>(f.data()) + 4 * i;
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    if (f.size() < 100) return p;
    const uint32_t header = u32(0), format = u32(2), width = u32(4), height = u32(5), order = u32(7),
                   bpp = u32(11), stride = u32(12), masks[3] = {u32(14), u32(15), u32(16)}, ncolors = u32(19);
    const size_t data = size_t(header) + size_t(ncolors) * 12;
    if (format != 2 || (bpp != 32 && bpp != 24) || f.size() < data + size_t(stride) * height) return p;
    p.w = int(width);
    p.h = int(height);
    p.c = 3;
    p.samples.reserve(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const auto *b =
                reinterpret_cast<const unsigned char *>(f.data()) + data + size_t(y) * stride + x * (bpp / 8);
            uint32_t v = 0;
            for (uint32_t i = 0; i < bpp / 8; ++i)
                v |= uint32_t(b[i]) << (order == 0 ? 8 * i : 8 * (bpp / 8 - 1 - i));
            for (uint32_t m : masks) p.samples.push_back(uint8_t((v & m) >> __builtin_ctz(m)));
        }
    return p;
}

// Where a colour shows on a screen: pixels within 2 of it, and their box.
struct Patch {
    int count = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
Patch find_colour(const Pixels &screen, const uint8_t *rgb) {
    Patch s;
    for (int y = 0; y < screen.h; ++y)
        for (int x = 0; x < screen.w; ++x) {
            const uint8_t *px = &screen.samples[(size_t(y) * size_t(screen.w) + size_t(x)) * 3];
            if (std::abs(px[0] - rgb[0]) > 2 || std::abs(px[1] - rgb[1]) > 2 || std::abs(px[2] - rgb[2]) > 2)
                continue;
            ++s.count;
            s.x0 = std::min(s.x0, x), s.y0 = std::min(s.y0, y), s.x1 = std::max(s.x1, x),
            s.y1 = std::max(s.y1, y);
        }
    return s;
}

// The picture's four quadrants on a screen: each colour on at least nine
// tenths of its area, red left of green above blue left of yellow.
bool shows_quadrants(const Pixels &screen, int qw, int qh, Patch (&found)[4]) {
    for (int i = 0; i < 4; ++i) found[i] = find_colour(screen, kQuadrants[i]);
    for (const Patch &q : found)
        if (q.count * 10 < qw * qh * 9) return false;
    return found[0].x1 < found[1].x0 && found[2].x1 < found[3].x0 && found[0].y1 < found[2].y0 &&
           found[1].y1 < found[3].y0;
}

// Runs eog on a picture under xvfb-run, taking screenshots with xwd until
// done(screen) says so or the shots run out; the last screenshot.
Pixels eog_screenshots(kxdesk::Session &s, const fs::path &dir, const fs::path &pic,
                       const std::function<bool(const Pixels &)> &done, bool &eog_lived) {
    const fs::path stop = dir / "stop", shot = dir / "shot.xwd";
    // eog stays in the background; each shot replaces the last whole
    const std::string script =
        "eog --new-instance --disable-gallery \"$1\" & e=$!; n=0\n"
        "while [ $n -lt 300 ] && [ ! -e stop ]; do\n"
        "  xwd -root -silent -out shot.tmp && mv shot.tmp shot.xwd && echo $n > shots.tmp && mv shots.tmp "
        "shots\n"
        "  sleep 0.2; n=$((n+1))\n"
        "done\n"
        "kill -0 $e && echo eog-running; kill $e; wait $e\n";
    Pixels last;
    // two servers that start at once may pick the same display: the one
    // that loses is started again
    for (int attempt = 0; attempt < 3; ++attempt) {
        const pid_t pid =
            s.start({"xvfb-run", "-a", "-s", "-screen 0 640x480x24", "sh", "-c", script, "sh", pic.string()},
                    dir, dir / "xvfb.out", dir / "xvfb.err");
        int status = 0;
        std::string seen;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            // each screenshot once, as the count of them says
            const std::string count = kxtest::read_file(dir / "shots");
            if (!count.empty() && count != seen) {
                seen = count;
                last = parse_xwd(kxtest::read_file(shot));
                if (done(last)) kxtest::write_file(stop, "");
            }
            usleep(50000);
        }
        if (kxtest::read_file(dir / "xvfb.err").find("Xvfb failed to start") == std::string::npos) break;
    }
    eog_lived = kxtest::read_file(dir / "xvfb.out").find("eog-running") != std::string::npos;
    return last;
}

TEST_F(PixbufTest, EogShowsAPicture) {
    if (skip_programs({"eog", "xvfb-run", "Xvfb", "xwd"}, "eog, xvfb, xauth, x11-apps"))
        GTEST_SKIP() << why_skipped_;
    const int w = 160, h = 120;
    write_bytes(path("quadrants.pic"), pic_file(quadrants(w, h)));
    Patch found[4];
    bool eog_lived = false;
    const Pixels screen = eog_screenshots(
        session(), dir_, path("quadrants.pic"),
        [&](const Pixels &s) { return shows_quadrants(s, w / 2, h / 2, found); }, eog_lived);
    ASSERT_EQ(screen.c, 3) << "no screenshot: " << kxtest::read_file(dir_ / "xvfb.err");
    const bool shown = shows_quadrants(screen, w / 2, h / 2, found);
    for (int i = 0; i < 4; ++i)
        printf("colour %d,%d,%d: %d pixels in x %d..%d, y %d..%d (the quadrant has %d)\n", kQuadrants[i][0],
               kQuadrants[i][1], kQuadrants[i][2], found[i].count, found[i].x0, found[i].x1, found[i].y0,
               found[i].y1, w / 2 * h / 2);
    EXPECT_TRUE(shown) << kxtest::read_file(dir_ / "xvfb.err");
    EXPECT_TRUE(eog_lived);
}

TEST_F(PixbufTest, EogShowsNoPartOfADamagedPicture) {
    if (skip_programs({"eog", "xvfb-run", "Xvfb", "xwd"}, "eog, xvfb, xauth, x11-apps"))
        GTEST_SKIP() << why_skipped_;
    // cut in the bottom half: a half picture would show the two top quadrants
    const int w = 160, h = 120;
    const Bytes file = pic_file(quadrants(w, h));
    write_bytes(path("cut.pic"),
                Bytes(file.begin(), file.begin() + long(8192 + (file.size() - 8192) * 3 / 4)));
    // done when eog's window is up and five screenshots in a row are the same
    Pixels previous;
    int same = 0;
    bool eog_lived = false;
    const Pixels screen = eog_screenshots(
        session(), dir_, path("cut.pic"),
        [&](const Pixels &s) {
            const bool window =
                std::count_if(s.samples.begin(), s.samples.end(), [](uint8_t v) { return v; }) > 30000;
            same = window && s == previous ? same + 1 : 0;
            previous = s;
            return same >= 4;
        },
        eog_lived);
    ASSERT_EQ(screen.c, 3) << "no screenshot: " << kxtest::read_file(dir_ / "xvfb.err");
    EXPECT_GE(same, 4) << "eog's window did not settle";
    for (int i = 0; i < 4; ++i) {
        const Patch p = find_colour(screen, kQuadrants[i]);
        printf("colour %d,%d,%d: %d pixels\n", kQuadrants[i][0], kQuadrants[i][1], kQuadrants[i][2], p.count);
        EXPECT_LT(p.count, w / 2 * h / 2 / 100) << "a part of the picture is shown";
    }
    EXPECT_TRUE(eog_lived);
}

}  // namespace
