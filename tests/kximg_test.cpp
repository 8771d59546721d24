// kximg as its users run it: the built tool as a subprocess, on pictures
// that the tests write themselves, with the results checked through the
// tool, through the host API and byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kx_host.h"
#include "messages.h"
#include "png_write.h"
#include "pxr_fixture.h"
#include "test_files.h"

namespace {

const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/kximg";

struct Result {
    int status = -1;
    std::string out, err;
    int err_lines() const {
        int n = 0;
        for (char c : err) n += c == '\n';
        return n;
    }
};

struct Io {
    std::string stdin_file;  // redirect from a file
    std::string stdin_data;  // or feed through a pipe
    bool use_stdin_pipe = false;
    std::string stdout_file;                               // redirect to a file (else captured)
    bool stdout_pipe = false;                              // captured through a pipe instead of a file
    rlim_t fsize_limit = 0;                                // RLIMIT_FSIZE for the tool, 0: none
    std::vector<std::pair<std::string, std::string>> env;  // set for the tool
    bool stdout_append = false;                            // stdout_file opened as by >>
    int stderr_fd = -1;  // standard error on this descriptor (a terminal) instead of a file
};

using kxtest::kximg_line;
using kxtest::read_file;
using kxtest::write_file;

// the reasons the reader gives when no system error stands behind a failure
const char *const kEof = TAV_LITERAL_STR_PXR_READ_EOF;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class KximgTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(getenv("KX_TEST_TMP"), nullptr) << "KX_TEST_TMP is not set";
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ =
            (kxtest::scratch_dir("kximg_test") / (std::string(info->test_suite_name()) + "." + info->name()))
                .string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(dir_, ignored);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs kximg in the test's directory.
    Result run(const std::vector<std::string> &args, const Io &io = {}) {
        Result r;
        const std::string out_path = path(".stdout"), err_path = path(".stderr");
        int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
        if (io.use_stdin_pipe && pipe(in_pipe) != 0) return r;
        if (io.stdout_pipe && pipe(out_pipe) != 0) return r;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            int in = io.use_stdin_pipe       ? in_pipe[0]
                     : io.stdin_file.empty() ? open("/dev/null", O_RDONLY)
                                             : open(io.stdin_file.c_str(), O_RDONLY);
            int out = io.stdout_pipe
                          ? out_pipe[1]
                          : open(io.stdout_file.empty() ? out_path.c_str() : io.stdout_file.c_str(),
                                 O_WRONLY | O_CREAT | (io.stdout_append ? O_APPEND : O_TRUNC), 0644);
            int err =
                io.stderr_fd >= 0 ? io.stderr_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(121);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (io.use_stdin_pipe) close(in_pipe[1]);
            if (io.stdout_pipe) close(out_pipe[0]);
            if (io.fsize_limit) {
                rlimit lim{io.fsize_limit, io.fsize_limit};
                setrlimit(RLIMIT_FSIZE, &lim);
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            }
            unsetenv("KX_IMG_DIR");
            for (const auto &[name, value] : io.env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(kTool.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(kTool.c_str(), argv.data());
            _exit(127);
        }
        if (io.use_stdin_pipe) {
            close(in_pipe[0]);
            signal(SIGPIPE, SIG_IGN);
            (void)!write(in_pipe[1], io.stdin_data.data(), io.stdin_data.size());
            close(in_pipe[1]);
        }
        if (io.stdout_pipe) {
            close(out_pipe[1]);
            char buf[65536];
            ssize_t n;
            while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
            close(out_pipe[0]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (!io.stdout_pipe && io.stdout_file.empty()) r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    // Runs kximg and expects success.
    void ok(const std::vector<std::string> &args) {
        Result r = run(args);
        std::string shown;
        for (const auto &a : args) shown += " " + a;
        EXPECT_EQ(r.status, 0) << "kximg" << shown << "\n" << r.err;
    }

    // Names in the test's directory that a conversion left behind as temporaries.
    std::vector<std::string> temporaries() const { return kxtest::names_starting(dir_, ".kximg-"); }

    std::string dir_;
};

// A PAM of w x h pixels of depth channels with the given samples (row-major, interleaved).
std::string pam_bytes(int w, int h, int depth, int maxval, const std::vector<unsigned> &samples) {
    std::string s = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                    std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
                    (depth == 4 ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    for (unsigned v : samples) {
        if (maxval > 255) s += char(v >> 8);
        s += char(v & 0xFF);
    }
    return s;
}

// A PNG through libpng: rows of packed samples as the colour type and depth store them.
bool write_png(const std::string &path, int w, int h, int color, int bits, const std::vector<uint8_t> &data,
               double file_gamma = 0, int palette_size = 0) {
    kxtest::PngWriteJob job{
        path.c_str(), png_uint_32(w), png_uint_32(h), bits, color, PNG_INTERLACE_NONE, nullptr, 0, nullptr, 0,
        nullptr,      file_gamma,     nullptr};
    std::vector<png_color> pal;
    png_byte trns[2] = {0, 128};  // the first two entries partly transparent
    if (color == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < palette_size; ++i)
            pal.push_back({png_byte(i * 37), png_byte(255 - i * 11), png_byte(i * 5)});
        job.palette = pal.data();
        job.palette_size = palette_size;
        job.trans_alpha = trns;
        job.trans_count = 2;
    }
    const size_t stride = data.size() / size_t(h);
    std::vector<png_bytep> rows;
    for (int y = 0; y < h; ++y) rows.push_back(const_cast<png_bytep>(data.data() + size_t(y) * stride));
    job.rows = rows.data();
    return kxtest::libpng_write(job);
}

// The number after "key": in a JSON text, NaN when absent.
double json_number(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return NAN;
    return strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// ---- conversions

TEST_F(KximgTest, GeneratedPicturesRoundTripThroughPic) {
    // every interchange format and size: .pic and back gives the same pixels
    // as the direct conversion to PAM
    struct Case {
        const char *size;
        bool matte;
        const char *ext;
    } cases[] = {
        {"1x1", false, "png"},   {"3x2", true, "png"},    {"257x33", true, "pam"},
        {"64x48", false, "ppm"}, {"5000x3", true, "png"}, {"40x30", false, "pam"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.ext + (c.matte ? " matte" : ""));
        std::string src = std::string("src.") + c.ext;
        std::vector<std::string> gen{"generate", "--size", c.size, src};
        if (c.matte) gen.push_back("--matte");
        ok(gen);
        ok({"convert", src, "mid.pic"});
        ok({"convert", "mid.pic", std::string("back.") + c.ext});
        ok({"convert", src, "a.pam"});
        ok({"convert", std::string("back.") + c.ext, "b.pam"});
        EXPECT_TRUE(read_file(path("a.pam")) == read_file(path("b.pam")));
        // a .pic to .pic conversion rewrites the same file
        ok({"convert", "mid.pic", "again.pic"});
        EXPECT_TRUE(read_file(path("mid.pic")) == read_file(path("again.pic")));
    }
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(KximgTest, PngOfEveryColourTypeAndDepthConverts) {
    struct Case {
        int color, bits, channels;
    } cases[] = {
        {PNG_COLOR_TYPE_GRAY, 1, 1},        {PNG_COLOR_TYPE_GRAY, 2, 1},    {PNG_COLOR_TYPE_GRAY, 4, 1},
        {PNG_COLOR_TYPE_GRAY, 8, 1},        {PNG_COLOR_TYPE_GRAY, 16, 1},   {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2}, {PNG_COLOR_TYPE_PALETTE, 1, 1}, {PNG_COLOR_TYPE_PALETTE, 4, 1},
        {PNG_COLOR_TYPE_PALETTE, 8, 1},     {PNG_COLOR_TYPE_RGB, 8, 3},     {PNG_COLOR_TYPE_RGB, 16, 3},
        {PNG_COLOR_TYPE_RGBA, 8, 4},        {PNG_COLOR_TYPE_RGBA, 16, 4},
    };
    const int w = 37, h = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE("colour type " + std::to_string(c.color) + ", " + std::to_string(c.bits) + " bits");
        const int row_bits = w * c.channels * c.bits;
        std::vector<uint8_t> data(size_t((row_bits + 7) / 8) * h);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 97 + 13);
        if (c.color == PNG_COLOR_TYPE_PALETTE && c.bits == 8)
            for (auto &b : data) b %= 16;  // indices within the palette
        ASSERT_TRUE(write_png(path("in.png"), w, h, c.color, c.bits, data, 0, 1 << std::min(c.bits, 4)));
        ok({"convert", "in.png", "in.pic"});
        ok({"convert", "in.png", "in.pam"});
        if (c.bits == 16) {
            // 16 bits make a 12-bit .pic, scaled the same way from a PAM of the same samples
            ok({"convert", "in.pam", "ref.pic"});
            EXPECT_TRUE(read_file(path("in.pic")) == read_file(path("ref.pic")));
        } else {
            // 8 bits and less: the exact pixels come back
            ok({"convert", "in.pic", "out.png"});
            ok({"convert", "out.png", "out.pam"});
            EXPECT_TRUE(read_file(path("in.pam")) == read_file(path("out.pam")));
        }
    }
}

TEST_F(KximgTest, TopRowIsTheFirstStoredScanlineAndMatteIsAlpha) {
    // every row its own value; the alpha channel a ramp across
    const int w = 4, h = 6;
    std::vector<unsigned> s;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s.insert(s.end(), {unsigned(10 * y), unsigned(100 + y), unsigned(x), unsigned(60 * x)});
    write_file(path("rows.pam"), pam_bytes(w, h, 4, 255, s));
    ok({"convert", "--gamma", "2.2", "rows.pam", "rows.pic"});

    ASSERT_GT(KX_init(), 0);
    image_object *obj = KX_open_read(path("rows.pic").c_str(), nullptr, -1);
    ASSERT_NE(obj, nullptr);
    const image_info *ii = obj->info;
    EXPECT_EQ(ii->matte_count, 1);
    EXPECT_NEAR(ii->gamma, 2.2, 1e-4);
    const int orientation = TAV_find("pxr")->orientation;
    for (int r = 0; r < h; ++r) {
        kx_int32 y = orientation == 2 ? ii->image_window.y_max - r : ii->image_window.y_min + r;
        kx_byte **rows = nullptr;
        ASSERT_EQ(KX_read_scan(obj, y, &rows), 0);
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(rows[0][x], 10 * r) << "row " << r;
            EXPECT_EQ(rows[1][x], 100 + r);
            EXPECT_EQ(rows[2][x], x);
            EXPECT_EQ(rows[3][x], 60 * x);
        }
    }
    EXPECT_EQ(KX_close(obj), 1);

    // --no-matte drops it
    ok({"convert", "--no-matte", "rows.pam", "flat.pic"});
    Result r = run({"info", "--json", "flat.pic"});
    EXPECT_NE(r.out.find("\"matte\": false"), std::string::npos) << r.out;
}

TEST_F(KximgTest, EightBitRowsKeepEveryPixelAtEveryWidth) {
    // 8-bit conversions move bytes, four pixels a step where they can: every
    // width around a step, RGB and RGBA, each sample distinct from its
    // neighbours, checked against rows laid out here and through the host API
    ASSERT_GT(KX_init(), 0);
    const int orientation = TAV_find("pxr")->orientation;
    for (int w : {1, 2, 3, 4, 5, 7, 8, 9, 13}) {
        for (int depth : {3, 4}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", depth " + std::to_string(depth));
            const int h = 3;
            auto sample = [&](int x, int y, int c) {
                return unsigned(x * 29 + y * 71 + c * 101 + (x ^ c) * 7) & 0xFF;
            };
            std::vector<unsigned> s, rgb;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < depth; ++c) {
                        s.push_back(sample(x, y, c));
                        if (c < 3) rgb.push_back(sample(x, y, c));
                    }
            write_file(path("in.pam"), pam_bytes(w, h, depth, 255, s));
            ok({"convert", "in.pam", "mid.pic"});

            image_object *obj = KX_open_read(path("mid.pic").c_str(), nullptr, -1);
            ASSERT_NE(obj, nullptr);
            ASSERT_EQ(obj->info->matte_count, depth == 4 ? 1 : 0);
            int wrong = 0;
            for (int r = 0; r < h; ++r) {
                const tav_window &win = obj->info->image_window;
                kx_int32 y = orientation == 2 ? win.y_max - r : win.y_min + r;
                kx_byte **rows = nullptr;
                ASSERT_EQ(KX_read_scan(obj, y, &rows), 0);
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < depth; ++c) wrong += rows[c][x] != sample(x, r, c);
            }
            EXPECT_EQ(KX_close(obj), 1);
            EXPECT_EQ(wrong, 0) << "channel rows of the .pic";

            // and back to every 8-bit format, with and without the matte
            ok({"convert", "mid.pic", "back.pam"});
            EXPECT_TRUE(read_file(path("back.pam")) == pam_bytes(w, h, depth, 255, s));
            ok({"convert", "--no-matte", "mid.pic", "flat.pam"});
            EXPECT_TRUE(read_file(path("flat.pam")) == pam_bytes(w, h, 3, 255, rgb));
            ok({"convert", "mid.pic", "back.ppm"});  // PPM has no alpha to keep
            std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
            for (unsigned v : rgb) ppm += char(v);
            EXPECT_TRUE(read_file(path("back.ppm")) == ppm);
            ok({"convert", "mid.pic", "back.png"});
            ok({"convert", "back.png", "png.pam"});
            EXPECT_TRUE(read_file(path("png.pam")) == pam_bytes(w, h, depth, 255, s));
            ok({"convert", "--no-matte", "back.png", "flatpng.pam"});
            EXPECT_TRUE(read_file(path("flatpng.pam")) == pam_bytes(w, h, 3, 255, rgb));
            Result v = run({"verify", "mid.pic"});
            EXPECT_EQ(v.status, 0) << v.err;
        }
    }
}

TEST_F(KximgTest, WideSamplesScaleRoundedAndMaxval4095IsKept) {
    // all 4096 12-bit values in one row, as MAXVAL 4095 and as MAXVAL 65535
    std::vector<unsigned> v12, v16, v8;
    for (unsigned v = 0; v < 4096; ++v) {
        unsigned wide = unsigned(std::lround(v * 65535.0 / 4095.0));
        for (int c = 0; c < 3; ++c) {
            v12.push_back(v);
            v16.push_back(wide);
            v8.push_back(unsigned(std::lround(wide * 255.0 / 65535.0)));
        }
    }
    write_file(path("v12.pam"), pam_bytes(4096, 1, 3, 4095, v12));
    write_file(path("v16.pam"), pam_bytes(4096, 1, 3, 65535, v16));
    write_file(path("v8.pam"), pam_bytes(4096, 1, 3, 255, v8));
    ok({"convert", "--depth", "12", "v12.pam", "v12.pic"});
    ok({"convert", "--depth", "12", "v16.pam", "v16.pic"});
    ok({"convert", "v8.pam", "v8.pic"});
    ok({"convert", "v16.pam", "d8.pic"});  // 8 bits unless asked for 12
    ok({"convert", "--depth", "8", "v12.pam", "e8.pic"});
    ok({"convert", "--depth", "12", "v8.pam", "d12.pic"});
    EXPECT_TRUE(read_file(path("v12.pic")) == read_file(path("v16.pic")));  // rounded, not truncated
    EXPECT_TRUE(read_file(path("v8.pic")) == read_file(path("d8.pic")));
    EXPECT_TRUE(read_file(path("v8.pic")) == read_file(path("e8.pic")));
    EXPECT_TRUE(read_file(path("v12.pic")) != read_file(path("v8.pic")));  // 12 bits are not 8
    EXPECT_TRUE(read_file(path("d12.pic")) != read_file(path("v8.pic")));
    // the 8-bit picture reads back as exactly the expected samples
    ok({"convert", "d8.pic", "back.pam"});
    EXPECT_TRUE(read_file(path("back.pam")) == read_file(path("v8.pam")));
    // the 12-bit one as 16-bit samples, each the one that --depth 12 takes
    // back to its 12-bit value: round(v * 65535 / 4095), as in v16.pam
    for (const char *out : {"back16.pam", "back16.png", "back16.ppm"}) {
        SCOPED_TRACE(out);
        ok({"convert", "v12.pic", out});
        ok({"convert", out, "again16.pam"});
        EXPECT_TRUE(read_file(path("again16.pam")) == read_file(path("v16.pam")));
        ok({"convert", "--depth", "12", out, "again12.pic"});
        EXPECT_TRUE(read_file(path("again12.pic")) == read_file(path("v12.pic")));
    }
    Result info = run({"info", "--json", "v12.pic", "back16.png"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"bits\": 12"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"bits\": 16"), std::string::npos) << info.out;
    // .pic to .pic: 12 bits stay as they are, or become 8 as any wide input does
    ok({"convert", "--depth", "12", "v12.pic", "copy12.pic"});
    EXPECT_TRUE(read_file(path("copy12.pic")) == read_file(path("v12.pic")));
    ok({"convert", "v12.pic", "to8.pic"});
    EXPECT_TRUE(read_file(path("to8.pic")) == read_file(path("e8.pic")));
    // other outputs keep the input's depth, and --depth is for .pic only
    ok({"convert", "v16.pam", "v16.png"});
    Result r = run({"info", "--json", "v16.png"});
    EXPECT_EQ(json_number(r.out, "bits"), 16) << r.out;
    r = run({"convert", "--depth", "12", "v16.pam", "x.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(exists(path("x.png")));
}

TEST_F(KximgTest, SixteenBitInputsMake8BitPicsUnlessDepth12AndBothReadBack) {
    std::vector<uint8_t> data(size_t(6 * 3 * 2 * 2), 0x9A);
    ASSERT_TRUE(write_png(path("deep.png"), 6, 2, PNG_COLOR_TYPE_RGB, 16, data));
    Result r = run({"convert", "deep.png", "deep.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    r = run({"info", "--json", "deep.pic"});  // what was just written can be read
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_number(r.out, "bits"), 8) << r.out;
    // --depth 12 writes it without a word, for one file and for frames alike
    for (int f = 1; f <= 3; ++f)
        ASSERT_TRUE(
            write_png(path("d.000" + std::to_string(f) + ".png"), 6, 2, PNG_COLOR_TYPE_RGB, 16, data));
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"convert", "--depth", "12", "deep.png", "wide.pic"},
             {"convert", "--depth", "12", "d.#.png", "w.#.pic", "--frames", "1-3", "-j", "2"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(exists(path("wide.pic")) && exists(path("w.0003.pic")));
    // and kximg reads what it wrote: the file's header says 12 bits, so it asks for them
    r = run({"info", "--json", "wide.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_number(r.out, "bits"), 12) << r.out;
    r = run({"verify", "wide.pic", "w.#.pic", "--frames", "1-3"});
    EXPECT_EQ(r.status, 0) << r.err;
    ok({"convert", "wide.pic", "back.png"});
    r = run({"info", "--json", "back.png"});
    EXPECT_EQ(json_number(r.out, "bits"), 16) << r.out;
    // what comes back is what --depth 12 takes to the same file
    ok({"convert", "--depth", "12", "back.png", "again.pic"});
    EXPECT_TRUE(read_file(path("again.pic")) == read_file(path("wide.pic")));
}

// A 12-bit .pic holds 16-bit words; one past 12 bits, which no writer of
// ours makes, is refused as a sample above MAXVAL 4095.
TEST_F(KximgTest, TwelveBitSamplesPastTwelveBitsAreRefused) {
    pxrfix::Header h = pxrfix::header(2, 2);
    h.pic_storage = 1;
    pxrfix::Builder b(h);
    b.dump({0x0F, 0xFF, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}).dump({0, 1, 0, 2, 0, 3, 0x10, 0x00, 0, 5, 0, 6});
    ASSERT_TRUE(b.write(path("past.pic")));
    Result r = run({"convert", "past.pic", "past.pam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              kximg_line(KX_ERROR, "past.pic", KX_MESSAGE(img_sample_range, "past.pic", 4096u, 4095, 1)));
    EXPECT_FALSE(exists(path("past.pam")));
}

TEST_F(KximgTest, GammaIsCarriedBetweenPngAndPic) {
    std::vector<uint8_t> data(size_t(8 * 3 * 2), 77);
    ASSERT_TRUE(write_png(path("g.png"), 8, 2, PNG_COLOR_TYPE_RGB, 8, data, 1 / 2.2));
    ASSERT_TRUE(write_png(path("linear_in.png"), 8, 2, PNG_COLOR_TYPE_RGB, 8, data, 1.0));
    ok({"generate", "--size", "4x4", "plain.ppm"});
    // each file's gamma as precisely as it holds it: a .pic a float, a PNG
    // gAMA a whole number of 1/100000; null where nothing is recorded
    const struct {
        std::vector<std::string> convert;  // empty: describe the file as it is
        const char *file, *gamma;
    } cases[] = {
        {{"g.png", "g.pic"}, "g.pic", "2.2"},
        {{"g.pic", "back.png"}, "back.png", "2.2"},
        {{"--gamma", "1.8", "g.png", "over.pic"}, "over.pic", "1.8"},
        {{"linear_in.png", "linear.pic"}, "linear.pic", "1"},  // an explicit 1.0 is kept
        {{"linear.pic", "linear_back.png"}, "linear_back.png", "1"},
        {{"plain.ppm", "plain.pic"}, "plain.pic", "null"},  // a PPM records none
        {{"plain.pic", "plain.png"}, "plain.png", "null"},
        {{"--gamma", "1", "plain.pic", "set.png"}, "set.png", "1"},
        {{"--gamma", "0.45", "plain.pic", "dark.pic"}, "dark.pic", "0.45"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), c.convert.begin(), c.convert.end());
        ok(args);
        Result r = run({"info", "--json", c.file});
        EXPECT_NE(r.out.find(std::string("\"gamma\": ") + c.gamma + ","), std::string::npos)
            << c.file << r.out;
    }
    Result r = run({"info", "g.pic"});
    EXPECT_NE(r.out.find("  gamma        2.2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  label        Kestrelix: gamma 2.200000\n"), std::string::npos) << r.out;
    r = run({"info", "plain.pic"});
    EXPECT_NE(r.out.find("  gamma        not recorded\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  label        Kestrelix\n"), std::string::npos) << r.out;
    // standard input: the label is read where the picture lies, and decides the same
    Io from_g;
    from_g.stdin_file = path("g.pic");
    r = run({"info", "--from", "pic", "-"}, from_g);
    EXPECT_NE(r.out.find("  gamma        2.2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  label        Kestrelix: gamma 2.200000\n"), std::string::npos) << r.out;
    EXPECT_EQ(run({"convert", "--from", "pic", "-", "g_again.png"}, from_g).status, 0);
    r = run({"info", "--json", "g_again.png"});
    EXPECT_NE(r.out.find("\"gamma\": 2.2,"), std::string::npos) << r.out;
}

TEST_F(KximgTest, InputFormatIsChosenByContent) {
    ok({"generate", "--size", "9x7", "--matte", "a.png"});
    ok({"convert", "a.png", "a.pic"});
    ok({"convert", "a.png", "a.pam"});
    write_file(path("png.pic"), read_file(path("a.png")));
    write_file(path("pic.png"), read_file(path("a.pic")));
    write_file(path("pam.ppm"), read_file(path("a.pam")));
    write_file(path("pam.png"), read_file(path("a.pam")));
    write_file(path("p.0003.pic"), read_file(path("a.png")));
    std::string grey = "P2 9 7 255\n";
    for (int i = 0; i < 63; ++i) grey += "77 ";
    write_file(path("grey.ppm"), grey);  // a PGM named .ppm: the same reader, no warning
    write_file(path("empty.png"), "");
    write_file(path("text.ppm"), "hello");
    struct Case {
        std::vector<std::string> args;
        int status;
        bool warns;               // the one line on stderr is the misleading-name warning
        const char *same_as_pam;  // the output equals this file, when it converts
    } cases[] = {
        {{"convert", "png.pic", "o.pam"}, 0, true, "a.pam"},
        {{"convert", "pic.png", "o.pam"}, 0, true, "a.pam"},
        {{"convert", "pam.png", "o.pam"}, 0, true, "a.pam"},
        {{"convert", "pam.ppm", "o.pam"}, 0, false, "a.pam"},
        {{"convert", "grey.ppm", "o.pam"}, 0, false, nullptr},
        {{"convert", "p.#.pic", "o.#.pam", "--frames", "3"}, 0, true, nullptr},
        {{"info", "png.pic"}, 0, true, nullptr},
        {{"verify", "pic.png"}, 0, true, nullptr},
        // empty or unknown content: the name decides, and its reader says what is wrong
        {{"convert", "empty.png", "o.pam"}, 1, false, nullptr},
        {{"convert", "text.ppm", "o.pam"}, 1, false, nullptr},
    };
    for (const Case &k : cases) {
        std::string shown;
        for (const auto &a : k.args) shown += " " + a;
        SCOPED_TRACE(shown);
        std::filesystem::remove(path("o.pam"));
        Result r = run(k.args);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.err_lines(), k.warns || k.status != 0 ? 1 : 0) << r.err;
        EXPECT_EQ(r.err.find("warning:") != std::string::npos, k.warns) << r.err;
        if (k.warns) {
            EXPECT_NE(r.err.find(k.args[1] == "p.#.pic" ? "p.0003.pic" : k.args[1]), std::string::npos)
                << r.err;
        }
        if (k.status != 0) {
            EXPECT_NE(r.err.find(k.args[1]), std::string::npos) << r.err;
            EXPECT_FALSE(exists(path("o.pam")));
        }
        if (k.same_as_pam) {
            EXPECT_TRUE(read_file(path("o.pam")) == read_file(path(k.same_as_pam)));
        }
    }
    // info names the kind the content shows
    write_file(path("bits.pbm"), "P1 2 1 10");
    for (auto [file, want] : {std::pair{"grey.ppm", "pgm, 8 bits per sample"},
                              {"bits.pbm", "pbm, 1 bit per sample"},
                              {"png.pic", "png, 8 bits per sample"}}) {
        Result r = run({"info", file});
        EXPECT_NE(r.out.find(std::string("format       ") + want), std::string::npos) << r.out;
    }
    // a pipe gives back one byte: enough for the reader of each family
    for (const char *file : {"a.png", "grey.ppm", "a.pam"}) {
        SCOPED_TRACE(file);
        Io pipe_in;
        pipe_in.use_stdin_pipe = true;
        pipe_in.stdin_data = read_file(path(file));
        Result r = run({"convert", "-", "piped.pam"}, pipe_in);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        r = run({"convert", file, "direct.pam"});
        EXPECT_TRUE(read_file(path("piped.pam")) == read_file(path("direct.pam")));
    }
    // and info through a pipe names the kind as it does for the file
    for (auto [file, want] : {std::pair{"grey.ppm", "pgm"}, {"bits.pbm", "pbm"}, {"a.pam", "pam"}}) {
        Io pipe_in;
        pipe_in.use_stdin_pipe = true;
        pipe_in.stdin_data = read_file(path(file));
        Result r = run({"info", "--json", "-"}, pipe_in);
        EXPECT_NE(r.out.find(std::string("\"format\": \"") + want + "\""), std::string::npos)
            << file << r.out;
    }
}

TEST_F(KximgTest, SalvageWritesEveryScanlineThatDecodes) {
    // noise, so that every file is long enough to cut inside its pixels
    // (libpng writes IDAT chunks of 8 KiB; the first rows decode from a cut
    // inside the first one too)
    std::vector<uint8_t> noise(64 * 48 * 4);
    uint32_t seed = 7;
    for (uint8_t &v : noise) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
    ASSERT_TRUE(write_png(path("m.png"), 64, 48, PNG_COLOR_TYPE_RGB_ALPHA, 8, noise));
    ok({"convert", "m.png", "m.pic"});
    ok({"convert", "--no-matte", "m.png", "rgb.pic"});
    ok({"convert", "m.png", "m.pam"});
    ok({"convert", "rgb.pic", "rgb.pam"});
    const std::string pic = read_file(path("m.pic")), rgb = read_file(path("rgb.pic")),
                      png = read_file(path("m.png"));
    write_file(path("cut.pic"), pic.substr(0, pic.size() * 3 / 4));
    write_file(path("cut_rgb.pic"), rgb.substr(0, rgb.size() * 5 / 8));
    write_file(path("cut.png"), png.substr(0, png.size() * 3 / 4));
    const size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    write_file(path("cut_early.png"), png.substr(0, idat + 4 + 3000));
    const size_t head =
        std::string("P7\nWIDTH 64\nHEIGHT 48\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n").size();
    struct Case {
        const char *input, *good;  // the damaged file, and the intact one as PAM
        int good_channels;
    } cases[] = {{"cut.pic", "m.pam", 4},
                 {"cut_rgb.pic", "rgb.pam", 3},
                 {"cut.png", "m.pam", 4},
                 {"cut_early.png", "m.pam", 4}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.input);
        Result r = run({"convert", k.input, "lost.pam"});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(path("lost.pam")));
        r = run({"convert", "--salvage", k.input, "saved.pam"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err_lines(), 1) << r.err;
        EXPECT_NE(r.err.find("warning:"), std::string::npos) << r.err;
        const std::string out = read_file(path("saved.pam")), good = read_file(path(k.good));
        ASSERT_EQ(out.size(), head + 64 * 48 * 4) << r.err;
        // rows as the intact file has them down to the first lost one (its
        // matte opaque where it had none), then zeros, matte included
        const size_t gh = good.size() - 64 * 48 * size_t(k.good_channels);
        int first_lost = -1;
        for (int y = 0; y < 48 && first_lost < 0; ++y)
            for (int x = 0; x < 64; ++x)
                for (int c = 0; c < 4; ++c) {
                    const unsigned got = (unsigned char)out[head + size_t((y * 64 + x) * 4 + c)];
                    const unsigned want =
                        c < k.good_channels
                            ? (unsigned char)good[gh + size_t((y * 64 + x) * k.good_channels + c)]
                            : 255;
                    if (got != want && first_lost < 0) first_lost = y;
                }
        ASSERT_GT(first_lost, 0) << "nothing was salvaged, or nothing was lost";
        EXPECT_EQ(out.find_first_not_of('\0', head + size_t(first_lost) * 64 * 4), std::string::npos)
            << "a lost row that is not zero";
        // the warning's first failure, its last argument, is the reader's own
        const std::string rows = std::to_string(first_lost) + "-47";
        const std::string warning =
            kximg_line(KX_WARNING, k.input,
                       KX_MESSAGE(cli_salvaged, k.input, 48 - first_lost, 48, rows.c_str(), "saved.pam", ""));
        EXPECT_EQ(r.err.rfind(warning.substr(0, warning.size() - 1), 0), 0u) << r.err;
        // the line names the file once, in front
        EXPECT_EQ(r.err.find(k.input, r.err.find("warning:")), std::string::npos) << r.err;
    }
    // one lost row, and a picture of one row, are counted in the singular:
    // a cut at the last byte of pixels that is not padding loses the last row
    const size_t pixels_end = pic.find_last_not_of('\0');
    ASSERT_NE(pixels_end, std::string::npos);
    write_file(path("last_row.pic"), pic.substr(0, pixels_end));
    ok({"generate", "--size", "1x1", "one.pic"});
    write_file(path("one_cut.pic"), read_file(path("one.pic")).substr(0, 600));
    const struct {
        std::vector<std::string> args;
        std::string line;  // a line of standard error
    } singular[] = {
        {{"convert", "--salvage", "last_row.pic", "s.pam"},
         kximg_line(KX_WARNING, "last_row.pic",
                    KX_MESSAGE(cli_salvaged_row, "last_row.pic", 48, 47, "s.pam",
                               KX_MESSAGE(bad_read_scan, 0, kEof).text.c_str()))},
        {{"verify", "last_row.pic"},
         kximg_line(KX_ERROR, "last_row.pic", KX_MESSAGE(cli_scanlines_decode, 47, 48))},
        {{"convert", "--salvage", "one_cut.pic", "s.pam"},
         kximg_line(KX_WARNING, "one_cut.pic",
                    KX_MESSAGE(cli_salvaged_row, "one_cut.pic", 1, 0, "s.pam",
                               KX_MESSAGE(bad_read_scan, 0, kEof).text.c_str()))},
        {{"verify", "one_cut.pic"}, kximg_line(KX_ERROR, "one_cut.pic", KX_MESSAGE(cli_only_scanline_lost))},
    };
    for (const auto &k : singular) {
        Result r = run(k.args);
        EXPECT_EQ(r.status, 1) << k.args[1];
        EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
    }

    // an intact file salvages to what a plain conversion makes; one that
    // cannot be opened leaves nothing
    Result r = run({"convert", "--salvage", "m.pic", "whole.pam"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_TRUE(read_file(path("whole.pam")) == read_file(path("m.pam")));
    write_file(path("junk.pic"), "not a picture");
    r = run({"convert", "--salvage", "junk.pic", "junk.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(path("junk.png")));
    EXPECT_TRUE(temporaries().empty());
}

// ---- sequences and workers

TEST_F(KximgTest, FramePatternsOfEveryKindNameTheSameFiles) {
    for (int f : {7, 8})
        ok({"generate", "--size", std::to_string(4 + f) + "x3", "s.000" + std::to_string(f) + ".png"});
    // one '#' is the host's four digits (for .pic the plug-in's own format),
    // a run of '#' or '@' a digit each, %0Nd N digits, %d the number as it is
    struct Case {
        const char *in, *out;
        const char *names[2];  // of frames 7 and 8
    } cases[] = {
        {"s.#.png", "a.#.pic", {"a.0007.pic", "a.0008.pic"}},
        {"s.####.png", "b.####.pic", {"b.0007.pic", "b.0008.pic"}},
        {"s.%04d.png", "c.@@.pam", {"c.07.pam", "c.08.pam"}},
        {"s.@@@@.png", "d.%d.pic", {"d.7.pic", "d.8.pic"}},
        {"b.%04d.pic", "e#.pic", {"e0007.pic", "e0008.pic"}},
        {"d.@.pic", "f.%03d.ppm", {"f.007.ppm", "f.008.ppm"}},
        {"#/s.####.png", "g.###.pam", {"g.007.pam", "g.008.pam"}},  // only the last component counts
    };
    std::filesystem::create_directories(path("#"));
    for (int f : {7, 8}) std::filesystem::copy(path("s.000" + std::to_string(f) + ".png"), path("#"));
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.in) + " -> " + k.out);
        Result r = run({"convert", k.in, k.out, "--frames", "7-8"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(exists(path(k.names[i]))) << k.names[i];
            ok({"convert", k.names[i], "x.pam"});
            ok({"convert", i == 0 ? "s.0007.png" : "s.0008.png", "y.pam"});
            EXPECT_TRUE(read_file(path("x.pam")) == read_file(path("y.pam"))) << k.names[i];
        }
        r = run({"verify", k.out, "--frames", "7,8"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("all 2 files decode"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(exists(path("b.###0007.pic")));
    // without --frames, '@' and %d are part of a file's name; '#' never is
    ok({"convert", "s.0007.png", "me@home.png"});
    ok({"convert", "me@home.png", "100%d.pic"});
    EXPECT_TRUE(exists(path("100%d.pic")));
    Result r = run({"convert", "s.0007.png", "a.#.pic"});
    EXPECT_EQ(r.status, 2) << r.err;
}

TEST_F(KximgTest, SequenceWithGapAndCorruptFrameUnderFourWorkers) {
    for (int f : {1, 2, 3, 5, 6, 7, 8, 10}) {
        char name[32];
        snprintf(name, sizeof name, "s.%04d.png", f);
        ok({"generate", "--size", "30x20", "--matte", name});
    }
    Result r = run({"convert", "s.#.png", "p.#.pic", "--frames", "1-8,10", "-j", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(kximg_line(KX_ERROR, "", KX_MESSAGE(cli_frames_failed, "convert", 1, 9, "s.0004.png"))),
        std::string::npos)
        << r.err;
    for (int f : {1, 2, 3, 5, 6, 7, 8, 10}) {
        char name[32];
        snprintf(name, sizeof name, "p.%04d.pic", f);
        EXPECT_TRUE(exists(path(name))) << name;
    }
    EXPECT_FALSE(exists(path("p.0004.pic")));

    // frame 6 cut short, frame 2 not a picture at all
    std::string six = read_file(path("p.0006.pic"));
    write_file(path("p.0006.pic"), six.substr(0, six.size() / 3));
    write_file(path("p.0002.pic"), "garbage");
    write_file(path("q.0003.png"), "old frame 3");  // an existing target of a frame that converts
    write_file(path("q.0006.png"), "old frame 6");  // and of one that fails
    r = run({"convert", "p.#.pic", "q.#.png", "--frames", "1-8,10", "-j", "4"});
    EXPECT_EQ(r.status, 1);
    // every failure named, in frame order, the others all converted
    EXPECT_NE(r.err.find(kximg_line(
                  KX_ERROR, "",
                  KX_MESSAGE(cli_frames_failed, "convert", 3, 9, "p.0002.pic, p.0004.pic, p.0006.pic"))),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kximg: frame 6: error:"), std::string::npos) << r.err;
    for (int f : {1, 3, 5, 7, 8, 10}) {
        char name[32];
        snprintf(name, sizeof name, "q.%04d.png", f);
        EXPECT_TRUE(exists(path(name))) << name;
    }
    EXPECT_NE(read_file(path("q.0003.png")), "old frame 3");
    EXPECT_EQ(read_file(path("q.0006.png")), "old frame 6");
    EXPECT_FALSE(exists(path("q.0002.png")));

    r = run({"verify", "p.#.pic", "--frames", "1-3,5-8", "-j", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kximg_line(KX_ERROR, "",
                                    KX_MESSAGE(cli_files_failed, "verify", 2, 7, "p.0002.pic, p.0006.pic"))),
              std::string::npos)
        << r.err;
    r = run({"verify", "p.#.pic", "--frames", "7,8,1", "-j", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("all 3 files decode"), std::string::npos) << r.out;
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(KximgTest, SequenceOfOneWorkerMatchesFourWorkers) {
    for (int f = 7; f <= 12; ++f) {
        char name[32];
        snprintf(name, sizeof name, "in.%04d.pam", f);
        ok({"generate", "--size", std::to_string(10 + f) + "x9", name});
    }
    ok({"convert", "in.#.pam", "a.#.pic", "--frames", "7-12"});
    ok({"convert", "in.#.pam", "b.#.pic", "--frames", "12,7-11", "-j", "4"});
    for (int f = 7; f <= 12; ++f) {
        char a[32], b[32];
        snprintf(a, sizeof a, "a.%04d.pic", f);
        snprintf(b, sizeof b, "b.%04d.pic", f);
        ASSERT_TRUE(exists(path(a))) << a;
        EXPECT_TRUE(read_file(path(a)) == read_file(path(b))) << b;
    }
}

TEST_F(KximgTest, ChunksOfATaskArrayCoverEveryFrameOnce) {
    for (int f = 1; f <= 10; ++f) {
        char name[32];
        snprintf(name, sizeof name, "in.%04d.pam", f);
        write_file(path(name), pam_bytes(1, 1, 3, 255, {unsigned(f), 0, 0}));
    }
    struct Case {
        const char *frames;
        std::vector<int> list;  // what the frame list says, in its order
        int n;
    } cases[] = {
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 12},
        {"9,5,1-3", {9, 5, 1, 2, 3}, 2},
        {"9,5,1-3", {9, 5, 1, 2, 3}, 5},
        {"7", {7}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.frames) + " in " + std::to_string(c.n));
        std::vector<int> owner(c.list.size(), 0);  // the chunk that converted each listed frame
        size_t smallest = c.list.size(), largest = 0;
        for (int k = 1; k <= c.n; ++k) {
            const std::string out = "k" + std::to_string(k) + "of" + std::to_string(c.n) + "-" + c.frames;
            const std::string chunk = std::to_string(k) + "/" + std::to_string(c.n);
            Result r = run({"convert", "in.#.pam", out + ".#.pam", "--frames", c.frames, "--chunk", chunk});
            EXPECT_EQ(r.status, 0) << chunk << "\n" << r.err;
            size_t mine = 0;
            for (size_t i = 0; i < c.list.size(); ++i) {
                char name[64];
                snprintf(name, sizeof name, "%s.%04d.pam", out.c_str(), c.list[i]);
                if (!exists(path(name))) continue;
                ++mine;
                EXPECT_EQ(owner[i], 0) << "frame " << c.list[i] << " in chunks " << owner[i] << " and " << k;
                owner[i] = k;
            }
            // a chunk with nothing to do says so, and still succeeds
            const std::string empty = kximg_line(
                KX_WARNING, "", KX_MESSAGE(cli_chunk_empty, "convert", k, c.n, int(c.list.size()), c.n));
            EXPECT_EQ(mine == 0, r.err.find(empty) != std::string::npos) << r.err;
            smallest = std::min(smallest, mine);
            largest = std::max(largest, mine);
        }
        // every frame once, in runs of the list that follow K, of nearly equal lengths
        for (size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_NE(owner[i], 0) << "frame " << c.list[i] << " in no chunk";
            if (i > 0) {
                EXPECT_LE(owner[i - 1], owner[i]) << "frame " << c.list[i];
            }
        }
        EXPECT_LE(largest - smallest, 1u);
    }
    // verify takes the same parts
    Result r = run({"verify", "in.#.pam", "--frames", "1-10", "--chunk", "2/3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("all 3 files decode"), std::string::npos) << r.out;
}

// ---- safe outputs

TEST_F(KximgTest, FailedConversionLeavesExistingTargetByteIdentical) {
    ok({"generate", "--size", "50x40", "--matte", "good.png"});
    ok({"convert", "good.png", "good.pic"});
    std::string png = read_file(path("good.png"));
    write_file(path("cut.png"), png.substr(0, png.size() / 2));
    std::string pic = read_file(path("good.pic"));
    write_file(path("cut.pic"), pic.substr(0, pic.size() / 2));
    const std::string old_target = "an existing target\n";
    struct Case {
        const char *in, *out;
    } cases[] = {{"cut.png", "t.pic"},
                 {"cut.pic", "t.png"},
                 {"cut.pic", "t.pic"},
                 {"missing.png", "t.pam"},
                 {"cut.png", "t.ppm"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        write_file(path(c.out), old_target);
        Result r = run({"convert", c.in, c.out});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(read_file(path(c.out)), old_target);
    }
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(KximgTest, FullDiskLeavesExistingTargetAndNoTemporary) {
    // writes fail past 20 kB, while the tool still runs; the input does not
    // compress, so that every output format is larger than that
    std::vector<unsigned> noise;
    uint32_t x = 12345;
    for (int i = 0; i < 200 * 150 * 4; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back((x >> 16) & 0xFF);
    }
    write_file(path("big.pam"), pam_bytes(200, 150, 4, 255, noise));
    for (const char *out : {"t.pic", "t.png", "t.pam"}) {
        SCOPED_TRACE(out);
        write_file(path(out), "keep me");
        Io io;
        io.fsize_limit = 20000;
        Result r = run({"convert", "big.pam", out}, io);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(read_file(path(out)), "keep me");
    }
    EXPECT_TRUE(temporaries().empty());
}

// A FIFO or a device as the target is written in place: renaming a finished
// temporary over it would leave a regular file where the node stood (and
// the process at the other end of the FIFO would get nothing).
TEST_F(KximgTest, TargetThatIsNoRegularFileIsWrittenInPlace) {
    ok({"generate", "--size", "20x10", "a.png"});
    ok({"convert", "a.png", "a.ppm"});
    const std::string fifo = path("f.ppm"), pic_fifo = path("f.pic");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(pic_fifo.c_str(), 0644), 0);
    // the reading end, open before the tool opens the writing end; the
    // picture is far smaller than the pipe's buffer
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    Result r = run({"convert", "a.png", "f.ppm"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(rd);
    EXPECT_TRUE(got == read_file(path("a.ppm"))) << got.size() << " bytes";

    // a .pic needs a seekable target: refused, the FIFO left as it is
    rd = open(pic_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    r = run({"convert", "a.png", "f.pic"});
    close(rd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_lines(), 1) << r.err;
    for (const std::string &p : {fifo, pic_fifo}) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
    }
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(KximgTest, SymlinkedTargetStaysALinkToTheReplacedFile) {
    ok({"generate", "--size", "20x10", "a.png"});
    ok({"generate", "--size", "8x4", "src.0003.png"});
    ok({"convert", "a.png", "a.ppm"});
    ok({"convert", "src.0003.png", "b.ppm"});
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("real/out.ppm"), "old");
    ASSERT_EQ(symlink("real/out.ppm", path("link.ppm").c_str()), 0);
    ok({"convert", "a.png", "link.ppm"});
    struct stat st {};
    ASSERT_EQ(lstat(path("link.ppm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(read_file(path("real/out.ppm")) == read_file(path("a.ppm")));
    // a failure leaves the linked file as it was
    EXPECT_EQ(run({"convert", "missing.png", "link.ppm"}).status, 1);
    EXPECT_TRUE(read_file(path("real/out.ppm")) == read_file(path("a.ppm")));
    // frames through a link, and .pic written by the plug-in
    ASSERT_EQ(symlink("real/out.ppm", path("seq.0003.ppm").c_str()), 0);
    ok({"convert", "src.#.png", "seq.#.ppm", "--frames", "3"});
    EXPECT_TRUE(read_file(path("real/out.ppm")) == read_file(path("b.ppm")));
    write_file(path("real/p.pic"), "old");
    ASSERT_EQ(symlink("real/p.pic", path("p.pic").c_str()), 0);
    ok({"convert", "a.png", "p.pic"});
    ASSERT_EQ(lstat(path("p.pic").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_GT(read_file(path("real/p.pic")).size(), 8192u);
    EXPECT_TRUE(temporaries().empty());
    // the temporaries stood beside the linked files, and are gone
    EXPECT_EQ(kxtest::names_starting(path("real"), ""), (std::vector<std::string>{"out.ppm", "p.pic"}));
}

// ---- standard input and output

TEST_F(KximgTest, StandardStreams) {
    ok({"generate", "--size", "33x17", "--matte", "a.png"});
    ok({"convert", "a.png", "a.pam"});
    ok({"convert", "a.png", "a.pic"});
    const std::string pam = read_file(path("a.pam"));

    Io pipe_in;  // PNG through a pipe to PAM through a pipe
    pipe_in.use_stdin_pipe = true;
    pipe_in.stdin_data = read_file(path("a.png"));
    pipe_in.stdout_pipe = true;
    Result r = run({"convert", "-", "--to", "pam", "-"}, pipe_in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == pam) << r.out.size() << " bytes";

    Io pic_file_in;  // .pic from a redirected regular file works
    pic_file_in.stdin_file = path("a.pic");
    pic_file_in.stdout_pipe = true;
    r = run({"convert", "-", "--to", "pam", "-"}, pic_file_in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == pam) << r.out.size() << " bytes";

    Io pic_file_out;  // .pic to a redirected regular file is the same file
    pic_file_out.stdout_file = path("out.pic");
    r = run({"convert", "a.pam", "--to", "pic", "-"}, pic_file_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out.pic")) == read_file(path("a.pic")));

    Io pic_pipe_in;  // .pic through a pipe: refused, and the message says why
    pic_pipe_in.use_stdin_pipe = true;
    pic_pipe_in.stdin_data = read_file(path("a.pic"));
    r = run({"convert", "-", "x.png"}, pic_pipe_in);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kximg_line(KX_ERROR, "-", KX_MESSAGE(cli_stdin_seekable, "-"))), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(path("x.png")));

    Io pic_pipe_out;
    pic_pipe_out.stdout_pipe = true;
    r = run({"convert", "a.png", "--to", "pic", "-"}, pic_pipe_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kximg_line(KX_ERROR, "-", KX_MESSAGE(cli_stdout_seekable, "-")));
}

// ---- info and verify

TEST_F(KximgTest, InfoJsonDescribesEveryFormat) {
    ok({"generate", "--size", "640x480", "--matte", "v.png"});
    ok({"convert", "v.png", "v.pic"});
    Result r = run({"info", "--json", "v.pic"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &j = r.out;
    EXPECT_EQ(j.rfind("[\n  {", 0), 0u) << j;  // an array even for one file
    EXPECT_EQ(j.substr(j.size() - 4), "}\n]\n") << j;
    for (const char *key :
         {"\"file\": \"v.pic\"", "\"format\": \"pic\"", "\"width\": 640", "\"height\": 480", "\"x_min\": 0",
          "\"x_max\": 639", "\"y_min\": 0", "\"y_max\": 479", "\"matte\": true", "\"format_type\": \"rgb\"",
          "\"orientation\": 2", "\"first_stored\": \"top\"", "\"bits\": 8", "\"aspect_name\": \"pixar_vga\"",
          "\"gamma\": null", "\"label\": \"Kestrelix\""})
        EXPECT_NE(j.find(key), std::string::npos) << key << " in " << j;
    EXPECT_NE(j.find(std::string("\"compression\": \"") + TAV_LITERAL_STR_COMPRESSION_TYPE_RLE + "\""),
              std::string::npos)
        << j;
    EXPECT_NEAR(json_number(j, "aspect"), 640.0 / 480.0, 1e-4);

    // several files give an array; a file that fails is reported and the rest still shown
    ok({"convert", "v.png", "v.ppm"});
    r = run({"info", "--json", "v.pic", "nothere.pic", "v.ppm", "v.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.front(), '[');
    EXPECT_NE(r.out.find("\"format\": \"ppm\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"compression\": \"none\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"format\": \"png\""), std::string::npos) << r.out;
    // the file that cannot be read keeps its place, with the reason
    EXPECT_NE(r.out.find("},\n  {\"file\": \"nothere.pic\", \"error\": \"" +
                         kxtest::kximg_reason("nothere.pic",
                                              KX_MESSAGE(bad_file_open, "nothere.pic", strerror(ENOENT))) +
                         "\"},\n  {\"file\": \"v.ppm\""),
              std::string::npos)
        << r.out;
    // every format names the size the way the plug-in does for a .pic of it
    size_t named = 0;
    for (size_t at = r.out.find("\"aspect_name\": \"pixar_vga\""); at != std::string::npos;
         at = r.out.find("\"aspect_name\": \"pixar_vga\"", at + 1))
        ++named;
    EXPECT_EQ(named, 3u) << r.out;
    EXPECT_NE(r.err.find("nothere.pic"), std::string::npos) << r.err;
    EXPECT_EQ(r.err_lines(), 1) << r.err;
    r = run({"info", "v.pic"});
    EXPECT_NE(r.out.find(TAV_LITERAL_STR_COMPRESSION_TYPE_RLE), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  orientation  2, the top row stored first\n"), std::string::npos) << r.out;
    r = run({"info", "-q", "v.pic", "nothere.pic"});  // -q: errors only
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err_lines(), 1) << r.err;
}

// Beside a second plug-in that claims ".pic" (loaded first, and refusing
// every file without a word), a Pixar picture is still read by the Pixar
// plug-in, a damaged one fails with the Pixar plug-in's reason, and a file
// that neither reads fails with a message naming both; never with nothing.
TEST_F(KximgTest, ASecondPluginForPicTakesNothingOver) {
    const std::string plugins = path("plug-ins");
    std::filesystem::create_directories(plugins);
    std::filesystem::copy_file(KX_BUILD_DIR "/plug-ins/Pixar", plugins + "/Pixar");
    std::filesystem::copy_file(KX_FAKE_PIC_DIR "/silent/Aaa.so", plugins + "/Aaa.so");
    Io io;
    io.env = {{"KX_PLUGIN_DIR", plugins}};
    ok({"generate", "--size", "8x4", "a.pic"});
    const std::string pic = read_file(path("a.pic"));
    write_file(path("cut.pic"), pic.substr(0, 300));
    write_file(path("junk.pic"), "neither plug-in's");

    Result r = run({"info", "a.pic"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("a.pic:\n  format       pic, 8 bits per sample\n  size         8 x 4\n", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err, "");
    r = run({"info", "--json", "a.pic"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"file\": \"a.pic\", \"format\": \"pic\", \"width\": 8, \"height\": 4,"),
              std::string::npos)
        << r.out;

    const struct {
        const char *file;
        kxtest::Message why;
    } cases[] = {
        {"cut.pic", KX_MESSAGE(bad_read, "cut.pic", kEof)},
        {"junk.pic", KX_MESSAGE(no_claimant_reads, "junk.pic", "aaa, pxr")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_FALSE(kxtest::kximg_reason(c.file, c.why).empty());
        r = run({"info", c.file}, io);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kximg_line(KX_ERROR, c.file, c.why));
        r = run({"info", "--json", c.file}, io);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("[\n  {\"file\": \"") + c.file + "\", \"error\": \"" +
                             kxtest::kximg_reason(c.file, c.why) + "\"}\n]\n");
    }

    // who claims what, without a word of warning
    r = run({"plugins"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(
                  "\n.pic is claimed by aaa, pxr (a read tries them in this order, a Pixar picture's plug-in "
                  "first)\n"),
              std::string::npos)
        << r.out;
    r = run({"plugins"});
    EXPECT_EQ(r.out.find(" is claimed by "), std::string::npos) << r.out;
}

TEST_F(KximgTest, JsonStaysValidForNamesThatAreNotUtf8) {
    ok({"generate", "--size", "3x2", "a.ppm"});
    const std::string latin1 = "caf\xe9.ppm", utf8 = "caf\xc3\xa9.ppm", quote = "say \"hi\"\\.ppm";
    for (const std::string &n : {latin1, utf8, quote}) std::filesystem::copy_file(path("a.ppm"), path(n));
    for (const char *command : {"info", "verify"}) {
        Result r = run({command, "--json", latin1, utf8, quote});
        EXPECT_EQ(r.status, 0) << command << r.err;
        // a byte outside UTF-8 becomes U+FFFD; UTF-8 and escapes pass as they are
        EXPECT_NE(r.out.find("\"file\": \"caf\\ufffd.ppm\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"file\": \"" + utf8 + "\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"file\": \"say \\\"hi\\\"\\\\.ppm\""), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\xe9'), std::string::npos) << r.out;
    }
}

// A damaged or hostile file must not drive the terminal: its label and its
// name reach text output with every control byte and every byte outside
// UTF-8 as \xNN (a backslash doubled), and JSON escapes the same bytes.
TEST_F(KximgTest, TextsFromFilesAreShownWithTheirControlBytesEscaped) {
    ok({"generate", "--size", "4x3", "a.pic"});
    std::string pic = read_file(path("a.pic"));
    // the label field: 246 bytes at offset 6, up to its first zero byte
    const std::string label = "Kestrelix\x1b[2J\xff\xc2\x9b\x7f\\ok\xc3\xa9\n";
    ASSERT_GT(pic.size(), 252u);
    pic.replace(6, 246, label + std::string(246 - label.size(), '\0'));
    const std::string evil = "e\x1b]0;x\x07.pic";
    write_file(path(evil), pic);
    const std::string shown_label = "Kestrelix\\x1b[2J\\xff\\xc2\\x9b\\x7f\\\\ok\xc3\xa9\\x0a";
    const std::string shown_name = "e\\x1b]0;x\\x07.pic";

    Result r = run({"info", evil});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(shown_name + ":\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  label        " + shown_label + "\n"), std::string::npos) << r.out;
    r = run({"verify", evil});
    EXPECT_EQ(r.out, "verify: " + shown_name + " decodes\n");
    // reports name the file the same way, whatever the command
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info", "gone\x1b[2J.pic"}, {"convert", "gone\x1b[2J.png", "x.pic"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("kximg: gone\\x1b[2J.", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
    r = run({"info", "--json", evil});
    EXPECT_NE(r.out.find("\"file\": \"e\\u001b]0;x\\u0007.pic\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"label\": \"Kestrelix\\u001b[2J\\ufffd\\u009b\\u007f\\\\ok\xc3\xa9\\u000a\""),
              std::string::npos)
        << r.out;
    // nothing of the file's control bytes in any output
    for (const Result &each :
         {run({"info", evil}), run({"info", "--json", evil}), run({"verify", "--json", evil})})
        for (char c : {'\x1b', '\x07', '\x7f', '\xff', '\x9b'})
            EXPECT_EQ(each.out.find(c), std::string::npos) << int(c) << each.out;
}

TEST_F(KximgTest, VerifyReportsTheFailingFile) {
    ok({"generate", "--size", "64x64", "good.pic"});
    std::string pic = read_file(path("good.pic"));
    write_file(path("bad.pic"), pic.substr(0, pic.size() - 3000));
    Result r = run({"verify", "good.pic", "bad.pic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kximg: bad.pic: error:"), std::string::npos) << r.err;
    const std::string failed =
        kximg_line(KX_ERROR, "", KX_MESSAGE(cli_files_failed, "verify", 1, 2, "bad.pic"));
    EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
    r = run({"verify", "good.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    // --quiet keeps the errors and drops the rest
    r = run({"verify", "--quiet", "good.pic", "bad.pic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
    r = run({"verify", "-q", "good.pic"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.empty() && r.err.empty()) << r.out << r.err;
    // --json: an element per file in the order given, whichever worker ends first
    for (const char *jobs : {"1", "3"}) {
        r = run({"verify", "--json", "-j", jobs, "bad.pic", "good.pic", "gone.pic"});
        EXPECT_EQ(r.status, 1);
        const std::string want =
            "[\n  {\"file\": \"bad.pic\", \"ok\": false, \"scanlines\": 64, \"decoded\": ";
        EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\"error\": \"" + kxtest::leading_words(err_tav_STR_bad_read_scan)),
                  std::string::npos)
            << r.out;
        EXPECT_NE(
            r.out.find(
                "},\n  {\"file\": \"good.pic\", \"ok\": true, \"scanlines\": 64, \"decoded\": 64},\n"
                "  {\"file\": \"gone.pic\", \"ok\": false, \"error\": \"" +
                kxtest::kximg_reason("gone.pic", KX_MESSAGE(bad_file_open, "gone.pic", strerror(ENOENT))) +
                "\"}\n]\n"),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.err.find(kximg_line(KX_ERROR, "",
                                        KX_MESSAGE(cli_files_failed, "verify", 2, 3, "bad.pic, gone.pic"))),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(KximgTest, DamageIsReportedAtTheFirstLostScanline) {
    // stored top row first: stored row r is scanline 239 - r
    ok({"generate", "--size", "320x240", "whole.pic"});
    const std::string pic = read_file(path("whole.pic"));
    int last_decoded = -1;
    for (size_t cut : {size_t(9000), pic.size() / 2, pic.size() * 3 / 4}) {
        write_file(path("cut.pic"), pic.substr(0, cut));
        Result r = run({"verify", "cut.pic"});
        EXPECT_EQ(r.status, 1) << cut;
        int lost = -1, decoded = -1, height = 0;
        const std::string lost_words = kxtest::leading_words(err_tav_STR_bad_read_scan);
        const size_t at = r.err.find(lost_words);
        ASSERT_NE(at, std::string::npos) << r.err;
        lost = atoi(r.err.c_str() + at + lost_words.size());
        const size_t count = r.err.find("error: ", at);
        ASSERT_NE(count, std::string::npos) << r.err;
        // the count line read back with its own text
        ASSERT_EQ(sscanf(r.err.c_str() + count + 7, err_tav_STR_cli_scanlines_decode, &decoded, &height), 2)
            << r.err;
        EXPECT_EQ(height, 240);
        EXPECT_EQ(lost, 239 - decoded) << r.err;  // the one right after the sound ones
        EXPECT_GT(decoded, last_decoded) << cut << ": a longer file keeps more";
        last_decoded = decoded;
    }
}

TEST_F(KximgTest, FramesAndSingleFilesAreFoundAndNamedAsFiles) {
    ok({"generate", "--size", "8x6", "p.0001.pic"});
    // a missing frame is named as its file, by verify and convert alike
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"verify", "p.#.pic", "--frames", "1,9"}, {"convert", "p.#.pic", "q.#.png", "--frames", "9"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find(KX_MESSAGE(bad_file_open, "p.0009.pic", strerror(ENOENT)).text),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("p.#.pic"), std::string::npos) << r.err;
    }
    // KX_IMG_DIR is the second place for a single file as for a frame
    std::filesystem::create_directories(path("imgdir"));
    std::filesystem::rename(path("p.0001.pic"), path("imgdir/only.pic"));
    Io io;
    io.env = {{"KX_IMG_DIR", path("imgdir")}};
    Result r = run({"info", "only.pic"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("8 x 6"), std::string::npos) << r.out;
    r = run({"convert", "only.pic", "only.png"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("only.png")));
    r = run({"info", "only.pic"});  // and only a second place
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("only.pic"), std::string::npos) << r.err;
}

// ---- the command line

TEST_F(KximgTest, UsageErrorsExitTwoWithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"convert", "--bogus", "a.png", "b.pic"},
        {"convert", "a.png"},
        {"convert", "a.png", "b.pic", "c.pic"},
        {"convert", "--depth", "10", "a.png", "b.pic"},
        {"convert", "--gamma", "-1", "a.png", "b.pic"},
        {"convert", "--gamma", "1e30", "a.png", "b.pic"},
        {"convert", "--gamma", "1e39", "a.png", "b.pic"},
        {"convert", "--gamma", "1e-39", "a.png", "b.pic"},
        {"convert", "--gamma", "inf", "a.png", "b.pic"},
        {"convert", "--gamma", "nan", "a.png", "b.pic"},
        {"convert", "--gamma", "0.009", "a.png", "b.pic"},
        {"convert", "--gamma", "100.5", "a.png", "b.pic"},
        {"convert", "--gamma"},
        {"convert", "-j", "0", "a.#.png", "b.#.pic", "--frames", "1-3"},
        {"convert", "--frames", "5-2", "a.#.png", "b.#.pic"},
        {"convert", "--frames", "1,,2", "a.#.png", "b.#.pic"},
        {"convert", "a.#.png", "b.#.pic"},
        {"convert", "--frames", "1-3", "a.png", "b.pic"},
        {"convert", "a.#.png", "b.#.pic", "--chunk", "1/2"},
        {"convert", "a.#.png", "b.#.pic", "--frames", "1-3", "--chunk", "3/2"},
        {"convert", "a.#.png", "b.#.pic", "--frames", "1-3", "--chunk", "0/2"},
        {"verify", "a.#.pic", "--frames", "1-3", "--chunk", "1/x"},
        {"convert", "a.png", "b.xyz"},
        {"convert", "a.png", "b.pgm"},
        {"convert", "a.png", "-"},
        {"convert", "--to", "tiff", "a.png", "-"},
        {"info"},
        {"info", "--json=yes", "a.pic"},
        {"verify", "a.#.pic"},
        {"generate", "--size", "0x5", "a.png"},
        {"plugins", "extra"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += " " + a;
        Result r = run(args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_EQ(r.err_lines(), 1) << shown << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
    // a missing file is a failure, not a usage error, and one line too
    Result r = run({"convert", "missing.png", "b.pic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_lines(), 1) << r.err;
    EXPECT_NE(r.err.find("missing.png"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("b.pic")));
}

TEST_F(KximgTest, OutputsThatCannotBeWrittenFailWithAMessage) {
    ok({"generate", "--size", "20x10", "a.png"});
    ok({"convert", "a.png", "a.pic"});
    Io full;
    full.stdout_file = "/dev/full";
    for (const auto &args : std::vector<std::vector<std::string>>{{"info", "a.pic"},
                                                                  {"info", "--json", "a.pic"},
                                                                  {"--help"},
                                                                  {"convert", "--help"},
                                                                  {"plugins"},
                                                                  {"verify", "a.pic"},
                                                                  {"--version"}}) {
        Result r = run(args, full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, kximg_line(KX_ERROR, "", KX_MESSAGE(cli_stdout_error, strerror(ENOSPC)))) << args[0];
    }
    // a picture to standard output: the writer's one line says why, and nothing after it
    for (const char *to : {"pic", "png", "pam", "ppm"}) {
        Result r = run({"convert", "--to", to, "a.png", "-"}, full);
        EXPECT_EQ(r.status, 1) << to;
        EXPECT_EQ(r.err_lines(), 1) << to << "\n" << r.err;
        EXPECT_NE(r.err.find("; No space left on device\n"), std::string::npos) << to << "\n" << r.err;
    }
    // appending cannot put a .pic header in place: refused, naming "-", the file as it was
    write_file(path("s.pic"), "existing");
    Io append;
    append.stdout_file = path("s.pic");
    append.stdout_append = true;
    Result r = run({"convert", "--to", "pic", "a.png", "-"}, append);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kximg_line(KX_ERROR, "-", KX_MESSAGE(cli_stdout_seekable, "-")));
    EXPECT_EQ(read_file(path("s.pic")), "existing");
}

TEST_F(KximgTest, ErrorsNameTheirFileFirstAndCountsAgree) {
    ok({"generate", "--size", "8x6", "a.png"});
    std::filesystem::create_directories(path("dir.png"));
    write_file(path("bad.ppm"), "P6\n8 6\n255\nshort");
    const std::string truncated = kximg_line(KX_ERROR, "bad.ppm", KX_MESSAGE(img_truncated, "bad.ppm", 0));
    const std::string directory = kximg_line(KX_ERROR, "dir.png", KX_MESSAGE(cli_is_directory, "dir.png"));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // all of standard error
    } cases[] = {
        {{"convert", "bad.ppm", "b.pic"}, 1, truncated},
        {{"convert", "dir.png", "b.pic"}, 1, directory},
        {{"info", "dir.png"}, 1, directory},
        // about the output: under the output's name, not the input's
        {{"convert", "a.png", "nodir/b.pic"},
         1,
         kximg_line(KX_ERROR, "nodir/b.pic",
                    KX_MESSAGE(cli_temp_create, "nodir/b.pic", "nodir", strerror(ENOENT)))},
        {{"verify", "bad.ppm"},
         1,
         truncated + kximg_line(KX_ERROR, "bad.ppm", KX_MESSAGE(cli_scanlines_decode, 0, 6)) +
             kximg_line(KX_ERROR, "", KX_MESSAGE(cli_file_failed, "verify", "bad.ppm"))},
        {{"convert", "a.#.png", "b.#.pic", "--frames", "9"},
         1,
         kximg_line(KX_ERROR, "frame 9", KX_MESSAGE(bad_file_open, "a.0009.png", strerror(ENOENT))) +
             kximg_line(KX_ERROR, "", KX_MESSAGE(cli_frame_failed, "convert", "a.0009.png"))},
        {{"convert", "a.png"}, 2, kximg_line(KX_ERROR, "", KX_MESSAGE(cli_convert_one_operand))},
    };
    for (const auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(exists(path("b.pic")));
}

TEST_F(KximgTest, ProgressOnATerminalLeavesTheLineBeforeAReport) {
    for (int f : {1, 2, 4}) ok({"generate", "--size", "16x8", "s.000" + std::to_string(f) + ".png"});
    // in this process, and from a worker whose lines the parent shows
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        Io tty;
        tty.stderr_fd = slave;
        Result r = run({"convert", "s.#.png", "p.#.pic", "--frames", "1-4", "-j", jobs}, tty);
        close(slave);
        std::string seen;
        char buf[4096];
        ssize_t n;
        fcntl(master, F_SETFL, O_NONBLOCK);
        while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
        close(master);
        EXPECT_EQ(r.status, 1);
        // the report starts on a line of its own: the progress line was erased first
        const size_t at = seen.find("kximg: frame 3: error: ");
        ASSERT_NE(at, std::string::npos) << seen;
        EXPECT_EQ(seen.substr(at - 4, 4), "\r\033[K") << seen;
        EXPECT_EQ(seen.find("frameskximg"), std::string::npos) << seen;
        // the line at 100% counts the task that brought it there
        EXPECT_NE(seen.find("convert: 100%  4/4 frames, 1 failed"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("100%  3/4"), std::string::npos) << seen;
    }
}

TEST_F(KximgTest, HelpAndOptionsMatchWhatEachCommandDoes) {
    // no command: the usage, on standard error, as a usage error
    Result r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.rfind("usage: kximg [-q] COMMAND", 0), 0u) << r.err;
    for (const char *command : {"convert", "info", "verify", "plugins", "generate"}) {
        Result help = run({"help", command}), direct = run({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out, direct.out) << command;
        EXPECT_EQ(help.out.rfind(std::string("usage: kximg ") + command, 0), 0u) << help.out;
    }
    r = run({"convert", "--help"});
    EXPECT_NE(r.out.find("a 12-bit .pic gives them 16-bit samples"), std::string::npos) << r.out;
    r = run({"info", "--help"});
    for (const char *key : {"file", "format", "bits", "first_stored", "label", "error"})
        EXPECT_NE(r.out.find(key), std::string::npos) << key << " in " << r.out;
    // --progress only where there is progress to show
    ok({"generate", "--size", "4x4", "--progress", "a.pic"});
    ok({"verify", "--progress", "a.pic"});
    ok({"convert", "--progress", "a.pic", "a.png"});
    for (const char *command : {"info", "plugins"}) {
        std::vector<std::string> args = {command, "--progress"};
        if (std::string(command) == "info") args.push_back("a.pic");
        EXPECT_EQ(run(args).status, 2) << command;
        EXPECT_EQ(run({command, "--help"}).out.find("--progress"), std::string::npos) << command;
    }
    // -q: nothing but errors, from every command
    for (const auto &args : std::vector<std::vector<std::string>>{{"info", "-q", "a.pic"},
                                                                  {"info", "-q", "--json", "a.pic"},
                                                                  {"plugins", "-q"},
                                                                  {"verify", "-q", "a.pic"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_TRUE(r.out.empty() && r.err.empty()) << args[0] << r.out << r.err;
    }
    // plugins in words
    r = run({"plugins"});
    EXPECT_NE(r.out.find("channels            3, 8 bits per sample"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("access              reads files, reads scanlines in any order, writes files, "
                         "writes scanlines in stored order only (0x5C)"),
              std::string::npos)
        << r.out;
}

// -q and --progress may come before the command word as well as after it;
// any other option there is a usage error that says where it goes.
TEST_F(KximgTest, OptionsBeforeTheCommandWord) {
    ok({"generate", "--size", "4x4", "a.pic"});
    const struct {
        std::vector<std::string> args;
        int status;
        bool out;         // something on standard output
        std::string err;  // found in standard error ("": nothing there)
    } cases[] = {
        {{"-q", "info", "a.pic"}, 0, false, ""},
        {{"--quiet", "verify", "a.pic"}, 0, false, ""},
        {{"-q", "plugins"}, 0, false, ""},
        {{"-q", "info", "a.pic", "gone.pic"},
         1,
         false,
         kximg_line(KX_ERROR, "gone.pic", KX_MESSAGE(bad_file_open, "gone.pic", strerror(ENOENT)))},
        {{"--progress", "verify", "a.pic"}, 0, true, "verify a.pic: 100%"},
        {{"-q", "--progress", "convert", "a.pic", "b.png"}, 0, false, ""},
        {{"-q", "convert", "--", "a.pic", "c.png"}, 0, false, ""},
        {{"-j", "4", "convert", "a.pic", "b.png"},
         2,
         false,
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_global_option, "-j"))},
        {{"--json", "info", "a.pic"},
         2,
         false,
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_global_option, "--json"))},
        {{"-q"}, 2, false, "usage: kximg [-q] COMMAND"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += " " + a;
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        EXPECT_EQ(!r.out.empty(), c.out) << shown << "\n" << r.out;
        if (!c.err.empty())
            EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << shown;
    }
    EXPECT_TRUE(exists(path("b.png")) && exists(path("c.png")));
    // and the help and the manual say so
    EXPECT_NE(run({"--help"}).out.find("-q (--quiet) and --progress may come before COMMAND"),
              std::string::npos);
    const std::string manual = read_file(std::string(KX_SOURCE_DIR) + "/docs/kximg.1");
    EXPECT_NE(manual.find(".B kximg\n.RB [ \\-q ]\n.I command"), std::string::npos);
}

// Every option a command offers and every key info --json prints is in the manual.
TEST_F(KximgTest, ManualNamesEveryOptionAndJsonKey) {
    const std::string manual = read_file(std::string(KX_SOURCE_DIR) + "/docs/kximg.1");
    ASSERT_FALSE(manual.empty());
    auto roff = [](std::string s) {  // "--no-matte" as the manual writes it
        std::string out;
        for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    for (const char *command : {"convert", "info", "verify", "plugins", "generate"}) {
        const std::string help = run({command, "--help"}).out;
        for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
            size_t end = at + 2;
            while (end < help.size() && (isalnum((unsigned char)help[end]) || help[end] == '-')) ++end;
            const std::string option = help.substr(at, end - at);
            if (option.size() > 2) {
                EXPECT_NE(manual.find(roff(option)), std::string::npos) << command << " " << option;
            }
        }
    }
    ok({"generate", "--size", "4x4", "a.pic"});
    ok({"generate", "--size", "4x4", "a.png"});
    const std::string json = run({"info", "--json", "a.pic", "a.png", "gone.png"}).out;
    for (size_t at = json.find('"'); at != std::string::npos;) {
        const size_t end = json.find('"', at + 1);
        ASSERT_NE(end, std::string::npos);
        const std::string key = json.substr(at + 1, end - at - 1);
        if (json[end + 1] == ':') {
            EXPECT_TRUE(manual.find(".B " + key + "\n") != std::string::npos ||
                        manual.find(".BR " + key + " ") != std::string::npos)
                << key;
        }
        at = json.find('"', end + 1);
    }
}

TEST_F(KximgTest, HelpVersionAndProgress) {
    for (const auto &args : std::vector<std::vector<std::string>>{{"--help"},
                                                                  {"convert", "--help"},
                                                                  {"info", "-h"},
                                                                  {"verify", "--help"},
                                                                  {"plugins", "--help"},
                                                                  {"generate", "--help"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("usage: kximg"), std::string::npos) << r.out;
    }
    Result r = run({"convert", "--help"});
    EXPECT_NE(r.out.find("--frames"), std::string::npos);
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("kximg ", 0), 0u) << r.out;
    r = run({"plugins"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("key \"pxr\", extension \".pic\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Name.#.Ext"), std::string::npos) << r.out;
    // no plug-in at all fails, and says so, under -q too
    std::filesystem::create_directories(path("none"));
    Io no_plugins;
    no_plugins.env = {{"KX_PLUGIN_DIR", path("none")}};
    for (const char *quiet : {"", "-q"}) {
        std::vector<std::string> args = {"plugins"};
        if (*quiet) args.push_back(quiet);
        r = run(args, no_plugins);
        EXPECT_EQ(r.status, 1) << quiet;
        EXPECT_EQ(r.err, kximg_line(KX_ERROR, "", KX_MESSAGE(cli_no_plugins, path("none").c_str()))) << quiet;
    }

    // stderr is a file here: no progress unless asked for, and none under --quiet
    ok({"generate", "--size", "20x10", "p.png"});
    r = run({"convert", "p.png", "p.pic"});
    EXPECT_TRUE(r.err.empty()) << r.err;
    r = run({"convert", "--progress", "p.png", "p2.pic"});
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    ok({"convert", "p.png", "f.0001.png"});
    r = run({"convert", "--progress", "f.#.png", "f.#.pic", "--frames", "1"});
    EXPECT_NE(r.err.find("100%  1/1 frame\n"), std::string::npos) << r.err;  // one frame, not "frames"
    r = run({"convert", "--progress", "--quiet", "p.png", "p3.pic"});
    EXPECT_TRUE(r.err.empty()) << r.err;
}

}  // namespace
