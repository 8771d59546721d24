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
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
    int stderr_fd = -1;   // standard error on this descriptor (a terminal) instead of a file
    int stdout_fd = -1;   // standard output on this descriptor (a terminal) instead of a file
    std::string program;  // another program than kximg, found on the PATH (oiiotool)
    unsigned alarm = 0;   // seconds after which SIGALRM ends a tool that waits for ever, 0: never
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

// A pseudo-terminal for the tool's standard output or error: the end the
// tool writes to, and everything it wrote, read once the tool has ended.
class Terminal {
   public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~Terminal() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    /// The tool's end; negative when there is no terminal.
    int fd() const { return slave_; }
    /// What reached the terminal.
    std::string seen() {
        close(slave_);
        slave_ = -1;
        std::string seen;
        char buf[4096];
        fcntl(master_, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
        return seen;
    }

   private:
    int master_ = -1, slave_ = -1;
};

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
            int out = io.stdout_fd >= 0 ? io.stdout_fd
                      : io.stdout_pipe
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
            if (io.alarm) alarm(io.alarm);
            const std::string &program = io.program.empty() ? kTool : io.program;
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(program.c_str(), argv.data());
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
        if (!io.stdout_pipe && io.stdout_file.empty() && io.stdout_fd < 0) r.out = read_file(out_path);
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
    static const char *const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    std::string s = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                    std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
                    kTypes[depth - 1] + "\nENDHDR\n";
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

// A PAM file without the comment lines of its header (a .pic gives it its
// label there).
std::string without_comments(const std::string &pam) {
    const size_t end = pam.find("ENDHDR\n");
    if (end == std::string::npos) return pam;
    std::string out;
    for (size_t at = 0; at < end;) {
        const size_t next = pam.find('\n', at) + 1;
        if (pam[at] != '#') out.append(pam, at, next - at);
        at = next;
    }
    return out + pam.substr(end);
}

// A PAM file's numbers: its size, depth, MAXVAL and samples.
struct PamImage {
    int w = 0, h = 0, depth = 0, maxval = 0;
    std::vector<unsigned> samples;
};

PamImage parse_pam(const std::string &pam) {
    PamImage p;
    const size_t end = pam.find("ENDHDR\n");
    if (pam.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return p;
    for (size_t at = 3; at < end;) {
        const size_t next = pam.find('\n', at) + 1;
        const std::string line = pam.substr(at, next - at);
        sscanf(line.c_str(), "WIDTH %d", &p.w);
        sscanf(line.c_str(), "HEIGHT %d", &p.h);
        sscanf(line.c_str(), "DEPTH %d", &p.depth);
        sscanf(line.c_str(), "MAXVAL %d", &p.maxval);
        at = next;
    }
    for (size_t i = end + 7; i<pam.size(); i += p.maxval> 255 ? 2 : 1)
        p.samples.push_back(p.maxval > 255 ? unsigned((unsigned char)pam[i] << 8 | (unsigned char)pam[i + 1])
                                           : (unsigned char)pam[i]);
    return p;
}

// A PNG file with a chunk of type and data put in after its header chunk.
std::string with_chunk(const std::string &png, const std::string &type, const std::string &data) {
    std::string chunk;
    for (int shift = 24; shift >= 0; shift -= 8) chunk += char(data.size() >> shift);
    const std::string body = type + data;
    chunk += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) chunk += char(crc >> shift);
    return png.substr(0, 33) + chunk + png.substr(33);  // signature 8, IHDR 25
}

// The number after "key": in a JSON text, NaN when absent.
double json_number(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return NAN;
    return strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// The last line of a text (all of it when it has one).
std::string last_line(const std::string &text) {
    if (text.size() < 2) return text;
    const size_t end = text.rfind('\n', text.size() - 2);
    return end == std::string::npos ? text : text.substr(end + 1);
}

// The summary line a run over a sequence ends with, as message m gives it
// for the seconds the run took: the one figure no test can know, read from
// the line itself ("..., 0.35 s"), so that all the rest is held to m.
::testing::AssertionResult is_summary(const std::string &line,
                                      const std::function<kxtest::Message(double)> &m) {
    const size_t at = line.rfind(", ");
    char *end = nullptr;
    const double seconds = at == std::string::npos ? -1 : strtod(line.c_str() + at + 2, &end);
    const std::string want = m(seconds < 0 || !end || strcmp(end, " s\n") != 0 ? -1 : seconds).text + "\n";
    if (line == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "summary \"" << line << "\", expected \"" << want << "\"";
}

// ---- conversions

TEST_F(KximgTest, GeneratedPicturesRoundTripThroughPic) {
    // every interchange format and size: .pic and back gives the same pixels
    // as the direct conversion to PAM (samples copied as they are: a colour
    // divided by its matte need not come back, MatteIsAssociatedInPic)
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
        ok({"convert", "--associated-alpha", src, "mid.pic"});
        ok({"convert", "--associated-alpha", "mid.pic", std::string("back.") + c.ext});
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
            // 8 bits and less: the exact pixels come back, as they are stored
            ok({"convert", "--associated-alpha", "in.png", "in.pic"});
            ok({"convert", "--associated-alpha", "in.pic", "out.png"});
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
    // the PAM's alpha is straight: the .pic holds the colour premultiplied by
    // it, unless --associated-alpha says that it is so already
    ok({"convert", "--associated-alpha", "rows.pam", "as_is.pic"});

    ASSERT_GT(KX_init(), 0);
    const int orientation = TAV_find("pxr")->orientation;
    for (bool associated : {false, true}) {
        SCOPED_TRACE(associated ? "--associated-alpha" : "straight alpha");
        image_object *obj = KX_open_read(path(associated ? "as_is.pic" : "rows.pic").c_str(), nullptr, -1);
        ASSERT_NE(obj, nullptr);
        const image_info *ii = obj->info;
        EXPECT_EQ(ii->matte_count, 1);
        if (!associated) {
            EXPECT_NEAR(ii->gamma, 2.2, 1e-4);
        }
        for (int r = 0; r < h; ++r) {
            kx_int32 y = orientation == 2 ? ii->image_window.y_max - r : ii->image_window.y_min + r;
            kx_byte **rows = nullptr;
            ASSERT_EQ(KX_read_scan(obj, y, &rows), 0);
            for (int x = 0; x < w; ++x) {
                // floor(c * a / 255), as OpenImageIO premultiplies a PNG
                const int a = 60 * x;
                auto colour = [&](int c) { return associated ? c : c * a / 255; };
                EXPECT_EQ(rows[0][x], colour(10 * r)) << "row " << r;
                EXPECT_EQ(rows[1][x], colour(100 + r));
                EXPECT_EQ(rows[2][x], colour(x));
                EXPECT_EQ(rows[3][x], a);
            }
        }
        EXPECT_EQ(KX_close(obj), 1);
    }

    // --no-matte drops it
    ok({"convert", "--no-matte", "rows.pam", "flat.pic"});
    Result r = run({"info", "--json", "flat.pic"});
    EXPECT_NE(r.out.find("\"matte\": false"), std::string::npos) << r.out;
}

// The associated colour of a straight sample c under matte a of MAXVAL m, at
// 8 bits: floor(c * a / m), or c * (a / m)^g truncated for a PNG of gamma g
// (OpenImageIO's weighting), then scaled to 8 bits as a .pic holds it.
unsigned associated8(unsigned c, unsigned a, unsigned m, double g) {
    const unsigned v = g == 1 ? c * a / m : unsigned(std::floor(c * std::pow(double(a) / m, g)));
    return m == 255 ? v : (v * 255 + 32767) / 65535;
}

// The straight colour of an associated 8-bit sample: c under a zero matte,
// else floor(c * 255 / a) or c * (255 / a)^g truncated, at most 255.
unsigned separated8(unsigned c, unsigned a, double g) {
    if (a == 0) return c;
    const double v = g == 1 ? double(c * 255 / a) : std::floor(c * std::pow(255.0 / a, g));
    return unsigned(std::min(v, 255.0));
}

TEST_F(KximgTest, MatteIsAssociatedInPicAndStraightInPngAndPam) {
    // colour and alpha varied apart, in every kind of file with straight alpha
    const int w = 64, h = 16;
    std::vector<uint8_t> rgba8, ga8, rgba16, index;
    std::vector<unsigned> pam8, pam16, pam_ga;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned a = unsigned(x * 4 + y * 61) % 256, a16 = unsigned(x * 977 + y * 4111) % 65536;
            for (int c = 0; c < 4; ++c) {
                const unsigned v = c < 3 ? unsigned(x * 37 + y * 11 + c * 71) % 256 : a;
                const unsigned v16 = c < 3 ? unsigned(x * 1031 + y * 7919 + c * 4099) % 65536 : a16;
                rgba8.push_back(uint8_t(v));
                rgba16.insert(rgba16.end(), {uint8_t(v16 >> 8), uint8_t(v16)});
                pam8.push_back(v);
                pam16.push_back(v16);
            }
            ga8.insert(ga8.end(), {rgba8[rgba8.size() - 4], uint8_t(a)});
            pam_ga.insert(pam_ga.end(), {rgba8[rgba8.size() - 4], a});
            index.push_back(uint8_t((x + y) % 16));  // entries 0 and 1 partly transparent
        }
    ASSERT_TRUE(write_png(path("rgba8.png"), w, h, PNG_COLOR_TYPE_RGBA, 8, rgba8));
    ASSERT_TRUE(write_png(path("ga8.png"), w, h, PNG_COLOR_TYPE_GRAY_ALPHA, 8, ga8));
    ASSERT_TRUE(write_png(path("rgba16.png"), w, h, PNG_COLOR_TYPE_RGBA, 16, rgba16));
    ASSERT_TRUE(write_png(path("palette.png"), w, h, PNG_COLOR_TYPE_PALETTE, 8, index, 0, 16));
    ASSERT_TRUE(write_png(path("gamma.png"), w, h, PNG_COLOR_TYPE_RGBA, 8, rgba8, 1 / 2.2));
    write_file(path("srgb.png"), with_chunk(read_file(path("rgba8.png")), "sRGB", std::string(1, '\0')));
    write_file(path("rgba8.pam"), pam_bytes(w, h, 4, 255, pam8));
    write_file(path("rgba16.pam"), pam_bytes(w, h, 4, 65535, pam16));
    write_file(path("ga8.pam"), pam_bytes(w, h, 2, 255, pam_ga));
    const struct {
        const char *file;
        double gamma;  // the file's, which weights the matte (an sRGB chunk records none)
    } cases[] = {{"rgba8.png", 1},   {"ga8.png", 1},     {"rgba16.png", 1},
                 {"palette.png", 1}, {"gamma.png", 2.2}, {"srgb.png", 1},
                 {"rgba8.pam", 1},   {"rgba16.pam", 1},  {"ga8.pam", 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.file);
        ok({"convert", k.file, "straight.pam"});  // RGBA as the file holds it, at its depth
        ok({"convert", k.file, "out.pic"});
        ok({"convert", "--associated-alpha", "out.pic", "assoc.pam"});
        const PamImage in = parse_pam(read_file(path("straight.pam")));
        const PamImage pic = parse_pam(read_file(path("assoc.pam")));
        ASSERT_EQ(in.depth, 4);
        ASSERT_EQ(pic.samples.size(), in.samples.size());
        std::vector<unsigned> want(in.samples.size()), back(in.samples.size());
        for (size_t i = 0; i < in.samples.size(); i += 4) {
            const unsigned a = in.samples[i + 3], m = unsigned(in.maxval);
            for (int c = 0; c < 3; ++c) want[i + c] = associated8(in.samples[i + c], a, m, k.gamma);
            want[i + 3] = m == 255 ? a : (a * 255 + 32767) / 65535;
            for (int c = 0; c < 3; ++c) back[i + c] = separated8(want[i + c], want[i + 3], k.gamma);
            back[i + 3] = want[i + 3];
        }
        EXPECT_TRUE(pic.samples == want) << "the .pic does not hold the premultiplied colour";
        // and out again: divided by the matte, by the same gamma that the
        // .pic now records; or as it is, with --associated-alpha
        ok({"convert", "out.pic", "back.png"});
        ok({"convert", "back.png", "back.pam"});
        EXPECT_TRUE(parse_pam(read_file(path("back.pam"))).samples == back) << "PNG from the .pic";
        ok({"convert", "out.pic", "back_pam.pam"});
        if (k.gamma == 1) {
            // a PAM records no gamma: it is divided without one
            EXPECT_TRUE(parse_pam(read_file(path("back_pam.pam"))).samples == back) << "PAM from the .pic";
        }
        ok({"convert", "--associated-alpha", "out.pic", "same.png"});
        ok({"convert", "same.png", "same.pam"});
        EXPECT_TRUE(parse_pam(read_file(path("same.pam"))).samples == want);
        // a .pic to .pic copy keeps every sample
        ok({"convert", "out.pic", "again.pic"});
        ok({"convert", "--associated-alpha", "again.pic", "again.pam"});
        EXPECT_TRUE(read_file(path("again.pam")) == read_file(path("assoc.pam")));
    }
}

// kximg and oiiotool (through the OpenImageIO plug-in of this tree) make
// the same file of the same PNG, and the same PNG pixels of the same .pic:
// every colour under every matte, with and without a gamma, and at 16 bits.
TEST_F(KximgTest, KximgAndOiiotoolMakeTheSamePixelsOfEveryMattePair) {
#ifdef KX_SANITIZED
    GTEST_SKIP() << "oiiotool cannot load a sanitized plug-in";
#endif
    const std::string imageio = std::string(KX_BUILD_DIR) + "/imageio";
    if (!exists(imageio + "/pixar.imageio.so")) GTEST_SKIP() << "the OpenImageIO plug-in is not built";
    Io oiio;
    oiio.program = "oiiotool";
    oiio.env = {{"OIIO_LIBRARY_PATH", imageio}};
    if (run({"--version"}, oiio).status != 0) GTEST_SKIP() << "oiiotool cannot be run";
    auto oiiotool = [&](const std::vector<std::string> &args) {
        Result r = run(args, oiio);
        EXPECT_EQ(r.status, 0) << "oiiotool " << args[0] << "\n" << r.err;
    };
    // x the colour, y the matte; the channels differ, and half the pairs
    // have colour above the matte (an associated picture has none, but its
    // file can)
    std::vector<unsigned> pairs;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) pairs.insert(pairs.end(), {c, 255 - c, c ^ 0x5a, a});
    write_file(path("pairs.pam"), pam_bytes(256, 256, 4, 255, pairs));
    std::vector<unsigned> wide;
    uint32_t seed = 11;
    for (int i = 0; i < 128 * 64 * 4; ++i) wide.push_back((seed = seed * 1103515245u + 12345u) >> 16);
    write_file(path("wide.pam"), pam_bytes(128, 64, 4, 65535, wide));
    const struct {
        const char *pam;
        std::vector<std::string> gamma;  // --gamma for the PNG and the .pic
        bool srgb;
    } cases[] = {
        {"pairs.pam", {}, false}, {"pairs.pam", {"--gamma", "2.2"}, false}, {"pairs.pam", {}, true},
        {"wide.pam", {}, false},  {"wide.pam", {"--gamma", "2.2"}, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.pam) + (k.gamma.empty() ? "" : " gamma " + k.gamma[1]) +
                     (k.srgb ? " sRGB" : ""));
        std::vector<std::string> to_png = {"convert", k.pam, "in.png"};
        to_png.insert(to_png.end(), k.gamma.begin(), k.gamma.end());
        ok(to_png);
        if (k.srgb)
            write_file(path("in.png"), with_chunk(read_file(path("in.png")), "sRGB", std::string(1, '\0')));
        ok({"convert", "in.png", "k.pic"});
        oiiotool({"in.png", "-o", "o.pic"});
        EXPECT_TRUE(read_file(path("k.pic")) == read_file(path("o.pic"))) << "PNG to .pic";
        ok({"convert", "-q", "--depth", "12", "in.png", "k12.pic"});
        oiiotool({"in.png", "-d", "uint12", "-o", "o12.pic"});
        EXPECT_TRUE(read_file(path("k12.pic")) == read_file(path("o12.pic"))) << "PNG to a 12-bit .pic";
        if (std::string(k.pam) != "pairs.pam") continue;
        // the samples as a .pic holds them, to PNG
        std::vector<std::string> to_pic = {"convert", "--associated-alpha", k.pam, "a.pic"};
        to_pic.insert(to_pic.end(), k.gamma.begin(), k.gamma.end());
        ok(to_pic);
        ok({"convert", "a.pic", "k.png"});
        oiiotool({"a.pic", "-o", "o.png"});
        ok({"convert", "k.png", "k.pam"});
        ok({"convert", "o.png", "o.pam"});
        EXPECT_TRUE(read_file(path("k.pam")) == read_file(path("o.pam"))) << ".pic to PNG";
    }
}

// A .pic whose colour exceeds its matte holds straight alpha, as kximg
// wrote them before it premultiplied: verify says so, once a file, and such
// a file is exported as it is with --associated-alpha. What kximg writes
// now, and what generate makes, never gets the warning.
TEST_F(KximgTest, VerifyWarnsOfAPicWhoseColourExceedsItsMatte) {
    // opaque but for row 1 from column 3, where the matte is below the colour
    const int w = 8, h = 4;
    std::vector<unsigned> s;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s.insert(s.end(), {200, 10, 90, y == 1 && x >= 3 ? 100u : 255u});
    write_file(path("straight.pam"), pam_bytes(w, h, 4, 255, s));
    ok({"convert", "--associated-alpha", "straight.pam", "old.pic"});
    ok({"convert", "--associated-alpha", "straight.pam", "old2.pic"});
    ok({"convert", "straight.pam", "new.pic"});
    ok({"generate", "--matte", "--size", "64x48", "gen.pic"});
    const std::string old_line = kximg_line(KX_WARNING, "old.pic", KX_MESSAGE(cli_straight_matte, 1, 3));
    const struct {
        std::vector<std::string> args;
        std::string err;  // all of standard error
    } cases[] = {
        {{"verify", "old.pic"}, old_line},
        {{"verify", "new.pic", "gen.pic"}, ""},
        {{"verify", "straight.pam"}, ""},  // straight alpha is what a PAM holds
        {{"verify", "--associated-alpha", "straight.pam"},
         kximg_line(KX_WARNING, "straight.pam", KX_MESSAGE(cli_straight_matte, 1, 3))},
        {{"verify", "-j", "2", "old.pic", "new.pic", "old2.pic"},
         old_line + kximg_line(KX_WARNING, "old2.pic", KX_MESSAGE(cli_straight_matte, 1, 3))},
        {{"-q", "verify", "old.pic"}, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args.back());
        Result r = run(k.args);
        EXPECT_EQ(r.status, 0) << r.err;  // a warning: the file decodes
        EXPECT_EQ(r.err, k.err);
    }
    ok({"convert", "--associated-alpha", "old.pic", "exported.pam"});
    EXPECT_TRUE(without_comments(read_file(path("exported.pam"))) == read_file(path("straight.pam")));
    // the generated matte is premultiplied: no colour above it, and colour
    // under the soft edge
    ok({"convert", "--associated-alpha", "gen.pic", "gen.pam"});
    const PamImage gen = parse_pam(read_file(path("gen.pam")));
    int above = 0, soft = 0;
    for (size_t i = 0; i < gen.samples.size(); i += 4) {
        const unsigned a = gen.samples[i + 3];
        for (int c = 0; c < 3; ++c) above += gen.samples[i + c] > a;
        soft += a > 0 && a < 255 && gen.samples[i] + gen.samples[i + 1] + gen.samples[i + 2] > 0;
    }
    EXPECT_EQ(above, 0);
    EXPECT_GT(soft, 0);
}

TEST_F(KximgTest, EightBitRowsKeepEveryPixelAtEveryWidth) {
    // 8-bit conversions move bytes, four pixels a step where they can: every
    // width around a step, RGB and RGBA, each sample distinct from its
    // neighbours, checked against rows laid out here and through the host API
    // (the samples as they are, so that every value is one to move)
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
            ok({"convert", "--associated-alpha", "in.pam", "mid.pic"});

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
            ok({"convert", "--associated-alpha", "mid.pic", "back.pam"});
            EXPECT_TRUE(without_comments(read_file(path("back.pam"))) == pam_bytes(w, h, depth, 255, s));
            ok({"convert", "--no-matte", "mid.pic", "flat.pam"});
            EXPECT_TRUE(without_comments(read_file(path("flat.pam"))) == pam_bytes(w, h, 3, 255, rgb));
            ok({"convert", "mid.pic", "back.ppm"});  // PPM has no alpha to keep
            std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
            for (unsigned v : rgb) ppm += char(v);
            EXPECT_TRUE(read_file(path("back.ppm")) == ppm);
            ok({"convert", "--associated-alpha", "mid.pic", "back.png"});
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
    EXPECT_TRUE(without_comments(read_file(path("back.pam"))) == read_file(path("v8.pam")));
    // the 12-bit one as 16-bit samples, each the one that --depth 12 takes
    // back to its 12-bit value: round(v * 65535 / 4095), as in v16.pam
    for (const char *out : {"back16.pam", "back16.png", "back16.ppm"}) {
        SCOPED_TRACE(out);
        ok({"convert", "v12.pic", out});
        ok({"convert", out, "again16.pam"});
        EXPECT_TRUE(without_comments(read_file(path("again16.pam"))) == read_file(path("v16.pam")));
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
    // an sRGB chunk (which implies a gAMA of 1/2.2) is no gamma of the
    // picture's own, as OpenImageIO reads it
    write_file(path("srgb.png"), with_chunk(read_file(path("g.png")), "sRGB", std::string(1, '\0')));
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
        {{}, "srgb.png", "null"},
        {{"srgb.png", "srgb.pic"}, "srgb.pic", "null"},
        {{"srgb.pic", "srgb_back.png"}, "srgb_back.png", "null"},
        {{"--gamma", "1", "plain.pic", "set.png"}, "set.png", "1"},
        {{"--gamma", "0.45", "plain.pic", "dark.pic"}, "dark.pic", "0.45"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), c.convert.begin(), c.convert.end());
        if (!c.convert.empty()) ok(args);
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
    r = run({"info", "srgb.png"});
    EXPECT_NE(r.out.find(std::string("  gamma        ") + TAV_LITERAL_HARD_KXIMG_INFO_SRGB + "\n"),
              std::string::npos)
        << r.out;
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

// The chunks of a PNG file, type and data, in order.
std::vector<std::pair<std::string, std::string>> png_chunks(const std::string &png) {
    std::vector<std::pair<std::string, std::string>> chunks;
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t n = 0;
        for (int i = 0; i < 4; ++i) n = n << 8 | (unsigned char)png[at + size_t(i)];
        chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, n));
        at += 12 + n;
    }
    return chunks;
}

// A .pic file with label in place of its own (246 bytes at offset 6).
std::string with_label(std::string pic, const std::string &label) {
    pic.replace(6, 246, label + std::string(246 - label.size(), '\0'));
    return pic;
}

// The label of a .pic goes into a PNG as the standard text chunk of a
// picture's description and into a PAM as comment lines, a line each; every
// writer of a .pic writes its own.
TEST_F(KximgTest, TheLabelGoesIntoPngAndPam) {
    ok({"generate", "--size", "6x4", "--matte", "a.pic"});
    ok({"convert", "a.pic", "ref.pam"});
    const std::string longest(246, 'L');  // the whole field, no zero byte in it
    const struct {
        std::string label, pam_comments;
    } cases[] = {
        {"Shot 12 take 3, caf\xc3\xa9", "# Shot 12 take 3, caf\xc3\xa9\n"},
        {"first line\nsecond", "# first line\n# second\n"},
        {longest, "# " + longest + "\n"},
        {"", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.label.substr(0, 20));
        write_file(path("l.pic"), with_label(read_file(path("a.pic")), k.label));
        ok({"convert", "l.pic", "l.png"});
        std::vector<std::string> texts;
        for (const auto &[type, data] : png_chunks(read_file(path("l.png"))))
            if (type == "tEXt" || type == "zTXt" || type == "iTXt") texts.push_back(type + " " + data);
        if (k.label.empty()) {
            EXPECT_TRUE(texts.empty()) << texts[0];
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], "tEXt Description" + std::string(1, '\0') + k.label);
        }
        ok({"convert", "l.pic", "l.pam"});
        const std::string pam = read_file(path("l.pam"));
        EXPECT_EQ(pam.rfind("P7\n" + k.pam_comments + "WIDTH 6\n", 0), 0u) << pam.substr(0, 300);
        // a PAM reader skips them: the same picture
        ok({"convert", "l.pam", "again.pam"});
        EXPECT_TRUE(read_file(path("again.pam")) == without_comments(read_file(path("ref.pam"))));
        // PPM holds no label; a .pic writer writes its own, from a .pic or a PNG
        ok({"convert", "l.pic", "l.ppm"});
        EXPECT_EQ(read_file(path("l.ppm")).rfind("P6\n6 4\n", 0), 0u);
        for (const char *from : {"l.pic", "l.png"}) {
            ok({"convert", from, "new.pic"});
            Result r = run({"info", "--json", "new.pic"});
            EXPECT_NE(r.out.find("\"label\": \"Kestrelix\""), std::string::npos) << from << r.out;
        }
    }
}

// An output that cannot do what the command line asks of it still is
// written, with a warning under its name: a --gamma that it records nowhere,
// a --to that its name contradicts.
TEST_F(KximgTest, OutputsWarnOfWhatTheyCannotKeep) {
    ok({"generate", "--size", "6x4", "a.png"});
    const std::string gamma_ppm = kximg_line(
        KX_WARNING, "o.ppm", KX_MESSAGE(cli_gamma_not_kept, "o.ppm", TAV_LITERAL_STR_IMG_KIND_NETPBM));
    const struct {
        std::vector<std::string> args;
        const char *out;
        std::string err;  // all of standard error
    } cases[] = {
        {{"convert", "--gamma", "2.2", "a.png", "o.ppm"}, "o.ppm", gamma_ppm},
        {{"convert", "--gamma", "2.2", "a.png", "o.pam"},
         "o.pam",
         kximg_line(KX_WARNING, "o.pam",
                    KX_MESSAGE(cli_gamma_not_kept, "o.pam", TAV_LITERAL_STR_IMG_KIND_NETPBM))},
        {{"convert", "--gamma", "2.2", "a.png", "o.png"}, "o.png", ""},
        {{"convert", "--gamma", "2.2", "a.png", "o.pic"}, "o.pic", ""},
        {{"convert", "--to", "png", "a.png", "o.ppm"},
         "o.ppm",
         kximg_line(KX_WARNING, "o.ppm",
                    KX_MESSAGE(cli_misleading_output, "o.ppm", "png", TAV_LITERAL_STR_IMG_KIND_PNG,
                               TAV_LITERAL_STR_IMG_KIND_NETPBM))},
        {{"generate", "--to", "pic", "o.png"},
         "o.png",
         kximg_line(KX_WARNING, "o.png",
                    KX_MESSAGE(cli_misleading_output, "o.png", "pic", TAV_LITERAL_STR_IMG_KIND_PIC,
                               TAV_LITERAL_STR_IMG_KIND_PNG))},
        // PAM and PPM are both netpbm, and a name with no format says nothing
        {{"convert", "--to", "pam", "a.png", "o.ppm"}, "o.ppm", ""},
        {{"convert", "--to", "png", "a.png", "o.img"}, "o.img", ""},
    };
    for (const auto &k : cases) {
        std::string shown;
        for (const auto &a : k.args) shown += " " + a;
        SCOPED_TRACE(shown);
        std::filesystem::remove(path(k.out));
        Result r = run(k.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, k.err);
        EXPECT_TRUE(exists(path(k.out)));
    }
    // the gamma is given once for a sequence, under the pattern's name
    ok({"convert", "a.png", "s.0001.png"});
    ok({"convert", "a.png", "s.0002.png"});
    Result r = run({"convert", "--gamma", "2", "s.#.png", "t.#.ppm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kximg_line(KX_WARNING, "t.#.ppm",
                                KX_MESSAGE(cli_gamma_not_kept, "t.#.ppm", TAV_LITERAL_STR_IMG_KIND_NETPBM)));
}

// A gamma that no output keeps, recorded in an input (a .pic label holds any
// number, a PNG gAMA as little as 16/100000): a conversion drops it with one
// warning and writes no gamma, as for a picture whose gamma nobody knows,
// instead of a PNG writer's failure or a label of "gamma 0.000000". The
// ends of what --gamma takes are kept.
TEST_F(KximgTest, GammasThatNoOutputKeepsAreDroppedWithAWarning) {
    ok({"generate", "--size", "4x2", "plain.pic"});
    const std::string pic = read_file(path("plain.pic"));
    auto labelled = [&](const std::string &name, const std::string &label) {
        std::string bytes = pic;
        bytes.replace(6, 246, label + std::string(246 - label.size(), '\0'));
        write_file(path(name), bytes);
    };
    // the gamma of a file as info --json writes it
    auto gamma_text = [&](const std::string &file) {
        const std::string json = run({"info", "--json", file}).out;
        const size_t at = json.find("\"gamma\": ");
        return at == std::string::npos ? "?" : json.substr(at + 9, json.find(',', at) - at - 9);
    };
    std::vector<uint8_t> data(size_t(4 * 3 * 2), 77);
    ASSERT_TRUE(write_png(path("gama16.png"), 4, 2, PNG_COLOR_TYPE_RGB, 8, data, 0.00016));  // gAMA 16
    const struct {
        const char *file, *label;  // label: of a .pic made here
        bool dropped;
    } cases[] = {
        {"tiny.pic", "Kestrelix: gamma 1e-9", true},      {"huge.pic", "Kestrelix: gamma 1e10", true},
        {"denormal.pic", "Kestrelix: gamma 1e-42", true}, {"gama16.png", nullptr, true},  // about 6250
        {"low.pic", "Kestrelix: gamma 0.010000", false},  {"high.pic", "Kestrelix: gamma 100.000000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.label) labelled(c.file, c.label);
        const std::string in_gamma = gamma_text(c.file);
        ASSERT_NE(in_gamma, "null");
        // as the reader has it: a label's float, a gAMA's double
        const double recorded = strtod(in_gamma.c_str(), nullptr);
        const double as_read = c.label ? double(float(recorded)) : recorded;
        for (const char *out : {"out.png", "out.pic"}) {
            SCOPED_TRACE(out);
            std::filesystem::remove(path(out));
            Result r = run({"convert", c.file, out});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, c.dropped
                                 ? kximg_line(KX_WARNING, c.file,
                                              KX_MESSAGE(cli_gamma_dropped, c.file, as_read, 0.01, 100.0))
                                 : "");
            EXPECT_EQ(gamma_text(out), c.dropped ? "null" : in_gamma);
            if (c.dropped && std::string(out) == "out.pic") {
                EXPECT_NE(run({"info", "out.pic"}).out.find("  label        Kestrelix\n"), std::string::npos);
            }
        }
    }
    // --gamma decides instead, and nothing is said
    Result r = run({"convert", "--gamma", "2.2", "tiny.pic", "set.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(gamma_text("set.png"), "2.2");
}

TEST_F(KximgTest, InputFormatIsChosenByContent) {
    // the same picture in three formats, each made from the .pic
    ok({"generate", "--size", "9x7", "--matte", "a.pic"});
    ok({"convert", "a.pic", "a.png"});
    ok({"convert", "a.pic", "a.pam"});
    write_file(path("png.pic"), read_file(path("a.png")));
    write_file(path("pic.png"), read_file(path("a.pic")));
    write_file(path("pic.jpg"), read_file(path("a.pic")));  // a name of a format kximg does not read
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
        {{"convert", "pic.jpg", "o.pam"}, 0, true, "a.pam"},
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
            // the pixels; a PAM made from a .pic holds its label too
            EXPECT_TRUE(without_comments(read_file(path("o.pam"))) ==
                        without_comments(read_file(path(k.same_as_pam))));
        }
    }
    // what kximg does not read is named, and pointed elsewhere; what it does
    // not know at all is told by the formats it reads
    write_file(path("photo.jpg"), "\xff\xd8\xff\xe0\0\x10JFIF\0");
    write_file(path("photo.png"), read_file(path("photo.jpg")));
    write_file(path("scan.tif"), std::string("II*\0\x08\0\0\0", 8));
    write_file(path("plate.exr"), std::string("v/1\x01\2\0\0\0", 8));
    write_file(path("text.jpg"), "hello");
    const struct {
        const char *file;
        kxtest::Message message;
    } refused[] = {
        {"photo.jpg", KX_MESSAGE(img_foreign_format, "photo.jpg", TAV_LITERAL_STR_IMG_KIND_JPEG)},
        {"photo.png", KX_MESSAGE(img_foreign_format, "photo.png", TAV_LITERAL_STR_IMG_KIND_JPEG)},
        {"scan.tif", KX_MESSAGE(img_foreign_format, "scan.tif", TAV_LITERAL_STR_IMG_KIND_TIFF)},
        {"plate.exr", KX_MESSAGE(img_foreign_format, "plate.exr", TAV_LITERAL_STR_IMG_KIND_EXR)},
        {"text.jpg", KX_MESSAGE(img_unknown_format, "text.jpg")},
    };
    for (const auto &k : refused) {
        Result r = run({"convert", k.file, "o.png"});
        EXPECT_EQ(r.status, 1) << k.file;
        EXPECT_EQ(r.err, kximg_line(KX_ERROR, k.file, k.message));
        EXPECT_FALSE(exists(path("o.png")));
    }
    EXPECT_NE(std::string(err_tav_STR_img_unknown_format).find(".pic"), std::string::npos);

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
    ok({"convert", "m.pic", "m_pic.pam"});  // its colour divided by the matte again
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
    } cases[] = {{"cut.pic", "m_pic.pam", 4},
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
        // the pixels (a PAM from a .pic holds its label too)
        const std::string out = without_comments(read_file(path("saved.pam"))),
                          good = read_file(path(k.good));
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
        // the warning's first failure, its last argument, is the reader's own,
        // beside the row it numbers (a .pic scanline is counted from the bottom)
        const std::string rows = std::to_string(first_lost) + "-47";
        const bool pic_input = std::string(k.input).ends_with(".pic");
        const std::string why = pic_input ? KX_MESSAGE(bad_read_scan, 47 - first_lost, kEof).text : "";
        const std::string warning =
            kximg_line(KX_WARNING, k.input,
                       KX_MESSAGE(cli_salvaged_rows, k.input, 48 - first_lost, 48, rows.c_str(), "saved.pam",
                                  TAV_LITERAL_STR_IMG_SALVAGE_ZERO_MATTE, first_lost, why.c_str()));
        if (pic_input)
            EXPECT_EQ(r.err, warning);
        else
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
         kximg_line(
             KX_WARNING, "last_row.pic",
             KX_MESSAGE(cli_salvaged_one, "last_row.pic", 48, "s.pam", TAV_LITERAL_STR_IMG_SALVAGE_ZERO_MATTE,
                        47, KX_MESSAGE(bad_read_scan, 0, kEof).text.c_str()))},
        // an output without a matte has its lost rows black, and says so
        {{"convert", "--salvage", "last_row.pic", "s.ppm"},
         kximg_line(
             KX_WARNING, "last_row.pic",
             KX_MESSAGE(cli_salvaged_one, "last_row.pic", 48, "s.ppm", TAV_LITERAL_STR_IMG_SALVAGE_ZERO, 47,
                        KX_MESSAGE(bad_read_scan, 0, kEof).text.c_str()))},
        {{"convert", "--salvage", "--no-matte", "last_row.pic", "s.png"},
         kximg_line(
             KX_WARNING, "last_row.pic",
             KX_MESSAGE(cli_salvaged_one, "last_row.pic", 48, "s.png", TAV_LITERAL_STR_IMG_SALVAGE_ZERO, 47,
                        KX_MESSAGE(bad_read_scan, 0, kEof).text.c_str()))},
        {{"verify", "last_row.pic"},
         kximg_line(KX_ERROR, "last_row.pic", KX_MESSAGE(cli_scanlines_decode, 47, 48))},
        {{"verify", "one_cut.pic"}, kximg_line(KX_ERROR, "one_cut.pic", KX_MESSAGE(cli_only_scanline_lost))},
    };
    for (const auto &k : singular) {
        Result r = run(k.args);
        EXPECT_EQ(r.status, 1) << k.args[1];
        EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
    }

    // nothing to salvage: refused before any output is made, however large
    // the picture claims to be (under a file-size limit far below its size)
    pxrfix::Builder huge(pxrfix::header(32767, 32767, true));
    huge.raw(pxrfix::Bytes(16384 - 520, 0x55));
    ASSERT_TRUE(huge.write(path("huge.pic")));
    write_file(path("head.pic"), pic.substr(0, 600));
    write_file(path("idat.png"), png.substr(0, idat + 4 + 8));
    const struct {
        const char *input;
        int height;
        std::string first_failure;  // empty: the reader's own, not checked here
    } nothing[] = {
        {"one_cut.pic", 1, KX_MESSAGE(bad_read_scan, 0, kEof).text},
        {"head.pic", 48, KX_MESSAGE(bad_read_scan, 47, kEof).text},
        {"huge.pic", 32767, ""},
        {"idat.png", 48, ""},
    };
    for (const auto &k : nothing) {
        SCOPED_TRACE(k.input);
        Io limited;
        limited.fsize_limit = 1 << 20;
        Result r = run({"convert", "--salvage", k.input, "none.png"}, limited);
        EXPECT_EQ(r.status, 1);
        const std::string line = kximg_line(
            KX_ERROR, k.input, KX_MESSAGE(cli_salvage_nothing, k.input, k.height, k.first_failure.c_str()));
        if (k.first_failure.empty())
            EXPECT_EQ(r.err.rfind(line.substr(0, line.size() - 1), 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.err_lines(), 1) << r.err;
        EXPECT_FALSE(exists(path("none.png")));
    }

    // an intact file salvages to what a plain conversion makes; one that
    // cannot be opened leaves nothing
    Result r = run({"convert", "--salvage", "m.pic", "whole.pam"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_TRUE(read_file(path("whole.pam")) == read_file(path("m_pic.pam")));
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
            EXPECT_TRUE(without_comments(read_file(path("x.pam"))) == read_file(path("y.pam"))) << k.names[i];
        }
        r = run({"verify", k.out, "--frames", "7,8"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("all 2 files decode"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(exists(path("b.###0007.pic")));
    // without --frames, '@' is part of a file's name; '#' and %d never are
    ok({"convert", "s.0007.png", "me@home.png"});
    EXPECT_TRUE(exists(path("me@home.png")));
    for (const char *out : {"a.#.pic", "100%d.pic"}) {
        Result r = run({"convert", "s.0007.png", out});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(exists(path(out))) << out;
    }
}

// generate has no input to find frames from: a name with a frame number
// field writes the frames of --frames, and is never made as it stands.
TEST_F(KximgTest, GenerateWritesTheFramesOfAPattern) {
    ok({"generate", "--size", "5x3", "one.ppm"});
    const struct {
        const char *out;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> made;  // the files whose names start with out's first two bytes
        std::string err;                // all of standard error
    } cases[] = {
        {"g.%d.ppm", {"--frames", "10,2"}, 0, {"g.10.ppm", "g.2.ppm"}, ""},
        {"h.@@.ppm", {"--frames", "3"}, 0, {"h.03.ppm"}, ""},
        {"i.#.ppm", {"--frames", "1-2"}, 0, {"i.0001.ppm", "i.0002.ppm"}, ""},
        {"me@home.ppm", {}, 0, {"me@home.ppm"}, ""},
        {"j.%d.ppm",
         {},
         2,
         {},
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_pattern_no_frames, "generate", "j.%d.ppm"))},
        {"k.#.pic",
         {},
         2,
         {},
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_pattern_no_frames, "generate", "k.#.pic"))},
        {"plain.ppm",
         {"--frames", "1"},
         2,
         {},
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_frames_no_pattern, "generate"))},
        {"-",
         {"--frames", "1", "--to", "ppm"},
         2,
         {},
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_frames_no_pattern, "generate"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = {"generate", "--size", "5x3", c.out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(kxtest::names_starting(dir_, std::string(c.out).substr(0, 2)), c.made);
        for (const std::string &m : c.made)
            EXPECT_TRUE(read_file(path(m)) == read_file(path("one.ppm"))) << m;
    }
    // and the frames are found again as a sequence of %d
    Result r = run({"verify", "g.%d.ppm"});
    EXPECT_EQ(
        r.out.rfind("verify: all 2 files decode\nverify: frames 2, 10: 2 done, 0 skipped, 0 failed, ", 0), 0u)
        << r.out;
}

// Without --frames a sequence is the frames on disk: the files of the
// pattern's directory whose names are the ones the pattern gives their
// numbers, in the order of the numbers, whatever order the directory lists.
TEST_F(KximgTest, FramesOnDiskAreFoundWithoutFrames) {
    ok({"generate", "--size", "6x4", "one.ppm"});
    const std::string picture = read_file(path("one.ppm"));
    // created out of order; the decoys have a frame's digits, but not the
    // count of them that the pattern gives that number
    struct Case {
        const char *in, *out;
        std::vector<std::string> frames, decoys;
        std::vector<std::string> made;  // the outputs, sorted by name
    } cases[] = {
        {"f.#.ppm",
         "a.#.pam",
         {"f.0005.ppm", "f.12345.ppm", "f.0001.ppm", "f.0002.ppm"},
         {"f.1.ppm", "f.00003.ppm", "f.0004.ppm.bak", "f.0006.pam", "g.0007.ppm", "f.x004.ppm"},
         {"a.0001.pam", "a.0002.pam", "a.0005.pam", "a.12345.pam"}},
        {"p_@@.ppm",
         "b.#.ppm",
         {"p_07.ppm", "p_100.ppm", "p_01.ppm"},
         {"p_7.ppm", "p_007.ppm"},
         {"b.0001.ppm", "b.0007.ppm", "b.0100.ppm"}},
        {"r.%03d.ppm",
         "c.####.ppm",
         {"r.010.ppm", "r.001.ppm"},
         {"r.1.ppm", "r.0001.ppm"},
         {"c.0001.ppm", "c.0010.ppm"}},
        {"sub/s%d.ppm",
         "sub/d.#.ppm",
         {"sub/s12.ppm", "sub/s3.ppm", "sub/s0.ppm"},
         {"sub/s03.ppm"},
         {"sub/d.0000.ppm", "sub/d.0003.ppm", "sub/d.0012.ppm"}},
    };
    std::filesystem::create_directories(path("sub"));
    for (const Case &k : cases) {
        for (const std::string &f : k.frames) write_file(path(f), picture);
        for (const std::string &f : k.decoys) write_file(path(f), "not a frame");
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        Result r = run({"convert", k.in, k.out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        const std::string out = k.out;
        const size_t slash = out.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
        std::vector<std::string> made;
        for (const std::string &n : kxtest::names_starting(path(dir), out.substr(dir.size(), 2)))
            made.push_back(dir + n);
        EXPECT_EQ(made, k.made);
        // verify and info take the outputs' pattern alone, in frame order
        r = run({"verify", "--json", k.out});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string listed;
        for (const std::string &m : k.made)
            listed += std::string(listed.empty() ? "[\n" : ",\n") + "  {\"file\": \"" + m +
                      "\", \"ok\": true, \"scanlines\": 4, \"decoded\": 4}";
        // the array, then the run's record
        EXPECT_EQ(r.out.substr(0, listed.size() + 3), listed + "\n]\n");
        EXPECT_EQ(r.out.find("{\"command\": \"verify\", \"chunk\": null, \"frames\": "), listed.size() + 3)
            << r.out;
        r = run({"info", k.out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(k.made[0] + ":\n", 0), 0u) << r.out;
    }

    // --frames keeps its meaning: a listed frame that is missing fails
    Result r = run({"convert", "f.#.ppm", "w.#.pam", "--frames", "1-3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(kximg_line(KX_ERROR, "", KX_MESSAGE(cli_frames_failed, "convert", 1, 3, "f.0003.ppm"))),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(exists(path("w.0001.pam")) && exists(path("w.0002.pam")));
    // --chunk splits the frames found, by number
    ok({"convert", "f.#.ppm", "k.#.pam", "--chunk", "2/2"});
    EXPECT_EQ(kxtest::names_starting(dir_, "k."), (std::vector<std::string>{"k.0005.pam", "k.12345.pam"}));
    r = run({"verify", "f.#.ppm", "--chunk", "1/2"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "verify: all 2 files decode\n");
    // and the run's summary names the frames found
    EXPECT_NE(r.out.find("verify: chunk 1/2, frames 1-2: 2 done, 0 skipped, 0 failed, "), std::string::npos)
        << r.out;

    // no frame, or no directory, to find them in: an error, and nothing done
    const struct {
        std::vector<std::string> args;
        std::string err;
    } missing[] = {
        {{"convert", "none.#.ppm", "z.#.pam"},
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_no_frames_found, "convert", "none.#.ppm", "."))},
        {{"verify", "f.ppm", "sub/none.##.ppm"},
         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_no_frames_found, "verify", "sub/none.##.ppm", "sub"))},
        {{"info", "gone/f.#.ppm"},
         kximg_line(KX_ERROR, "",
                    KX_MESSAGE(cli_frames_dir_unreadable, "info", "gone", "gone/f.#.ppm", strerror(ENOENT)))},
    };
    for (const auto &m : missing) {
        r = run(m.args);
        EXPECT_EQ(r.status, 1) << m.args[1];
        EXPECT_EQ(r.err, m.err);
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_TRUE(kxtest::names_starting(dir_, "z.").empty());
    // a sequence wants a frame number field in both names of a conversion
    r = run({"convert", "f.0001.ppm", "q.#.pam"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kximg_line(KX_ERROR, "",
                                KX_MESSAGE(cli_sequence_one_side, "convert", "q.#.pam", "f.0001.ppm")));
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
        std::vector<int> list;  // what the frame list says, sorted by frame number
        int n;
    } cases[] = {
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
        {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 12},
        {"9,5,1-3", {1, 2, 3, 5, 9}, 2},
        {"9,5,1-3", {1, 2, 3, 5, 9}, 5},
        {"7", {7}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.frames) + " in " + std::to_string(c.n));
        std::vector<int> owner(c.list.size(), 0);  // the chunk that converted each listed frame
        size_t smallest = c.list.size(), largest = 0;
        for (int k = 1; k <= c.n; ++k) {
            // "k" first, then the rest appended: a literal put in front of a
            // temporary string trips GCC 12's -Wrestrict inside libstdc++ at -O3
            std::string out = "k";
            out += std::to_string(k) + "of" + std::to_string(c.n) + "-" + c.frames;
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
            // its summary says which part it was and names the frames it converted, as --frames would
            const size_t from = r.out.find(", frames "), to = r.out.find(": ", from);
            const std::string named = from != std::string::npos && to != std::string::npos
                                          ? r.out.substr(from + 9, to - from - 9)
                                          : "";
            std::vector<int> converted, listed;
            for (size_t i = 0; i < c.list.size(); ++i)
                if (owner[i] == k) converted.push_back(c.list[i]);
            for (const char *at = named.c_str(); *at;) {
                int first = 0, last = 0, used = 0;
                if (sscanf(at, "%d-%d%n", &first, &last, &used) != 2 &&
                    sscanf(at, "%d%n", &first, &used) == 1)
                    last = first;
                if (used == 0) break;
                for (int f = first; f <= last; ++f) listed.push_back(f);
                at += used;
                if (strncmp(at, ", ", 2) == 0) at += 2;
            }
            EXPECT_EQ(listed, converted) << r.out;
            EXPECT_TRUE(is_summary(r.out, [&](double s) {
                return mine ? KX_MESSAGE(cli_summary_chunk, "convert", k, c.n, named.c_str(), int(mine), 0, 0,
                                         s)
                            : KX_MESSAGE(cli_summary_empty, "convert", k, c.n, s);
            }));
            smallest = std::min(smallest, mine);
            largest = std::max(largest, mine);
        }
        // every frame once, in runs of the sorted list that follow K, of nearly equal lengths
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

// Every run over a sequence ends with one summary on standard output, its
// last line: the part it did, what became of its frames and the time; with
// --json a record instead, and under -q nothing.
TEST_F(KximgTest, EverySequenceRunEndsWithOneSummary) {
    for (int f : {1, 2, 4, 5})
        write_file(path("in.000" + std::to_string(f) + ".pam"), pam_bytes(2, 1, 3, 255, {1, 2, 3, 4, 5, 6}));
    std::string odd = "1";  // 25 runs of one frame each
    for (int f = 3; f <= 49; f += 2) odd += "," + std::to_string(f);
    std::string listed = "1";  // the first 20 of them, and how many more
    for (int f = 3; f <= 39; f += 2) listed += ", " + std::to_string(f);
    listed += kxtest::format_text(TAV_LITERAL_HARD_KXIMG_MORE_NAMES, size_t(5));
    const struct {
        std::vector<std::string> args;
        int status;
        std::function<kxtest::Message(double)> summary;  // the last line, of the seconds it took
    } cases[] = {
        {{"convert", "in.#.pam", "o.#.pic", "--frames", "1-5"},
         1,
         [](double s) { return KX_MESSAGE(cli_summary, "convert", "1-5", 4, 0, 1, s); }},
        {{"convert", "in.#.pam", "o.#.pic", "--frames", "5,1-2,4", "-j", "2", "--skip-existing"},
         0,
         [](double s) { return KX_MESSAGE(cli_summary, "convert", "5, 1-2, 4", 0, 4, 0, s); }},
        {{"convert", "in.#.pam", "p.#.pic", "--frames", "1-5", "--chunk", "2/2", "-j", "3"},
         1,
         [](double s) { return KX_MESSAGE(cli_summary_chunk, "convert", 2, 2, "3-5", 2, 0, 1, s); }},
        {{"convert", "in.#.pam", "p.#.pic", "--frames", "1,2", "--chunk", "1/3"},
         0,
         [](double s) { return KX_MESSAGE(cli_summary_empty, "convert", 1, 3, s); }},
        {{"verify", "o.#.pic", "--frames", "1-2,4-5"},
         0,
         [](double s) { return KX_MESSAGE(cli_summary, "verify", "1-2, 4-5", 4, 0, 0, s); }},
        {{"verify", "o.#.pic", "--frames", "1-5", "--chunk", "1/1", "-j", "2"},
         1,
         [](double s) { return KX_MESSAGE(cli_summary_chunk, "verify", 1, 1, "1-5", 4, 0, 1, s); }},
        {{"convert", "in.#.pam", "q.#.pic", "--frames", odd},
         1,
         [&](double s) { return KX_MESSAGE(cli_summary, "convert", listed.c_str(), 2, 0, 23, s); }},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(is_summary(last_line(r.out), c.summary)) << r.out;
        // under -q nothing but the errors
        std::vector<std::string> quiet = c.args;
        quiet.push_back("-q");
        EXPECT_EQ(run(quiet).out, "");
    }
    // the same as records: a line of JSON, after verify's array
    Result r = run({"convert", "--json", "in.#.pam", "r.#.png", "--frames", "1-5", "--chunk", "2/2"});
    EXPECT_EQ(r.status, 1);
    const std::string head =
        "{\"command\": \"convert\", \"chunk\": \"2/2\", \"frames\": \"3-5\", \"count\": 3, \"done\": 2, "
        "\"skipped\": 0, \"redone\": 0, \"failed\": 1, \"failed_files\": [\"in.0003.pam\"], "
        "\"seconds\": ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find(", \"host\": \""), std::string::npos) << r.out;
    r = run({"verify", "--json", "o.#.pic", "--frames", "1,2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("[\n  {\"file\": \"o.0001.pic\", \"ok\": true", 0), 0u) << r.out;
    EXPECT_NE(
        r.out.find("}\n]\n{\"command\": \"verify\", \"chunk\": null, \"frames\": \"1-2\", \"count\": 2, "
                   "\"done\": 2, \"skipped\": 0, \"redone\": 0, \"failed\": 0, \"failed_files\": [], "),
        std::string::npos)
        << r.out;
    // without --frames verify gives its verdict alone, and convert's --json has nothing to summarize
    EXPECT_EQ(run({"verify", "o.0001.pic", "o.0002.pic"}).out, "verify: all 2 files decode\n");
    r = run({"convert", "--json", "in.0001.pam", "one.pic"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kximg_line(KX_ERROR, "", KX_MESSAGE(cli_json_no_sequence, "convert")));
    EXPECT_FALSE(exists(path("one.pic")));
}

// A task that runs again after it was stopped: --skip-existing leaves every
// output that is there, --verify-existing those that decode, and the rest
// is converted, under one worker process and under three.
TEST_F(KximgTest, RestartedTaskConvertsOnlyWhatIsMissingOrBroken) {
    // frames of their own sizes, so that each output is told apart
    std::vector<std::string> ref(7);
    for (int f = 1; f <= 6; ++f) {
        const std::string in = "in.000" + std::to_string(f) + ".pam",
                          out = "ref" + std::to_string(f) + ".pic";
        ok({"generate", "--size", std::to_string(20 + f) + "x" + std::to_string(30 + f), in});
        ok({"convert", in, out});
        ref[size_t(f)] = read_file(path(out));
    }
    ok({"generate", "--size", "9x9", "older.pic"});
    // what a stopped run and a crash left: 1 whole, 2 cut short, 3 empty, 4
    // missing, 5 no picture at all, 6 another picture that decodes
    const std::vector<std::string> left = {"", ref[1],          ref[2].substr(0, ref[2].size() / 2), "",
                                           "", "not a picture", read_file(path("older.pic"))};
    const struct {
        const char *option;     // null: neither
        std::vector<int> kept;  // left as they were; the others are converted
        int done, skipped;
    } cases[] = {
        {nullptr, {}, 6, 0},
        {"--skip-existing", {1, 2, 3, 5, 6}, 1, 5},
        {"--verify-existing", {1, 6}, 4, 2},
    };
    for (const auto &c : cases)
        for (const char *jobs : {"1", "3"}) {
            SCOPED_TRACE(std::string(c.option ? c.option : "no option") + ", -j " + jobs);
            for (int f = 1; f <= 6; ++f) {
                const std::string out = path("out.000" + std::to_string(f) + ".pic");
                std::filesystem::remove(out);
                if (f != 4) write_file(out, left[size_t(f)]);
            }
            std::vector<std::string> args = {"convert", "in.#.pam", "out.#.pic", "--frames",
                                             "1-6",     "-j",       jobs};
            if (c.option) args.push_back(c.option);
            Result r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(is_summary(r.out, [&](double s) {
                return KX_MESSAGE(cli_summary, "convert", "1-6", c.done, c.skipped, 0, s);
            }));
            int redone = 0;
            for (int f = 1; f <= 6; ++f) {
                const std::string out = "out.000" + std::to_string(f) + ".pic";
                const bool kept = std::find(c.kept.begin(), c.kept.end(), f) != c.kept.end();
                EXPECT_TRUE(read_file(path(out)) == (kept ? left[size_t(f)] : ref[size_t(f)])) << out;
                // an existing output that is converted again under --verify-existing says why
                const bool checked = c.option && std::string(c.option) == "--verify-existing";
                const bool warned = checked && f != 4 && !kept;
                redone += warned;
                // the line up to the reason, which is the reader's and follows what was left
                std::string line = kximg_line(KX_WARNING, "frame " + std::to_string(f),
                                              KX_MESSAGE(cli_existing_redone, out.c_str(), ""));
                line.pop_back();
                const size_t at = r.err.find(line);
                EXPECT_EQ(at != std::string::npos, warned) << r.err;
                if (at != std::string::npos) {
                    EXPECT_NE(r.err[at + line.size()], '\n') << "no reason: " << r.err;
                }
            }
            EXPECT_EQ(r.err_lines(), redone) << r.err;
            EXPECT_EQ(temporaries(), std::vector<std::string>{});
        }
    // the record counts the outputs converted again among those done
    write_file(path("out.0003.pic"), "");
    Result r = run({"convert", "in.#.pam", "out.#.pic", "--frames", "1-6", "--verify-existing", "--json"});
    EXPECT_NE(r.out.find("\"done\": 1, \"skipped\": 5, \"redone\": 1, \"failed\": 0"), std::string::npos)
        << r.out;
    // a single file too, where standard output is written as always
    write_file(path("b.pic"), "an older file");
    r = run({"convert", "--skip-existing", "in.0001.pam", "b.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("b.pic")), "an older file");
    EXPECT_EQ(r.out, "");
    r = run({"convert", "--verify-existing", "in.0001.pam", "b.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("b.pic")) == ref[1]);
    r = run({"convert", "--skip-existing", "in.0001.pam", "--to", "pam", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("P7\n", 0), 0u);
    // 12-bit files are read back too: a good one is kept, a cut one redone
    ok({"convert", "--depth", "12", "in.0001.pam", "d.0001.pic"});
    const std::string twelve = read_file(path("d.0001.pic"));
    write_file(path("d.0001.pic"), twelve.substr(0, twelve.size() / 2));
    r = run({"convert", "--verify-existing", "--depth", "12", "in.#.pam", "d.#.pic", "--frames", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("d.0001.pic")) == twelve);
    EXPECT_NE(r.out.find(": 1 done, 0 skipped, 0 failed"), std::string::npos) << r.out;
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

// A link that names no file, dangling or in a loop, is not written through
// (whoever made it would choose where a new file goes) nor replaced: the
// conversion fails and leaves it as it was. A hard-linked target is
// replaced by a rename, which splits it from its other names.
TEST_F(KximgTest, LinksThatLeadNowhereAreRefusedAndHardLinksSplit) {
    ok({"generate", "--size", "20x10", "a.png"});
    ok({"generate", "--size", "8x4", "src.0003.png"});
    ok({"convert", "a.png", "a.ppm"});
    std::filesystem::create_directories(path("outside"));
    const struct {
        const char *link, *to;
        int why;
    } links[] = {
        {"dangling.ppm", "outside/new.ppm", ENOENT},
        {"dangling.pic", "outside/new.pic", ENOENT},
        {"loop.ppm", "loop.ppm", ELOOP},
        {"seq.0003.ppm", "outside/frame.ppm", ENOENT},
    };
    for (const auto &l : links) std::filesystem::create_symlink(l.to, path(l.link));
    auto refusal = [](const char *name, int why) {
        return kximg_line(KX_ERROR, name, KX_MESSAGE(cli_dangling_link, name, strerror(why)));
    };
    for (const auto &l : links) {
        SCOPED_TRACE(l.link);
        const bool frame = std::string(l.link) == "seq.0003.ppm";
        Result r = frame ? run({"convert", "src.#.png", "seq.#.ppm", "--frames", "3"})
                         : run({"convert", "a.png", l.link});
        EXPECT_EQ(r.status, 1);
        if (frame)
            EXPECT_EQ(r.err.rfind(kximg_line(KX_ERROR, "frame 3",
                                             KX_MESSAGE(cli_dangling_link, l.link, strerror(l.why))),
                                  0),
                      0u)
                << r.err;
        else
            EXPECT_EQ(r.err, refusal(l.link, l.why));
        EXPECT_TRUE(std::filesystem::is_symlink(path(l.link)));
        EXPECT_EQ(std::filesystem::read_symlink(path(l.link)), l.to);
    }
    EXPECT_TRUE(kxtest::names_starting(path("outside"), "").empty());
    EXPECT_TRUE(temporaries().empty());

    // a hard link: the target gets the new file, its other name keeps the old
    write_file(path("hard.ppm"), "old");
    ASSERT_EQ(link(path("hard.ppm").c_str(), path("other_name.ppm").c_str()), 0);
    ok({"convert", "a.png", "hard.ppm"});
    EXPECT_TRUE(read_file(path("hard.ppm")) == read_file(path("a.ppm")));
    EXPECT_EQ(read_file(path("other_name.ppm")), "old");
    struct stat st {};
    ASSERT_EQ(stat(path("other_name.ppm").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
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

    Io pic_file_in;  // .pic from a redirected regular file works, as from the file
    pic_file_in.stdin_file = path("a.pic");
    pic_file_in.stdout_pipe = true;
    r = run({"convert", "-", "--to", "pam", "-"}, pic_file_in);
    EXPECT_EQ(r.status, 0) << r.err;
    ok({"convert", "a.pic", "pic.pam"});
    EXPECT_TRUE(r.out == read_file(path("pic.pam"))) << r.out.size() << " bytes";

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

    // a picture is no text for a terminal: refused before anything is read
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"convert", "a.png", "--to", "png", "-"},
          {"generate", "--to", "ppm", "-"}}) {
        SCOPED_TRACE(args[0]);
        Terminal terminal;
        ASSERT_GE(terminal.fd(), 0);
        Io tty;
        tty.stdout_fd = terminal.fd();
        r = run(args, tty);
        const std::string seen = terminal.seen();
        EXPECT_EQ(r.status, 1);
        const char *kind =
            args[0] == "convert" ? TAV_LITERAL_STR_IMG_KIND_PNG : TAV_LITERAL_STR_IMG_KIND_NETPBM;
        EXPECT_EQ(r.err, kximg_line(KX_ERROR, "-", KX_MESSAGE(cli_stdout_terminal, "-", kind)));
        EXPECT_TRUE(seen.empty()) << seen.size() << " bytes on the terminal";
    }

    Io pic_pipe_out;
    pic_pipe_out.stdout_pipe = true;
    r = run({"convert", "a.png", "--to", "pic", "-"}, pic_pipe_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kximg_line(KX_ERROR, "-", KX_MESSAGE(cli_stdout_seekable, "-")));
}

// A process that writes data into the FIFO at path once a reader has opened
// it, and ends when all is written or the reader is gone.
pid_t feed_fifo(const std::string &path, const std::string &data) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a reader that never comes
        signal(SIGPIPE, SIG_IGN);
        const int fd = open(path.c_str(), O_WRONLY);
        for (size_t at = 0; fd >= 0 && at < data.size();) {
            const ssize_t n = write(fd, data.data() + at, data.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        _exit(0);
    }
    return pid;
}

// A .pic input is read at offsets, which nothing that cannot seek allows: a
// FIFO named .pic, one found under KX_IMG_DIR, and one whose first bytes
// show a Pixar picture are refused at once, as the plug-in refuses a pipe.
// No writer ever comes to the first two: a wait for one would end at the
// alarm. PNG, PPM and PAM still stream through FIFOs.
TEST_F(KximgTest, PicInputsThatCannotSeekAreRefusedAtOnce) {
    ok({"generate", "--size", "8x4", "a.png"});
    ok({"convert", "a.png", "a.pic"});
    ok({"convert", "a.png", "a.ppm"});
    ok({"convert", "a.png", "a.pam"});
    std::filesystem::create_directories(path("imgdir"));
    for (const char *fifo : {"q.pic", "imgdir/z.pic", "holds_pic.png", "s.png", "s.ppm", "s.pam"})
        ASSERT_EQ(mkfifo(path(fifo).c_str(), 0644), 0) << fifo;
    auto refusal = [](const char *name) {
        return kximg_line(KX_ERROR, name, KX_MESSAGE(bad_read, name, strerror(ESPIPE)));
    };
    Io guarded;
    guarded.alarm = 60;
    Result r = run({"verify", "a.pic", "q.pic", "-j", "4"}, guarded);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("q.pic") +
                         kximg_line(KX_ERROR, "", KX_MESSAGE(cli_files_failed, "verify", 1, 2, "q.pic")));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"info", "q.pic"},
                                                 {"info", "--json", "q.pic"},
                                                 {"convert", "q.pic", "o.png"}}) {
        r = run(args, guarded);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.err, refusal("q.pic")) << args[1];
    }
    EXPECT_FALSE(exists(path("o.png")));
    Io img_dir = guarded;
    img_dir.env = {{"KX_IMG_DIR", path("imgdir")}};
    r = run({"info", "z.pic"}, img_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("z.pic"));

    // the content shows a Pixar picture: refused there, the writer left with nowhere to write
    pid_t writer = feed_fifo(path("holds_pic.png"), read_file(path("a.pic")));
    r = run({"info", "holds_pic.png"}, guarded);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kximg_line(KX_WARNING, "holds_pic.png",
                                KX_MESSAGE(cli_misleading_name, "holds_pic.png", TAV_LITERAL_STR_IMG_KIND_PIC,
                                           TAV_LITERAL_STR_IMG_KIND_PNG)) +
                         refusal("holds_pic.png"));
    waitpid(writer, nullptr, 0);

    // streams through FIFOs, waited on as streams are
    for (const char *fifo : {"s.png", "s.ppm", "s.pam"}) {
        SCOPED_TRACE(fifo);
        writer = feed_fifo(path(fifo), read_file(path(std::string("a") + strchr(fifo, '.'))));
        r = run({"convert", fifo, "back.ppm"}, guarded);
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("back.ppm")) == read_file(path("a.ppm")));
    }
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

    // a .pic is written by the Pixar plug-in, as one, a frame and standard
    // output, through an unnamed temporary and through one named .pic
    ok({"generate", "--size", "8x4", "a.png"});
    ok({"convert", "a.png", "ref.pic"});
    ok({"generate", "--size", "8x4", "src.0001.png"});
    for (const char *named : {"0", "1"}) {
        Io writes = io;
        writes.env.push_back({"KXIMG_NAMED_TEMPORARIES", named});
        Io to_stdout = writes;
        to_stdout.stdout_file = path("stdout.pic");
        for (const auto &[args, written] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"convert", "a.png", "w.pic"}, "w.pic"},
                 {{"convert", "src.%04d.png", "w.%04d.pic", "--frames", "1"}, "w.0001.pic"},
                 {{"generate", "--size", "8x4", "g.pic"}, "g.pic"},
                 {{"convert", "a.png", "--to", "pic", "-"}, "stdout.pic"}}) {
            SCOPED_TRACE(written + " named temporaries " + named);
            std::filesystem::remove(path(written));
            r = run(args, written == "stdout.pic" ? to_stdout : writes);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(path(written)) == read_file(path("ref.pic")))
                << read_file(path(written)).size();
        }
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

// The digest verify --digest prints for one file: its line "DIGEST  FILE".
std::string digest_of(const Result &r, const std::string &file) {
    const size_t at = r.out.find("  " + file + "\n");
    return at == std::string::npos || at < 64 ? "" : r.out.substr(at - 64, 64);
}

// verify --digest: SHA-256 over the canonical form of the pixels, which
// sha256sum computes the same of the bytes written out here; the same for
// every file that holds the same picture as a .pic holds it, whatever its
// format, depth of file, storage or compression, and another one when one
// bit of the pixels changes.
TEST_F(KximgTest, DigestIsOfThePixelsAsAPicHoldsThem) {
    // the canonical form of three small pictures, and sha256sum's digest of it
    const struct {
        const char *file;
        std::string content, canonical;
    } forms[] = {
        {"rgb.pam", pam_bytes(2, 1, 3, 255, {1, 2, 3, 4, 5, 6}),
         "kximg-pixels 1\n2x1 3 8\n\x01\x02\x03\x04\x05\x06"},
        // straight alpha premultiplied first: 200 * 128 / 255 is 100, 7 * 128 / 255 is 3
        {"rgba.pam", pam_bytes(1, 2, 4, 255, {200, 7, 255, 128, 9, 8, 7, 255}),
         "kximg-pixels 1\n1x2 4 8\n\x64\x03\x80\x80\x09\x08\x07\xff"},
        // 16 bits in big-endian words, 12 (MAXVAL 4095) the same
        {"wide.pam", pam_bytes(1, 1, 3, 65535, {0x1234, 0xabcd, 1}),
         std::string("kximg-pixels 1\n1x1 3 16\n\x12\x34\xab\xcd\x00\x01", 30)},
        {"twelve.pam", pam_bytes(1, 1, 3, 4095, {0xfff, 0x800, 0}),
         std::string("kximg-pixels 1\n1x1 3 12\n\x0f\xff\x08\x00\x00\x00", 30)},
    };
    Io sha256sum;
    sha256sum.program = "sha256sum";
    for (const auto &k : forms) {
        SCOPED_TRACE(k.file);
        write_file(path(k.file), k.content);
        write_file(path("form"), k.canonical);
        Result sum = run({"form"}, sha256sum);
        ASSERT_EQ(sum.status, 0) << sum.err;
        Result r = run({"verify", "--digest", k.file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, sum.out.substr(0, 64) + "  " + k.file + "\n");
    }

    // the same picture in other files: the digest of each equals the first's
    const int w = 23, h = 9;
    const pxrfix::Bytes px = pxrfix::photo_like(w, h, 3, 4);
    pxrfix::Header raw_header = pxrfix::header(w, h);
    raw_header.pic_storage = 2;
    ASSERT_TRUE(pxrfix::Builder(raw_header).raw_lines(px).write(path("raw.pic")));
    ASSERT_TRUE(pxrfix::Builder(pxrfix::header(w, h)).encode_lines(px, h).write(path("rle.pic")));
    ok({"convert", "raw.pic", "kximg.pic"});
    ok({"convert", "raw.pic", "export.png"});
    ok({"convert", "raw.pic", "export.pam"});
    ok({"convert", "raw.pic", "export.ppm"});
    std::vector<uint8_t> wide;
    for (uint8_t v : px) wide.insert(wide.end(), {v, v});  // v * 257: the same value at 16 bits
    ASSERT_TRUE(write_png(path("wide.png"), w, h, PNG_COLOR_TYPE_RGB, 16, wide));
    ok({"generate", "--size", "40x30", "--matte", "m.pic"});
    ok({"convert", "m.pic", "m.png"});  // divided by the matte: not exact
    ok({"convert", "m.png", "from_png.pic"});
    ok({"convert", "--associated-alpha", "m.pic", "m_assoc.png"});
    // the same grey at MAXVAL 15 and 255, and as RGB
    write_file(path("grey15.pgm"), "P2 4 1 15 0 5 10 15\n");
    write_file(path("grey255.pgm"), "P2 4 1 255 0 85 170 255\n");
    write_file(path("grey.ppm"), "P3 4 1 255 0 0 0 85 85 85 170 170 170 255 255 255\n");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> same;  // the files whose digests are all equal
    } groups[] = {
        {{"raw.pic", "rle.pic", "kximg.pic", "export.png", "export.pam", "export.ppm"},
         {"raw.pic", "rle.pic", "kximg.pic", "export.png", "export.pam", "export.ppm"}},
        {{"-j", "3", "rle.pic", "export.png", "export.pam"}, {"rle.pic", "export.png", "export.pam"}},
        // a PNG's digest is that of the .pic it becomes; an exact export is one
        // of associated colour
        {{"m.png", "from_png.pic"}, {"m.png", "from_png.pic"}},
        {{"--associated-alpha", "m.pic", "m_assoc.png"}, {"m.pic", "m_assoc.png"}},
        {{"grey15.pgm", "grey255.pgm", "grey.ppm"}, {"grey15.pgm", "grey255.pgm", "grey.ppm"}},
    };
    std::string picture;  // raw.pic's digest
    for (const auto &g : groups) {
        std::vector<std::string> args = {"verify", "--digest"};
        args.insert(args.end(), g.args.begin(), g.args.end());
        SCOPED_TRACE(g.args.back());
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        const std::string first = digest_of(r, g.same[0]);
        EXPECT_EQ(first.size(), 64u) << r.out;
        for (const std::string &f : g.same) EXPECT_EQ(digest_of(r, f), first) << f << "\n" << r.out;
        if (picture.empty()) picture = first;
    }
    // a 16-bit copy holds more bits: a digest of its own
    Result r = run({"verify", "--digest", "wide.png"});
    EXPECT_NE(digest_of(r, "wide.png"), picture) << r.out;
    EXPECT_NE(digest_of(r, "wide.png"), "");
    // a .pic's colour divided by its matte and multiplied again is not the
    // same picture, and its digest says so
    r = run({"verify", "--digest", "m.pic", "from_png.pic"});
    EXPECT_NE(digest_of(r, "m.pic"), digest_of(r, "from_png.pic"));

    // one bit of the pixels flipped: the file still decodes, with another digest
    const std::string raw = read_file(path("raw.pic"));
    for (size_t at : {size_t(8192), size_t(8192) + px.size() / 2, size_t(8192) + px.size() - 1}) {
        std::string flipped = raw;
        flipped[at] = char(flipped[at] ^ 0x10);
        write_file(path("flipped.pic"), flipped);
        r = run({"verify", "--digest", "flipped.pic"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(digest_of(r, "flipped.pic"), picture) << at;
        EXPECT_EQ(digest_of(r, "flipped.pic").size(), 64u) << r.out;
    }
    std::string pam = read_file(path("export.pam"));
    pam[pam.size() - 5] = char(pam[pam.size() - 5] ^ 1);
    write_file(path("flipped.pam"), pam);
    r = run({"verify", "--digest", "flipped.pam"});
    EXPECT_NE(digest_of(r, "flipped.pam"), picture);

    // JSON has it for a file that decodes, and no digest where one fails
    r = run({"verify", "--digest", "--json", "raw.pic", "gone.pic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"decoded\": 9, \"digest\": \"" + picture + "\"}"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"digest\"", r.out.find("gone.pic")), std::string::npos) << r.out;
    r = run({"verify", "--digest", "raw.pic", "gone.pic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, picture + "  raw.pic\n");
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

    // a failure gives the reason of the place that matters: the name as given,
    // unless nothing is there and KX_IMG_DIR holds what cannot be opened
    std::filesystem::create_symlink("loop_here.pic", path("loop_here.pic"));
    std::filesystem::create_symlink("loop_there.pic", path("imgdir/loop_there.pic"));
    const struct {
        const char *name, *img_dir;
        int why;
    } cases[] = {
        {"zero.pic", "/dev/zero", ENOENT},  // no directory: nothing there either
        {"nowhere.pic", "imgdir", ENOENT},  {"loop_there.pic", "imgdir", ELOOP},
        {"loop_here.pic", "imgdir", ELOOP}, {"loop_here.pic", "/dev/zero", ELOOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.img_dir);
        io.env = {{"KX_IMG_DIR", c.img_dir[0] == '/' ? c.img_dir : path(c.img_dir)}};
        r = run({"info", c.name}, io);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kximg_line(KX_ERROR, c.name, KX_MESSAGE(bad_file_open, c.name, strerror(c.why))));
    }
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
        {"convert", "a.png", "b.#.pic"},
        {"convert", "--frames", "1-3", "a.png", "b.pic"},
        {"convert", "a.png", "b.pic", "--chunk", "1/2"},
        {"verify", "a.pic", "--chunk", "1/2"},
        {"convert", "a.#.png", "b.#.pic", "--frames", "1-3", "--chunk", "3/2"},
        {"convert", "a.#.png", "b.#.pic", "--frames", "1-3", "--chunk", "0/2"},
        {"verify", "a.#.pic", "--frames", "1-3", "--chunk", "1/x"},
        {"convert", "a.png", "b.xyz"},
        {"convert", "a.png", "b.pgm"},
        {"convert", "a.png", "b.tif"},
        {"generate", "b.xyz"},
        {"convert", "a.png", "-"},
        {"convert", "--to", "tiff", "a.png", "-"},
        {"info"},
        {"info", "--json=yes", "a.pic"},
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
        // "kximg: NAME: error: TEXT" with NAME the file the line is about; a
        // line about none has no NAME, and its text starts with the command
        bool laid_out = r.err.rfind("kximg: error: " + args[0] + ": ", 0) == 0 || args[0] == "frobnicate";
        for (const std::string &a : args)
            laid_out = laid_out || r.err.rfind("kximg: " + a + ": error: ", 0) == 0;
        EXPECT_TRUE(laid_out) << shown << "\n" << r.err;
    }
    const struct {
        std::vector<std::string> args;
        std::string err;
    } about_a_file[] = {
        {{"convert", "a.png", "b.xyz"}, kximg_line(KX_ERROR, "b.xyz", KX_MESSAGE(cli_unknown_type, "b.xyz"))},
        {{"convert", "a.png", "b.tif"},
         kximg_line(KX_ERROR, "b.tif",
                    KX_MESSAGE(cli_foreign_output, "b.tif", TAV_LITERAL_STR_IMG_KIND_TIFF))},
        {{"generate", "b.xyz"}, kximg_line(KX_ERROR, "b.xyz", KX_MESSAGE(cli_unknown_type, "b.xyz"))},
    };
    for (const auto &k : about_a_file) EXPECT_EQ(run(k.args).err, k.err) << k.args.back();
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
        Terminal terminal;
        ASSERT_GE(terminal.fd(), 0);
        Io tty;
        tty.stderr_fd = terminal.fd();
        Result r = run({"convert", "s.#.png", "p.#.pic", "--frames", "1-4", "-j", jobs}, tty);
        const std::string seen = terminal.seen();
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
        // --progress asks for the line, which --quiet leaves in
        {{"-q", "--progress", "convert", "a.pic", "b.png"}, 0, false, "convert b.png: 100%"},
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

// Every option a command offers and every key info --json and a summary record print is in the manual.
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
    const std::string json = run({"info", "--json", "a.pic", "a.png", "gone.png"}).out +
                             run({"convert", "--json", "a.####.png", "b.#.pic", "--frames", "7"}).out;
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
    // and a .pic to read or write says so in the words users know the format by
    ok({"generate", "--size", "4x3", "n.png"});
    ok({"generate", "--size", "4x3", "n.pic"});
    const struct {
        std::vector<std::string> args;
        const char *name;  // of the line
    } need_plugin[] = {
        {{"convert", "n.png", "o.pic"}, "o.pic"},
        {{"convert", "n.pic", "o.png"}, "n.pic"},
        {{"info", "n.pic"}, "n.pic"},
        {{"convert", "--to", "pic", "n.png", "-"}, "-"},
    };
    for (const auto &k : need_plugin) {
        SCOPED_TRACE(k.args[1]);
        Io io = no_plugins;
        io.stdout_file = path("o.out");
        r = run(k.args, io);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  kximg_line(KX_ERROR, k.name, KX_MESSAGE(cli_no_pic_plugin, k.name, path("none").c_str())));
        EXPECT_FALSE(exists(path("o.pic")) || exists(path("o.png")));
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
    // --quiet drops the warnings and keeps the errors, and the progress line
    // that --progress asks for, whichever comes first
    ok({"convert", "p.png", "p.pam"});
    std::filesystem::copy_file(path("p.png"), path("png.pic"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"convert", "--progress", "--quiet", "png.pic", "p3.pic"},
          {"convert", "--quiet", "--progress", "png.pic", "p3.pic"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.rfind("\rconvert p3.pic:   0%", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with("\rconvert p3.pic: 100%\n")) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
    r = run({"convert", "--quiet", "p.png", "p4.pic"});
    EXPECT_TRUE(r.err.empty()) << r.err;
    r = run({"convert", "-q", "--progress", "f.#.png", "f.#.pic", "--frames", "1-2"});
    EXPECT_EQ(r.status, 1);
    const std::string lost =
        kximg_line(KX_ERROR, "frame 2", KX_MESSAGE(bad_file_open, "f.0002.png", strerror(ENOENT)));
    // the error starts a line of its own, after the progress line
    const size_t at = r.err.find(lost);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(at > 0 && r.err[at - 1] == '\n' && r.err[0] == '\r') << r.err;
    EXPECT_NE(r.err.find("100%  2/2 frames, 1 failed\n"), std::string::npos) << r.err;
}

}  // namespace
