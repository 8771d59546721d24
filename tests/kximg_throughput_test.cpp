// How kximg moves the bytes of a picture: standard output written in the
// same large pieces as a named file. The built tool runs as a subprocess;
// what it writes is seen through a socket that keeps every write apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

using kxtest::noise_ppm;
using kxtest::read_file;
using kxtest::write_file;

const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/kximg";

struct Result {
    int status = -1;  // exit status, 128 + signal
    std::string err;
    std::vector<std::string> writes;  // what reached out_fd, write by write, when it is a socket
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

    // Runs kximg in the test's directory with standard output on out_fd
    // (-1: /dev/null). With packets set, out_fd is one end of a socket pair
    // whose other end is packets, read here until the tool ends.
    Result run(const std::vector<std::string> &args, int out_fd = -1, int packets = -1) {
        Result r;
        const std::string err_path = path(".stderr");
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            const int in = open("/dev/null", O_RDONLY);
            const int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(121);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (packets >= 0) close(packets);
            std::vector<char *> argv{const_cast<char *>(kTool.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(kTool.c_str(), argv.data());
            _exit(127);
        }
        if (packets >= 0) {
            close(out_fd);
            std::vector<char> buf(1 << 20);
            ssize_t n;
            while ((n = recv(packets, buf.data(), buf.size(), 0)) > 0)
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
        const Result r = run({"convert", c.input, "-", "--to", c.format}, sv[1], sv[0]);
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

}  // namespace
