// How kximg moves the bytes of a picture: standard output written in the
// same large pieces as a named file, and one picture decoded in bands by
// worker processes with the bytes and the reports of one process. The built
// tool runs as a subprocess; what it writes is seen through a socket that
// keeps every write apart, and whether it took bands through the trace file
// that KXIMG_TRACE_OUTPUTS names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

using kxtest::noise_pam;
using kxtest::noise_ppm;
using kxtest::read_file;
using kxtest::write_file;

const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/kximg";

struct Result {
    int status = -1;  // exit status, 128 + signal
    std::string err;
    std::vector<std::string> writes;  // what reached standard output, write by write, through Io::packets
};

struct Io {
    int out_fd = -1;               // standard output; -1: /dev/null
    int packets = -1;              // the other end of a socket pair out_fd is one end of, read here
    std::vector<std::string> env;  // NAME=VALUE for the tool
    rlim_t fsize = 0;              // RLIMIT_FSIZE for the tool, 0: none
};

class ThroughputTest : public ::testing::Test {
   protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = (kxtest::process_scratch_dir("kximg_throughput") / info->name()).string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs kximg in the test's directory.
    Result run(const std::vector<std::string> &args, const Io &io = {}) {
        Result r;
        const std::string err_path = path(".stderr");
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            const int in = open("/dev/null", O_RDONLY);
            const int out = io.out_fd >= 0 ? io.out_fd : open("/dev/null", O_WRONLY);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(121);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (io.packets >= 0) close(io.packets);
            if (io.fsize) {
                const rlimit lim{io.fsize, io.fsize};
                setrlimit(RLIMIT_FSIZE, &lim);
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            }
            unsetenv("KXIMG_BAND_PIXELS");
            unsetenv("KXIMG_TRACE_OUTPUTS");
            for (const std::string &e : io.env) putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv{const_cast<char *>(kTool.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(kTool.c_str(), argv.data());
            _exit(127);
        }
        if (io.packets >= 0) {
            close(io.out_fd);
            std::vector<char> buf(1 << 20);
            ssize_t n;
            while ((n = recv(io.packets, buf.data(), buf.size(), 0)) > 0)
                r.writes.emplace_back(buf.data(), size_t(n));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.err = read_file(err_path);
        return r;
    }

    // Runs kximg and expects success.
    void ok(const std::vector<std::string> &args) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << "\n" << r.err;
    }

    // Converts in to out with -j jobs, bands forced on any picture, and says
    // whether the conversion took bands.
    Result convert(const std::string &in, const std::string &out, int jobs,
                   std::vector<std::string> extra = {}, Io io = {}) {
        std::vector<std::string> args{"convert", in, out, "-j", std::to_string(jobs)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::filesystem::remove(path("trace"));
        io.env.push_back("KXIMG_BAND_PIXELS=1");
        io.env.push_back("KXIMG_TRACE_OUTPUTS=" + path("trace"));
        return run(args, io);
    }
    bool took_bands() const { return read_file(path("trace")).find("bands ") != std::string::npos; }

    // Names that a conversion left behind as temporaries.
    std::vector<std::string> temporaries() const { return kxtest::names_starting(dir_, ".kximg-"); }

    std::string dir_;
};

// Standard output is no terminal here, so stdio would give it a buffer of
// the descriptor's block size (4 KiB for a socket or a pipe): every write
// but the last must be as large as those to a named file.
TEST_F(ThroughputTest, StandardOutputGetsTheWritesOfANamedFile) {
    write_file(path("noise.ppm"), noise_ppm(300, 250, 7));
    ok({"convert", "noise.ppm", "noise.pic"});
    struct Case {
        const char *input, *format;
    };
    for (const Case c : {Case{"noise.pic", "ppm"}, Case{"noise.pic", "pam"}, Case{"noise.ppm", "png"}}) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.format);
        const std::string named = std::string("named.") + c.format;
        ok({"convert", c.input, named});
        int sv[2];
        // each write one packet, read back as it was written
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        Io io;
        io.out_fd = sv[1];
        io.packets = sv[0];
        const Result r = run({"convert", c.input, "-", "--to", c.format}, io);
        close(sv[0]);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string all;
        for (const std::string &w : r.writes) all += w;
        EXPECT_EQ(all, read_file(path(named)));
        ASSERT_GE(r.writes.size(), 3u) << "the picture fills several buffers";
        for (size_t i = 0; i + 1 < r.writes.size(); ++i)
            EXPECT_EQ(r.writes[i].size(), 65536u) << "write " << i;
    }
}

// Bands of rows decoded by worker processes give the bytes of one process:
// with a matte (a PAM keeps it, a PPM drops it, --no-matte too) or without,
// and with more workers than the picture has rows. A file much smaller than
// its output (flat areas, runs) is decoded in one process.
TEST_F(ThroughputTest, BandsWriteTheBytesOfOneProcess) {
    struct Case {
        int width, height;
        bool matte;
        const char *format;
        std::vector<std::string> extra;
        int jobs;
        bool noise, bands;
    };
    const Case cases[] = {
        {301, 257, true, "pam", {}, 4, true, true},
        {301, 257, true, "ppm", {}, 4, true, true},
        {301, 257, true, "pam", {"--no-matte"}, 3, true, true},
        {300, 200, false, "pam", {}, 4, true, true},
        {9, 3, true, "pam", {}, 8, true, true},  // a band a row
        {301, 257, false, "pam", {}, 4, false, false},
    };
    for (const Case &c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE((c.noise ? "noise " : "flat ") + size + (c.matte ? " with a matte" : "") + " to " +
                     c.format + " -j " + std::to_string(c.jobs));
        const std::string flat = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) +
                                 "\n255\n" + std::string(size_t(c.width) * size_t(c.height) * 3, '\x40');
        write_file(path("in.pnm"), !c.noise  ? flat
                                   : c.matte ? noise_pam(c.width, c.height, 3)
                                             : noise_ppm(c.width, c.height, 3));
        ok({"convert", "in.pnm", "in.pic"});
        const std::string one = std::string("one.") + c.format, many = std::string("many.") + c.format;
        const Result r1 = convert("in.pic", one, 1, c.extra);
        ASSERT_EQ(r1.status, 0) << r1.err;
        EXPECT_FALSE(took_bands());
        const Result rn = convert("in.pic", many, c.jobs, c.extra);
        ASSERT_EQ(rn.status, 0) << rn.err;
        EXPECT_EQ(took_bands(), c.bands);
        EXPECT_EQ(rn.err, "");
        const std::string bytes = read_file(path(one));
        EXPECT_GT(bytes.size(), 9u * 3u * 3u);
        EXPECT_TRUE(read_file(path(many)) == bytes) << "the outputs differ";
    }
}

// A picture that fails in bands fails as in one process: the same report,
// of the first row that cannot be read or written, once, the same exit
// status, and no output, temporary or not.
TEST_F(ThroughputTest, FailureInBandsIsTheFailureOfOneProcess) {
    write_file(path("good.pam"), noise_pam(301, 257, 5));
    ok({"convert", "good.pam", "good.pic"});
    const std::string good = read_file(path("good.pic"));
    ASSERT_GT(good.size(), 300000u);
    std::string garbled = good;
    // packet heads of kind 15 wherever a head falls into them: a packet
    // holds at most a scanline, 1204 bytes
    std::fill_n(garbled.begin() + long(good.size() / 2), 3000, '\xff');
    struct Case {
        const char *name;
        std::string bytes;
        rlim_t fsize;
    };
    const Case cases[] = {
        {"cut.pic", good.substr(0, good.size() * 3 / 5), 0},
        {"cut-late.pic", good.substr(0, good.size() * 19 / 20), 0},  // in the last band
        {"garbled.pic", garbled, 0},
        {"good.pic", good, 100000},  // the output cannot grow that large
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.bytes);
        Io io;
        io.fsize = c.fsize;
        // one name for both: the reports name it
        const Result r1 = convert(c.name, "out.pam", 1, {}, io);
        const Result rn = convert(c.name, "out.pam", 4, {}, io);
        EXPECT_TRUE(took_bands());
        EXPECT_EQ(r1.status, 1);
        EXPECT_EQ(rn.status, r1.status);
        EXPECT_EQ(std::count(r1.err.begin(), r1.err.end(), '\n'), 1) << r1.err;
        EXPECT_EQ(rn.err, r1.err);
        EXPECT_FALSE(std::filesystem::exists(path("out.pam")));
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
}

// What bands cannot write stays in one process, whatever -j asks: --salvage,
// which goes on past a lost row; standard output, which may be a pipe; a
// PNG, whose rows have no places of their own.
TEST_F(ThroughputTest, WhatBandsCannotWriteStaysInOneProcess) {
    write_file(path("good.pam"), noise_pam(301, 257, 5));
    ok({"convert", "good.pam", "good.pic"});
    const std::string good = read_file(path("good.pic"));
    write_file(path("cut.pic"), good.substr(0, good.size() * 3 / 5));
    struct Case {
        const char *input, *output;
        std::vector<std::string> extra;
        int status;
    };
    const Case cases[] = {
        {"cut.pic", "saved.pam", {"--salvage"}, 1},
        {"good.pic", "-", {"--to", "pam"}, 0},
        {"good.pic", "copy.png", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        const bool std_out = std::string(c.output) == "-";
        auto once = [&](int jobs, const std::string &stdout_name, std::string &bytes) {
            Io io;
            io.out_fd = std_out ? open(path(stdout_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
            const Result r = convert(c.input, c.output, jobs, c.extra, io);
            if (io.out_fd >= 0) close(io.out_fd);
            bytes = read_file(path(std_out ? stdout_name : c.output));
            return r;
        };
        std::string one, many;
        const Result r1 = once(1, "one.out", one);
        const Result rn = once(4, "many.out", many);
        EXPECT_FALSE(took_bands());
        EXPECT_EQ(r1.status, c.status) << r1.err;
        EXPECT_EQ(rn.status, r1.status);
        EXPECT_EQ(rn.err, r1.err);
        EXPECT_FALSE(one.empty());
        EXPECT_TRUE(many == one) << "the outputs differ";
    }
}

}  // namespace
