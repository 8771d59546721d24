// The OpenImageIO plug-in as OpenImageIO's users meet it: oiiotool, iinfo
// and Debian's python3 run as subprocesses, and the library itself in this
// process for scanline order, threads and the writer's refusals. Pictures
// are made here (libpng, the hand-built fixtures, kximg) and the results
// are compared with what kximg makes of the same input.
#include <OpenImageIO/imagecache.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "png_write.h"
#include "pxr_fixture.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kxtest::read_file;

const std::string kKximg = std::string(KX_BUILD_DIR) + "/bin/kximg";

// OpenImageIO finds the plug-in of the build tree, and the host finds its
// plug-ins and catalog by its own rules, as for a user.
const bool kEnvironment = [] {
    setenv("OIIO_LIBRARY_PATH", KX_IMAGEIO_DIR, 1);
    unsetenv("KX_PLUGIN_DIR");
    unsetenv("KX_MSG_CAT");
    unsetenv("KX_IMG_DIR");
    return true;
}();

struct Result {
    int status = -1;  // exit status, 128 + signal when killed
    std::string out, err;
};

// Width, height, channels and 8-bit samples of a picture.
struct Pixels {
    int w = 0, h = 0, c = 0;
    Bytes samples;
    bool operator==(const Pixels &o) const {
        return w == o.w && h == o.h && c == o.c && samples == o.samples;
    }
};

std::ostream &operator<<(std::ostream &os, const Pixels &p) {
    return os << p.w << "x" << p.h << "x" << p.c << " (" << p.samples.size() << " samples)";
}

// The largest difference of two pictures of one size; 256 when the sizes differ.
int max_difference(const Pixels &a, const Pixels &b) {
    if (a.w != b.w || a.h != b.h || a.c != b.c || a.samples.size() != b.samples.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.samples.size(); ++i)
        most = std::max(most, std::abs(a.samples[i] - b.samples[i]));
    return most;
}

// A binary PAM (as kximg writes it) as pixels.
Pixels parse_pam(const std::string &pam) {
    Pixels p;
    const size_t end = pam.find("ENDHDR\n");
    if (pam.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return p;
    std::istringstream head(pam.substr(3, end - 3));
    for (std::string key; head >> key;) {
        if (key == "WIDTH") head >> p.w;
        if (key == "HEIGHT") head >> p.h;
        if (key == "DEPTH") head >> p.c;
        if (key == "MAXVAL" || key == "TUPLTYPE") head >> key;
    }
    p.samples.assign(pam.begin() + long(end + 7), pam.end());
    return p;
}

// A picture read in this process through OpenImageIO, as 8-bit samples.
// A reader of the file as OpenImageIO picks it (trying every plug-in that
// claims the extension), opened again by that reader so that the open hands
// over the picture's description; null when none opens it.
std::unique_ptr<OIIO::ImageInput> open_described(const std::string &name, OIIO::ImageSpec &desc) {
    auto in = OIIO::ImageInput::open(name);
    if (!in || !in->close() || !in->open(name, desc)) return nullptr;
    return in;
}

Pixels read_oiio(const std::string &path, std::string *format = nullptr) {
    Pixels p;
    OIIO::ImageSpec s;
    auto in = open_described(path, s);
    if (!in) {
        ADD_FAILURE() << "OpenImageIO cannot open " << path << ": " << OIIO::geterror();
        return p;
    }
    p.w = s.width;
    p.h = s.height;
    p.c = s.nchannels;
    p.samples.resize(s.image_pixels() * size_t(s.nchannels));
    EXPECT_TRUE(in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::UINT8, p.samples.data()))
        << in->geterror();
    if (format) *format = in->format_name();
    return p;
}

Pixels pixels_of(const Bytes &samples, int w, int h, int c) {
    return Pixels{w, h, c, samples};
}

class OiioTest : public ::testing::Test {
   protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = kxtest::process_scratch_dir("oiio_test") /
               (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    // Runs a program in the test's directory; fsize_limit > 0 caps the size
    // of the files it writes (a write past it fails with EFBIG).
    Result run(const std::vector<std::string> &args, rlim_t fsize_limit = 0) const {
        Result r;
        const std::string out_path = path(".stdout"), err_path = path(".stderr");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(dir_.c_str()) != 0 || out < 0 || err < 0) _exit(120);
            dup2(out, 1);
            dup2(err, 2);
            if (fsize_limit) {
                rlimit lim{fsize_limit, fsize_limit};
                setrlimit(RLIMIT_FSIZE, &lim);
                signal(SIGXFSZ, SIG_IGN);
            }
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    // Runs a program and expects success.
    void ok(const std::vector<std::string> &args) const {
        Result r = run(args);
        std::string shown;
        for (const auto &a : args) shown += " " + a;
        EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
    }

    // kximg's decode of a picture: its samples as the file holds them.
    Pixels kximg_decode(const std::string &name) const {
        const std::string pam = name + ".kximg.pam";
        ok({kKximg, "convert", "-q", "--associated-alpha", name, pam});
        return parse_pam(read_file(path(pam)));
    }

    // An 8- or 16-bit PNG of interleaved samples (16-bit ones most significant byte first).
    void write_png(const std::string &name, const Bytes &samples, int w, int h, int c, int bits = 8) const {
        const size_t row = size_t(w) * size_t(c) * size_t(bits / 8);
        std::vector<png_bytep> rows(static_cast<size_t>(h));
        for (int y = 0; y < h; ++y) rows[size_t(y)] = const_cast<png_bytep>(samples.data() + row * size_t(y));
        const std::string p = path(name);
        kxtest::PngWriteJob job{p.c_str(),
                                png_uint_32(w),
                                png_uint_32(h),
                                bits,
                                c == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                                PNG_INTERLACE_NONE,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                0.0,
                                rows.data()};
        ASSERT_TRUE(kxtest::libpng_write(job)) << name;
    }

    fs::path dir_;
};

// The programs are Debian's, without the sanitizers' runtime that a
// sanitized plug-in needs; the build without sanitizers runs them.
void skip_programs_when_sanitized() {
#ifdef KX_SANITIZED
    GTEST_SKIP() << "oiiotool, iinfo and python3 cannot load a sanitized plug-in";
#endif
}

#define KX_SKIP_PROGRAMS()                        \
    do {                                          \
        skip_programs_when_sanitized();           \
        if (::testing::Test::IsSkipped()) return; \
    } while (0)

TEST_F(OiioTest, RgbPngGivesKximgsBytesAndComesBackExactly) {
    KX_SKIP_PROGRAMS();
    const int w = 61, h = 37;
    // a noisy picture makes dump packets, a flat one runs
    for (const Bytes &px : {pxrfix::photo_like(w, h, 3), pxrfix::render_like(w, h, 3)}) {
        write_png("in.png", px, w, h, 3);
        ok({"oiiotool", "in.png", "-o", "a.pic"});
        ok({kKximg, "convert", "-q", "in.png", "b.pic"});
        const std::string a = read_file(path("a.pic"));
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == read_file(path("b.pic"))) << "oiiotool and kximg wrote different files";
        ok({"oiiotool", "a.pic", "-o", "back.png"});
        EXPECT_EQ(read_oiio(path("back.png")), pixels_of(px, w, h, 3));
    }
}

// The gamma a .pic records reaches a PNG through oiiotool as through kximg:
// 2.2 and 1.0 as gAMA, none as none.
TEST_F(OiioTest, ThePicturesGammaReachesAPngAsKximgWritesIt) {
    KX_SKIP_PROGRAMS();
    write_png("in.png", pxrfix::photo_like(8, 6, 3), 8, 6, 3);
    for (const char *gamma : {"2.2", "1", ""}) {
        SCOPED_TRACE(gamma);
        if (*gamma)
            ok({kKximg, "convert", "-q", "--gamma", gamma, "in.png", "g.pic"});
        else
            ok({kKximg, "convert", "-q", "in.png", "g.pic"});
        ok({"oiiotool", "g.pic", "-o", "o.png"});
        ok({kKximg, "convert", "-q", "g.pic", "k.png"});
        const Result o = run({kKximg, "info", "--json", "o.png"}),
                     k = run({kKximg, "info", "--json", "k.png"});
        const auto gamma_of = [](const std::string &json) { return json.substr(json.find("\"gamma\"")); };
        EXPECT_EQ(gamma_of(o.out).substr(0, 20), gamma_of(k.out).substr(0, 20)) << o.out << k.out;
    }
}

TEST_F(OiioTest, MattePictureThroughExrAndBackKeepsItsBytes) {
    KX_SKIP_PROGRAMS();
    ok({kKximg, "generate", "-q", "--matte", "--size", "67x41", "m.pic"});
    ok({"oiiotool", "m.pic", "-o", "m.exr"});
    ok({"oiiotool", "m.exr", "-o", "back.pic"});
    const std::string m = read_file(path("m.pic"));
    EXPECT_FALSE(m.empty());
    EXPECT_TRUE(m == read_file(path("back.pic"))) << "the matte picture changed on its way through EXR";
    OIIO::ImageSpec exr;
    ASSERT_TRUE(open_described(path("m.exr"), exr)) << OIIO::geterror();
    EXPECT_EQ(exr.alpha_channel, 3);
}

TEST_F(OiioTest, PngAlphaThroughPicIsTreatedAsThroughTiff) {
    KX_SKIP_PROGRAMS();
    // every alpha from 0 to 255 under colours that a premultiply changes
    const int w = 64, h = 4;
    Bytes px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = (y * w + x) % 256;
            px.insert(px.end(), {uint8_t(255 - x), uint8_t(40 + 3 * x), uint8_t(y * 60 + 7), uint8_t(a)});
        }
    write_png("in.png", px, w, h, 4);
    ok({"oiiotool", "in.png", "-o", "a.pic"});
    ok({"oiiotool", "in.png", "-o", "a.tif"});
    // both hold what OpenImageIO made of the PNG: associated alpha
    const Pixels pic = read_oiio(path("a.pic")), tif = read_oiio(path("a.tif"));
    EXPECT_EQ(pic, tif);
    EXPECT_NE(pic, pixels_of(px, w, h, 4)) << "the colours were stored without premultiplying";
    ok({"oiiotool", "a.pic", "-o", "from_pic.png"});
    ok({"oiiotool", "a.tif", "-o", "from_tif.png"});
    EXPECT_EQ(read_oiio(path("from_pic.png")), read_oiio(path("from_tif.png")));
    // asked to keep the PNG's alpha unassociated, OpenImageIO hands it over
    // as it is, and the writer premultiplies for the file
    ok({"oiiotool", "--iconfig", "oiio:UnassociatedAlpha", "1", "in.png", "-o", "u.pic"});
    EXPECT_LE(max_difference(read_oiio(path("u.pic")), pic), 1);
}

TEST_F(OiioTest, IinfoShowsThePicturesAttributes) {
    KX_SKIP_PROGRAMS();
    // raw scanlines, gamma 2.2, an origin and the size of an NTSC frame,
    // whose picture aspect 4:3 makes pixels 0.9 wide
    pxrfix::Header h = pxrfix::header(720, 486);
    h.pic_storage = 2;
    h.label = "Kestrelix: gamma 2.200000";
    h.x_offset = 10;
    h.y_offset = 5;
    pxrfix::Builder raw(h);
    raw.raw_lines(pxrfix::render_like(720, 486, 3));
    ASSERT_TRUE(raw.write(path("ntsc.pic")));
    ok({kKximg, "generate", "-q", "--matte", "--size", "40x30", "matte.pic"});
    // an archive's own label, which records no gamma
    pxrfix::Header sh = pxrfix::header(3, 1);
    sh.label = "Shot 12 take 3, lens 35 mm";
    pxrfix::Builder shot(sh);
    shot.dump(Bytes(9, 50));
    ASSERT_TRUE(shot.write(path("shot.pic")));

    struct Case {
        const char *file;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"ntsc.pic",
         {"720 x  486, 3 channel, uint8 pixar", "channel list: R, G, B", "pixel data origin: x=10, y=5",
          "compression: \"none\"", "Orientation: 1 (normal)", "PixelAspectRatio: 0.9",
          "oiio:BitsPerSample: 8", "oiio:Gamma: 2.2", "oiio:ColorSpace: \"GammaCorrected\"",
          "ImageDescription: \"Kestrelix: gamma 2.200000\""}},
        {"matte.pic",
         {"40 x   30, 4 channel, uint8 pixar", "channel list: R, G, B, A", "compression: \"rle\"",
          "Orientation: 1 (normal)", "PixelAspectRatio: 1", "oiio:BitsPerSample: 8",
          "ImageDescription: \"Kestrelix\""}},
        {"shot.pic", {"ImageDescription: \"Shot 12 take 3, lens 35 mm\""}},
    };
    // a picture whose label records no gamma claims none
    EXPECT_EQ(run({"iinfo", "-v", "matte.pic"}).out.find("oiio:Gamma"), std::string::npos);
    for (const Case &c : cases) {
        Result r = run({"iinfo", "-v", c.file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const std::string &line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << c.file << ": no \"" << line << "\" in\n"
                                                           << r.out;
    }
}

TEST_F(OiioTest, PythonReadsWhatKximgDecodes) {
    KX_SKIP_PROGRAMS();
    // Debian's python3, as a pipeline script would: the whole picture as a
    // numpy array of (height, width, channels)
    const char *script =
        "import sys, OpenImageIO as oiio\n"
        "inp = oiio.ImageInput.open(sys.argv[1])\n"
        "if not inp: sys.exit(oiio.geterror())\n"
        "a = inp.read_image('uint8')\n"
        "if a is None: sys.exit(inp.geterror())\n"
        "print(a.shape[1], a.shape[0], a.shape[2], inp.format_name(), str(a.dtype))\n"
        "print(*a.reshape(-1).tolist())\n";
    ok({kKximg, "generate", "-q", "--size", "23x9", "rgb.pic"});
    ok({kKximg, "generate", "-q", "--matte", "--size", "31x12", "matte.pic"});
    for (const char *name : {"rgb.pic", "matte.pic"}) {
        Result r = run({"/usr/bin/python3", "-c", script, name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::istringstream in(r.out);
        Pixels p;
        std::string format;
        std::string dtype;
        in >> p.w >> p.h >> p.c >> format >> dtype;
        EXPECT_EQ(format, "pixar");
        EXPECT_EQ(dtype, "uint8");
        for (int v; in >> v;) p.samples.push_back(uint8_t(v));
        EXPECT_EQ(p, kximg_decode(name)) << name;
    }
}

// What the plug-in reads of a file, by the system calls a traced run of it
// makes: opens of the file, and the bytes read from it (read and pread).
struct FileReads {
    int opens = 0;
    std::vector<long long> reads;  // bytes of each read
    long long bytes() const {
        long long n = 0;
        for (long long r : reads) n += r;
        return n;
    }
};

// The reads of file in an strace log (strace -f -e trace=openat,read,pread64,close).
// A call that another thread's line cut in two ("<unfinished ...>", then
// "<... NAME resumed>") is taken with the first half's arguments and the
// second half's result.
FileReads reads_in_trace(const std::string &log, const std::string &file) {
    FileReads r;
    std::vector<int> fds;                           // descriptors open on the file
    std::map<std::string, std::string> unfinished;  // a thread's cut call: its first half
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        // strace pads the process id to five places
        const std::string pid = line.substr(0, sp);
        std::string call = line.substr(line.find_first_not_of(' ', sp));
        if (call.find("<unfinished ...>") != std::string::npos) {
            unfinished[pid] = call;
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            if (!unfinished.count(pid)) continue;
            call = unfinished[pid] + call.substr(call.find('>') + 1);
            unfinished.erase(pid);
        }
        const size_t paren = call.find('('), eq = call.rfind(" = ");
        if (paren == std::string::npos || eq == std::string::npos) continue;
        const std::string name = call.substr(0, paren);
        const long long result = atoll(call.c_str() + eq + 3);
        const int fd = atoi(call.c_str() + paren + 1);
        const bool ours = std::find(fds.begin(), fds.end(), fd) != fds.end();
        if (name == "openat" && call.find("\"" + file + "\"") != std::string::npos && result >= 0) {
            ++r.opens;
            fds.push_back(int(result));
        } else if (name == "close" && ours) {
            fds.erase(std::find(fds.begin(), fds.end(), fd));
        } else if ((name == "read" || name == "pread64") && ours && result > 0) {
            r.reads.push_back(result);
        }
    }
    return r;
}

// Run by ReadsAsFewTimesAsTheJobNeeds, traced: the plug-in by its format's
// name, as a program that knows its files are Pixar pictures opens them,
// so that no other reader looks at the file.
TEST_F(OiioTest, DISABLED_OpenForTheTrace) {
    const char *file = getenv("KX_TRACED_FILE");
    const char *job = getenv("KX_TRACED_JOB");
    ASSERT_TRUE(file && job);
    auto in = OIIO::ImageInput::create("pixar");
    ASSERT_TRUE(in);
    OIIO::ImageSpec s;
    ASSERT_TRUE(in->open(file, s)) << in->geterror();
    if (strcmp(job, "decode") == 0) {
        std::vector<unsigned char> all(s.image_bytes());
        ASSERT_TRUE(in->read_image(0, 0, 0, s.nchannels, s.format, all.data())) << in->geterror();
    }
}

TEST_F(OiioTest, ReadsAsFewTimesAsTheJobNeeds) {
    if (run({"strace", "-o", "/dev/null", "true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here (tools/deps.sh installs it; a container may forbid ptrace)";
    // 8- and 12-bit pictures of several blocks, encoded and raw
    const int w = 300, h = 200;
    pxrfix::Builder eight(pxrfix::header(w, h, true));
    eight.encode_lines(pxrfix::photo_like(w, h, 4), h);
    ASSERT_TRUE(eight.write(path("eight.pic")));
    pxrfix::Header rh = pxrfix::header(w, h);
    rh.pic_storage = 2;
    pxrfix::Builder raw(rh);
    raw.raw_lines(pxrfix::photo_like(w, h, 3));
    ASSERT_TRUE(raw.write(path("raw.pic")));
    ok({kKximg, "convert", "-q", "--depth", "12", "eight.pic", "twelve.pic"});
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char *name : {"eight.pic", "raw.pic", "twelve.pic"}) {
        const long long size = (long long)fs::file_size(path(name));
        for (const char *job : {"header", "decode"}) {
            SCOPED_TRACE(std::string(name) + ", " + job);
            setenv("KX_TRACED_FILE", path(name).c_str(), 1);
            setenv("KX_TRACED_JOB", job, 1);
            // (a sanitized build's leak check cannot run under a tracer)
            const Result r =
                run({"strace", "-f", "-e", "trace=openat,read,pread64,close", "-o", path("trace"), "-E",
                     "ASAN_OPTIONS=detect_leaks=0", self, "--gtest_also_run_disabled_tests",
                     "--gtest_filter=OiioTest.DISABLED_OpenForTheTrace"});
            unsetenv("KX_TRACED_FILE");
            unsetenv("KX_TRACED_JOB");
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const std::string trace = read_file(path("trace"));
            const FileReads reads = reads_in_trace(trace, path(name));
            // the header: our small read of it and the plug-in's open, one read each
            EXPECT_EQ(reads.opens, 2) << trace.substr(0, 20000);
            ASSERT_GE(reads.reads.size(), 2u);
            EXPECT_EQ(reads.reads[0], 516);
            EXPECT_EQ(reads.reads[1], 516);
            if (strcmp(job, "header") == 0) {
                EXPECT_EQ(reads.reads.size(), 2u);
            } else {
                // the data: the index pass, then the scanlines, each at most the file once
                EXPECT_LE(reads.bytes(), 2 * 516 + 2 * size);
                EXPECT_GE(reads.bytes(), 2 * 516 + size - 8192);
            }
        }
    }
}

TEST_F(OiioTest, ScanlinesReadInAnyOrderGiveTheSameImage) {
    // stored top row first, from an origin, raw and packet-encoded
    const int w = 45, h = 29;
    for (int storage : {0, 2}) {
        SCOPED_TRACE(storage);
        pxrfix::Header hd = pxrfix::header(w, h, true);
        hd.pic_storage = storage;
        hd.x_offset = 3;
        hd.y_offset = 7;
        const Bytes px = pxrfix::photo_like(w, h, 4, 5);
        pxrfix::Builder b(hd);
        if (storage == 2)
            b.raw_lines(px);
        else
            b.encode_lines(px, h);
        ASSERT_TRUE(b.write(path("o.pic")));

        OIIO::ImageSpec s;
        auto in = open_described(path("o.pic"), s);
        ASSERT_TRUE(in) << OIIO::geterror();
        EXPECT_STREQ(in->format_name(), "pixar");
        ASSERT_EQ(s.width, w);
        ASSERT_EQ(s.height, h);
        ASSERT_EQ(s.nchannels, 4);
        EXPECT_EQ(s.x, 3);
        EXPECT_EQ(s.y, 7);
        const size_t row = size_t(w) * 4;
        Bytes line(row);
        auto check_row = [&](int r) {
            ASSERT_TRUE(in->read_scanline(s.y + r, 0, OIIO::TypeDesc::UINT8, line.data())) << in->geterror();
            EXPECT_TRUE(std::equal(line.begin(), line.end(), px.begin() + long(row * size_t(r))))
                << "row " << r;
        };
        for (int r = h - 1; r >= 0; --r) check_row(r);        // bottom up
        for (int i = 0; i < h; ++i) check_row((i * 11) % h);  // leaps both ways
        EXPECT_FALSE(in->read_scanline(s.y + h, 0, OIIO::TypeDesc::UINT8, line.data()));
        EXPECT_NE(in->geterror(), "");
    }
}

TEST_F(OiioTest, BrokenFilesGiveTheHostsTextAndExitStatusOne) {
    KX_SKIP_PROGRAMS();
    const int w = 50, h = 40;
    pxrfix::Builder good(pxrfix::header(w, h));
    good.encode_lines(pxrfix::photo_like(w, h, 3), h);
    const Bytes file = good.finish();
    ASSERT_GT(file.size(), 8192u + 500);

    Bytes cut_data(file.begin(), file.begin() + 8192 + 500);
    Bytes bad_packet = file;
    bad_packet[8192 + 1] = 0x57;  // the first head's kind 5 does not exist
    Bytes cut_header(file.begin(), file.begin() + 300);
    Bytes twelve_bit_raw = file;
    twelve_bit_raw[426] = 3;  // raw 12-bit scanlines, which no writer makes and no reader reads

    struct Case {
        const char *name;
        const Bytes &bytes;
        bool opens;  // the header is good; the picture data is not
    };
    const Case cases[] = {
        {"cut_data.pic", cut_data, true},
        {"bad_packet.pic", bad_packet, true},
        {"cut_header.pic", cut_header, false},
        {"twelve_bit_raw.pic", twelve_bit_raw, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pxrfix::write_file(path(c.name), c.bytes));
        // the host's text as kximg reports it ("kximg: error: TEXT")
        Result k = run({kKximg, "verify", path(c.name)});
        ASSERT_NE(k.status, 0);
        const size_t at = k.err.find("error: ");
        ASSERT_NE(at, std::string::npos) << k.err;
        const std::string host_text = k.err.substr(at + 7, k.err.find('\n', at) - at - 7);

        Result r = run({"oiiotool", path(c.name), "-o", "out.exr"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(fs::exists(path("out.exr")));
        // the host never writes its own lines ("oiiotool: error: ...")
        EXPECT_EQ(r.err.find("oiiotool: "), std::string::npos) << r.err;
        // A header the plug-in refuses sends OpenImageIO on to its other
        // readers of .pic, and oiiotool shows the first one's complaint; the
        // host's text then reaches whoever opens the file as "pixar".
        if (c.opens) {
            EXPECT_NE(r.err.find(host_text), std::string::npos) << host_text << "\n" << r.err;
        }
        auto in = OIIO::ImageInput::create("pixar");
        ASSERT_TRUE(in);
        OIIO::ImageSpec desc;
        if (in->open(path(c.name), desc)) {
            EXPECT_TRUE(c.opens);
            Bytes all(desc.image_bytes());
            EXPECT_FALSE(in->read_image(0, 0, 0, desc.nchannels, OIIO::TypeDesc::UINT8, all.data()));
        }
        EXPECT_NE(in->geterror().find(host_text), std::string::npos) << host_text;
    }
}

TEST_F(OiioTest, ASoftimagePicStillReachesItsOwnReader) {
    KX_SKIP_PROGRAMS();
    // the other .pic: magic, version, comment, "PICT", size, ratio, fields,
    // then one uncompressed RGB channel packet (big-endian throughout)
    std::string soft = {'\x53', '\x80', '\xF6', '\x34', '\x40', '\x6D', '\x70', '\xA4'};
    soft += std::string(80, '\0');
    soft += "PICT";
    soft += {'\0', '\x04', '\0', '\x02', '\x3F', '\x80', '\0', '\0', '\0', '\x03', '\0', '\0'};
    soft += {'\0', '\x08', '\0', '\xE0'};
    soft += std::string(4 * 2 * 3, '\x40');
    kxtest::write_file(path("soft.pic"), soft);
    Result r = run({"iinfo", "soft.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("softimage"), std::string::npos) << r.out;
    auto in = OIIO::ImageInput::create("pixar");
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->valid_file(path("soft.pic")));
}

TEST_F(OiioTest, SequenceConvertsWithEightThreads) {
    KX_SKIP_PROGRAMS();
    for (int f = 1; f <= 5; ++f)
        ok({kKximg, "generate", "-q", "--matte", "--size",
            std::to_string(30 + 7 * f) + "x" + std::to_string(20 + f),
            "shot.000" + std::to_string(f) + ".pic"});
    ok({"oiiotool", "--threads", "8", "shot.#.pic", "--frames", "1-5", "-o", "shot.#.exr"});
    for (int f = 1; f <= 5; ++f) {
        const std::string base = "shot.000" + std::to_string(f);
        EXPECT_EQ(read_oiio(path(base + ".exr")), kximg_decode(base + ".pic")) << base;
    }
}

TEST_F(OiioTest, SeveralFilesReadFromSeveralThreadsAtOnce) {
    // an image cache reading strips of scanlines from eight threads, as
    // oiiotool and texture lookups do
    const int kFiles = 6;
    std::vector<Pixels> want(kFiles);
    std::vector<std::string> names;
    for (int f = 0; f < kFiles; ++f) {
        const int w = 90 + 13 * f, h = 70 + 5 * f;
        pxrfix::Builder b(pxrfix::header(w, h, f % 2 == 1));
        const int c = b.pixel_size();
        const Bytes px = pxrfix::photo_like(w, h, c, uint32_t(f + 1));
        b.encode_lines(px, h);
        names.push_back(path("t" + std::to_string(f) + ".pic"));
        ASSERT_TRUE(b.write(names.back()));
        want[size_t(f)] = pixels_of(px, w, h, c);
    }
    // OpenImageIO lists its plug-ins at the first open of the process; once
    // here, so that eight threads do not race through that first open (in
    // one run out of many, all but one file were then found by no reader)
    ASSERT_TRUE(OIIO::ImageInput::open(names[0])) << OIIO::geterror();
    OIIO::ImageCache *cache = OIIO::ImageCache::create(false);
    cache->attribute("autotile", 16);
    // strips and open files are forced out and back in: opens, reads and
    // closes of the host cross all the time
    cache->attribute("max_memory_MB", 1.0f);
    cache->attribute("max_open_files", 2);
    std::atomic<int> wrong{0}, failed{0};
    std::string first_error;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round)
                for (int i = 0; i < kFiles; ++i) {
                    const int f = (i + t + round) % kFiles;
                    const Pixels &p = want[size_t(f)];
                    const int y0 = (t * 17 + round * 5) % p.h, y1 = std::min(p.h, y0 + 23);
                    Bytes got(size_t(p.w) * size_t(y1 - y0) * size_t(p.c));
                    if (!cache->get_pixels(OIIO::ustring(names[size_t(f)]), 0, 0, 0, p.w, y0, y1, 0, 1,
                                           OIIO::TypeDesc::UINT8, got.data())) {
                        if (++failed == 1) first_error = cache->geterror();  // the error is this thread's
                        continue;
                    }
                    const size_t from = size_t(p.w) * size_t(y0) * size_t(p.c);
                    if (!std::equal(got.begin(), got.end(), p.samples.begin() + long(from))) ++wrong;
                }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failed.load(), 0) << first_error;
    EXPECT_EQ(wrong.load(), 0);
    OIIO::ImageCache::destroy(cache);

    // Readers of their own, opened side by side (OpenImageIO serialises the
    // opens it makes by extension, not these), read bottom up and closed,
    // again and again. The NTSC frame's pixel aspect comes from the host's
    // walk of its resolution table, which two opens at once would garble.
    {
        pxrfix::Builder b(pxrfix::header(720, 486));
        const Bytes px = pxrfix::render_like(720, 486, 3);
        b.encode_lines(px, 486);
        names.push_back(path("ntsc.pic"));
        ASSERT_TRUE(b.write(names.back()));
        want.push_back(pixels_of(px, 720, 486, 3));
    }
    threads.clear();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 12; ++round) {
                const size_t f = size_t(t + round) % names.size();
                const Pixels &p = want[f];
                const float aspect = p.w == 720 ? 0.9f : 1.0f;
                auto in = OIIO::ImageInput::create("pixar");
                OIIO::ImageSpec desc;
                if (!in || !in->open(names[f], desc) || desc.width != p.w || desc.nchannels != p.c ||
                    std::abs(desc.get_float_attribute("PixelAspectRatio") - aspect) > 1e-5f) {
                    ++failed;
                    continue;
                }
                Bytes line(size_t(p.w) * size_t(p.c));
                for (int y = p.h - 1; y >= std::max(0, p.h - 90); --y) {
                    const size_t from = line.size() * size_t(y);
                    if (!in->read_scanline(y, 0, OIIO::TypeDesc::UINT8, line.data()))
                        ++failed;
                    else if (!std::equal(line.begin(), line.end(), p.samples.begin() + long(from)))
                        ++wrong;
                }
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(OiioTest, WriterRefusesWhatAPictureCannotHold) {
    struct Case {
        const char *what;
        int w, h, channels;
        int tile;
        int depth;
        OIIO::ImageOutput::OpenMode mode;
        const char *text;
    };
    const Case cases[] = {
        {"five channels", 8, 8, 5, 0, 1, OIIO::ImageOutput::Create, "RGB, RGBA), not 5"},
        {"tiles", 32, 32, 3, 16, 1, OIIO::ImageOutput::Create, "not tiles"},
        {"a volume", 8, 8, 3, 0, 2, OIIO::ImageOutput::Create, "volume"},
        {"too wide", 40000, 2, 3, 0, 1, OIIO::ImageOutput::Create, "1 to 32767 pixels each way"},
        {"a subimage", 8, 8, 3, 0, 1, OIIO::ImageOutput::AppendSubimage, "one image"},
        {"a MIP level", 8, 8, 3, 0, 1, OIIO::ImageOutput::AppendMIPLevel, "one image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto out = OIIO::ImageOutput::create(path("x.pic"));
        ASSERT_TRUE(out) << OIIO::geterror();
        EXPECT_STREQ(out->format_name(), "pixar");
        OIIO::ImageSpec desc(c.w, c.h, c.channels, OIIO::TypeDesc::UINT8);
        desc.tile_width = desc.tile_height = c.tile;
        desc.depth = c.depth;
        EXPECT_FALSE(out->open(path("x.pic"), desc, c.mode));
        EXPECT_NE(out->geterror().find(c.text), std::string::npos);
        EXPECT_FALSE(fs::exists(path("x.pic")));
    }
    // several subimages declared at once
    auto out = OIIO::ImageOutput::create(path("x.pic"));
    ASSERT_TRUE(out);
    const OIIO::ImageSpec two[2] = {OIIO::ImageSpec(8, 8, 3, OIIO::TypeDesc::UINT8),
                                    OIIO::ImageSpec(8, 8, 3, OIIO::TypeDesc::UINT8)};
    EXPECT_FALSE(out->open(path("x.pic"), 2, two));
    EXPECT_NE(out->geterror().find("one image, not 2"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("x.pic")));
}

// A gamma outside 0.01 to 100 (what kximg's --gamma takes, and every
// front-end passes on) never leaves the plug-in: a label's is not given to
// OpenImageIO, and an oiio:Gamma so far out is written as no gamma at all.
TEST_F(OiioTest, GammaOutsideWhatEveryFrontEndPassesOnIsDropped) {
    const struct {
        float gamma;
        bool passes;
    } cases[] = {{1e-9f, false},  {0.009f, false}, {0.01f, true},  {2.2f, true},   {100.0f, true},
                 {100.5f, false}, {1e10f, false},  {3e38f, false}, {-2.2f, false}, {NAN, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gamma);
        // writing: the label records the gamma, or none (the bare prefix)
        OIIO::ImageSpec desc(4, 2, 3, OIIO::TypeDesc::UINT8);
        desc.attribute("oiio:Gamma", c.gamma);
        auto out = OIIO::ImageOutput::create(path("g.pic"));
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open(path("g.pic"), desc)) << out->geterror();
        const Bytes black(4 * 2 * 3, 0);
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, black.data())) << out->geterror();
        ASSERT_TRUE(out->close()) << out->geterror();
        const std::string file = read_file(path("g.pic"));
        ASSERT_GT(file.size(), 252u);
        char want[64] = "Kestrelix";
        if (c.passes) snprintf(want, sizeof want, "Kestrelix: gamma %f", double(c.gamma));
        EXPECT_EQ(std::string(file.c_str() + 6), want);

        // reading: a label that records a gamma gives it only when it passes
        // (one of -2.2 or nan records none)
        pxrfix::Header h = pxrfix::header(4, 1);
        char label[64];
        snprintf(label, sizeof label, "Kestrelix: gamma %.12g", double(c.gamma));
        h.label = label;
        pxrfix::Builder b(h);
        b.dump(Bytes(12, 9));
        ASSERT_TRUE(b.write(path("label.pic")));
        OIIO::ImageSpec s;
        auto in = open_described(path("label.pic"), s);
        ASSERT_TRUE(in) << OIIO::geterror();
        EXPECT_EQ(s.find_attribute("oiio:Gamma") != nullptr, c.passes) << label;
        if (c.passes) {
            EXPECT_FLOAT_EQ(s.get_float_attribute("oiio:Gamma"), c.gamma);
        }
        EXPECT_EQ(s.get_string_attribute("ImageDescription"), label);
    }
}

// ... and says so once, on standard error, as OpenImageIO's programs do.
TEST_F(OiioTest, ADroppedGammaIsSaidOnce) {
    KX_SKIP_PROGRAMS();
    pxrfix::Header h = pxrfix::header(4, 1);
    h.label = "Kestrelix: gamma 0.000000001";
    pxrfix::Builder b(h);
    b.dump(Bytes(12, 9));
    ASSERT_TRUE(b.write(path("tiny.pic")));
    const std::string read_warning =
        "warning: " + KX_MESSAGE(oiio_gamma_not_read, "tiny.pic", double(1e-9f), 0.01, 100.0).text + "\n";
    Result r = run({"iinfo", "-v", "tiny.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "iinfo: " + read_warning);
    EXPECT_EQ(r.out.find("oiio:Gamma"), std::string::npos) << r.out;
    // oiiotool opens the file twice: one warning still
    r = run({"oiiotool", "--info", "-v", "tiny.pic", "-o", "copy.pic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "oiiotool: " + read_warning);
    EXPECT_EQ(read_file(path("copy.pic")).substr(6, 10), std::string("Kestrelix\0", 10));

    ok({kKximg, "generate", "-q", "--size", "4x2", "a.pic"});
    for (const char *gamma : {"1e10", "3e38"}) {
        SCOPED_TRACE(gamma);
        r = run({"oiiotool", "a.pic", "--attrib:type=float", "oiio:Gamma", gamma, "-o", "g.pic"});
        EXPECT_EQ(r.status, 0) << r.err;
        // oiiotool names its temporary beside the output; the text after the name is ours
        const std::string text =
            KX_MESSAGE(oiio_gamma_not_written, "", double(strtof(gamma, nullptr)), 0.01, 100.0).text;
        EXPECT_NE(r.err.find(text.substr(2)), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_file(path("g.pic")).substr(6, 10), std::string("Kestrelix\0", 10));
    }
}

// Grey pictures are written as kximg writes them: grey as RGB, grey and
// alpha as RGBA, the grey in red, green and blue alike.
TEST_F(OiioTest, GreyIsWrittenAsRgbAndGreyAndAlphaAsRgba) {
    const int w = 37, h = 5;
    struct Case {
        int channels;
        bool wide;  // 16-bit data written as 12 bits
        bool unassociated;
    };
    const Case cases[] = {
        {1, false, false}, {2, false, false}, {2, false, true}, {1, true, false}, {2, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels" << (c.wide ? ", 12 bits" : "")
                                        << (c.unassociated ? ", unassociated" : ""));
        const size_t n = size_t(w) * size_t(h), samples = n * size_t(c.channels);
        std::vector<uint16_t> given16(samples);
        std::vector<uint8_t> given8(samples);
        for (size_t i = 0; i < samples; ++i) {
            given16[i] = uint16_t((i * 2654435761u) >> 16);
            given8[i] = uint8_t(given16[i] >> 8);
        }
        auto given = [&](size_t i) { return c.wide ? uint32_t(given16[i]) : uint32_t(given8[i]); };
        const OIIO::TypeDesc type = c.wide ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
        OIIO::ImageSpec desc(w, h, c.channels, type);
        if (c.wide) desc.attribute("oiio:BitsPerSample", 12);
        if (c.unassociated) desc.attribute("oiio:UnassociatedAlpha", 1);
        auto out = OIIO::ImageOutput::create(path("grey.pic"));
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open(path("grey.pic"), desc)) << out->geterror();
        ASSERT_TRUE(
            out->write_image(type, c.wide ? static_cast<const void *>(given16.data()) : given8.data()))
            << out->geterror();
        ASSERT_TRUE(out->close()) << out->geterror();

        OIIO::ImageSpec s;
        auto in = open_described(path("grey.pic"), s);
        ASSERT_TRUE(in) << OIIO::geterror();
        const int want_channels = c.channels == 2 ? 4 : 3;
        ASSERT_EQ(s.nchannels, want_channels);
        std::vector<uint16_t> got(n * size_t(want_channels));
        ASSERT_TRUE(in->read_image(0, 0, 0, want_channels, OIIO::TypeDesc::UINT16, got.data()))
            << in->geterror();
        const uint32_t full = c.wide ? 65535 : 255;
        // what was given, premultiplied when asked, at the file's depth, as 16 bits again
        auto read_back = [&](uint32_t v) {
            return c.wide ? uint32_t(std::lround(((v * 4095u + 32767u) / 65535u) * 65535.0 / 4095.0))
                          : v * 257;
        };
        for (size_t i = 0; i < n; ++i) {
            const uint32_t y = given(i * size_t(c.channels));
            const uint32_t a = c.channels == 2 ? given(i * 2 + 1) : full;
            const uint32_t grey = c.unassociated ? (y * a + full / 2) / full : y;
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(got[i * size_t(want_channels) + size_t(ch)], read_back(grey)) << i << " " << ch;
            if (want_channels == 4) {
                ASSERT_EQ(got[i * 4 + 3], read_back(a)) << i;
            }
        }
    }
}

TEST_F(OiioTest, GreyFromOiiotoolIsKximgsFile) {
    KX_SKIP_PROGRAMS();
    const int w = 41, h = 9;
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int i = 0; i < w * h; ++i) pgm += char((i * 37) % 251);
    kxtest::write_file(path("g.pgm"), pgm);
    ok({"oiiotool", "g.pgm", "-o", "o.pic"});
    ok({kKximg, "convert", "-q", "g.pgm", "k.pic"});
    const std::string o = read_file(path("o.pic"));
    EXPECT_FALSE(o.empty());
    EXPECT_TRUE(o == read_file(path("k.pic"))) << "oiiotool and kximg wrote different files";
}

// The plug-in's own texts are messages of the host's table: a catalog
// changes them as it changes the host's.
TEST_F(OiioTest, OwnErrorsAreTheCatalogsTexts) {
    KX_SKIP_PROGRAMS();
    kxtest::write_file(path("own.msg"), "$set 902\n411 catalogued: %s, 1 to %d pixels a side, not %d x %d\n");
    ok({KX_GENCAT, path("own.cat"), path("own.msg")});
    for (bool catalogued : {false, true}) {
        SCOPED_TRACE(catalogued);
        if (catalogued) setenv("KX_MSG_CAT", path("own.cat").c_str(), 1);
        Result r = run({"oiiotool", "--create", "40000x2", "3", "-o", "wide.pic"});
        unsetenv("KX_MSG_CAT");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("catalogued: ") != std::string::npos, catalogued) << r.err;
        EXPECT_NE(r.err.find("not 40000 x 2"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("wide.pic")));
    }
}

TEST_F(OiioTest, WriterConvertsOtherDataAsKximgWould) {
    KX_SKIP_PROGRAMS();
    const int w = 33, h = 21;
    // 16-bit samples to 12 bits, rounded the way kximg scales them
    Bytes wide;
    for (int i = 0; i < w * h * 3; ++i) {
        const unsigned v = unsigned(i) * 2654435761u >> 16;
        wide.push_back(uint8_t(v >> 8));
        wide.push_back(uint8_t(v));
    }
    write_png("in16.png", wide, w, h, 3, 16);
    ok({kKximg, "convert", "-q", "--depth", "12", "in16.png", "k12.pic"});
    ok({"oiiotool", "in16.png", "-d", "uint12", "-o", "o12.pic"});
    const std::string k12 = read_file(path("k12.pic"));
    ASSERT_GT(k12.size(), 427u);
    EXPECT_EQ(k12[426], 1) << "kximg did not write 12-bit samples";
    EXPECT_TRUE(k12 == read_file(path("o12.pic")));
    // and both read it back alike: 16-bit samples that go back to the same 12 bits
    ok({"oiiotool", "k12.pic", "-o", "o16.png"});
    ok({kKximg, "convert", "-q", "k12.pic", "k16.png"});
    EXPECT_EQ(run({"oiiotool", "--diff", "o16.png", "k16.png"}).status, 0);
    ok({"oiiotool", "k12.pic", "-d", "uint12", "-o", "again12.pic"});
    EXPECT_TRUE(read_file(path("again12.pic")) == k12);

    // float samples come to 8 bits: the same file as from the 8-bit picture
    // (given as they are: OpenImageIO takes them as associated)
    const Bytes px = pxrfix::photo_like(w, h, 4, 9);
    write_png("in.png", px, w, h, 4);
    ok({kKximg, "convert", "-q", "--associated-alpha", "in.png", "k8.pic"});
    std::vector<float> floats(px.begin(), px.end());
    for (float &v : floats) v /= 255.0f;
    auto out = OIIO::ImageOutput::create(path("f.pic"));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path("f.pic"), OIIO::ImageSpec(w, h, 4, OIIO::TypeDesc::FLOAT))) << out->geterror();
    EXPECT_EQ(out->spec().format, OIIO::TypeDesc::UINT8);
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, floats.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
    EXPECT_TRUE(read_file(path("f.pic")) == read_file(path("k8.pic")));
}

TEST_F(OiioTest, TwelveBitPicturesReadAsSixteenBitsThatTheWriterTakesBack) {
    // every 12-bit value, in all four channels, as the writer stores them
    const int w = 4096;
    pxrfix::Header h = pxrfix::header(w, 2, true);
    h.pic_storage = 1;
    pxrfix::Builder b(h);
    Bytes line;
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) {
            const unsigned v = unsigned(x + c * 1000) % 4096;
            line.insert(line.end(), {uint8_t(v >> 8), uint8_t(v)});
        }
    b.encode_lines(line, 1).encode_lines(line, 1);
    ASSERT_TRUE(b.write(path("all12.pic")));

    OIIO::ImageSpec s;
    auto in = open_described(path("all12.pic"), s);
    ASSERT_TRUE(in) << OIIO::geterror();
    EXPECT_EQ(s.format, OIIO::TypeDesc::UINT16);
    EXPECT_EQ(s.get_int_attribute("oiio:BitsPerSample"), 12);
    std::vector<uint16_t> got(size_t(w) * 2 * 4);
    ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT16, got.data())) << in->geterror();
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) {
            const unsigned v = unsigned(x + c * 1000) % 4096;
            ASSERT_EQ(got[size_t(x * 4 + c)], uint16_t(std::lround(v * 65535.0 / 4095.0))) << x << " " << c;
        }
    in->close();

    // written back as 12 bits, the same samples
    OIIO::ImageSpec out_spec(w, 2, 4, OIIO::TypeDesc::UINT16);
    out_spec.attribute("oiio:BitsPerSample", 12);
    auto out = OIIO::ImageOutput::create(path("back12.pic"));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path("back12.pic"), out_spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, got.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
    const std::string back = read_file(path("back12.pic"));
    ASSERT_GT(back.size(), 427u);
    EXPECT_EQ(back[426], 1);
    in = open_described(path("back12.pic"), s);
    ASSERT_TRUE(in) << OIIO::geterror();
    std::vector<uint16_t> again(got.size());
    ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT16, again.data())) << in->geterror();
    EXPECT_TRUE(again == got);

    // a word past 12 bits, which no writer of ours makes, fails its scanline
    pxrfix::Header ph = pxrfix::header(2, 1);
    ph.pic_storage = 1;
    pxrfix::Builder p12(ph);
    p12.dump({0x0F, 0xFF, 0, 1, 0, 2, 0x10, 0x00, 0, 1, 0, 2});
    ASSERT_TRUE(p12.write(path("past12.pic")));
    in = open_described(path("past12.pic"), s);
    ASSERT_TRUE(in) << OIIO::geterror();
    std::vector<uint16_t> row(6);
    EXPECT_FALSE(in->read_scanline(0, 0, OIIO::TypeDesc::UINT16, row.data()));
    EXPECT_NE(in->geterror().find("the 12-bit sample 4096, above 4095"), std::string::npos);
}

TEST_F(OiioTest, UnassociatedTwelveBitDataIsPremultipliedForTheFile) {
    // alpha only 0 or 1, so that premultiplied colour is plain: kept or 0
    const int w = 16, h = 8;
    std::vector<uint16_t> given, premultiplied;
    for (int i = 0; i < w * h; ++i) {
        const uint16_t a = i % 3 == 0 ? 0 : 65535;
        const uint16_t rgb[3] = {uint16_t(i * 517), uint16_t(65535 - i * 311), uint16_t(i * 97 + 5)};
        for (uint16_t v : rgb) {
            given.push_back(v);
            premultiplied.push_back(a ? v : 0);
        }
        given.push_back(a);
        premultiplied.push_back(a);
    }
    auto write = [&](const std::string &name, const std::vector<uint16_t> &data, bool unassociated) {
        OIIO::ImageSpec desc(w, h, 4, OIIO::TypeDesc::UINT16);
        desc.attribute("oiio:BitsPerSample", 12);
        if (unassociated) desc.attribute("oiio:UnassociatedAlpha", 1);
        auto out = OIIO::ImageOutput::create(path(name));
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open(path(name), desc)) << out->geterror();
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, data.data())) << out->geterror();
        ASSERT_TRUE(out->close()) << out->geterror();
    };
    write("given.pic", given, true);
    write("premultiplied.pic", premultiplied, false);
    write("as_associated.pic", given, false);
    const std::string want = read_file(path("premultiplied.pic"));
    ASSERT_GT(want.size(), 427u);
    EXPECT_EQ(want[426], 1) << "not a 12-bit file";
    EXPECT_TRUE(read_file(path("given.pic")) == want);
    EXPECT_FALSE(read_file(path("as_associated.pic")) == want);
}

TEST_F(OiioTest, FailedWriteReportsTheHostsErrorAndLeavesNoFile) {
    KX_SKIP_PROGRAMS();
    const int w = 300, h = 200;
    write_png("in.png", pxrfix::photo_like(w, h, 3), w, h, 3);
    struct Case {
        const char *out;
        rlim_t fsize_limit;
        const char *system_text;
    };
    const std::string enoent = strerror(ENOENT), efbig = strerror(EFBIG);
    const Case cases[] = {
        {"missing/a.pic", 0, enoent.c_str()},  // the open fails
        {"a.pic", 30000, efbig.c_str()},       // a scanline's write fails
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        Result r = run({"oiiotool", "in.png", "-o", c.out}, c.fsize_limit);
        EXPECT_EQ(r.status, 1) << r.err;
        // oiiotool writes a temporary beside the output and renames it
        EXPECT_NE(r.err.find(std::string("; ") + c.system_text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("oiiotool: "), std::string::npos) << r.err;
        for (const auto &e : fs::recursive_directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "in.png" || name == ".stdout" || name == ".stderr")
                << name << " was left behind";
        }
    }
}

}  // namespace
