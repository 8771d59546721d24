// Fuzz target of kximg's input readers (netpbm, PAM, PNG): the input becomes an
// in-memory stream, its format is sniffed as kximg does, and every row is
// read. Besides the sanitizers it checks the readers' promises: a sane
// description, samples within 0..maxval, a catalogued error naming the file
// for every failure, no row past the last, and no host block left behind.
// The CRCs of a PNG input's chunks are made right first: libpng refuses a
// critical chunk with a wrong one, and libpng is not instrumented, so the
// search could not learn them and would hardly get past IHDR.
// Built with libFuzzer (KX_FUZZ) and, with replay_main.cpp, as a plain
// program that replays corpus_img/ and the crashers.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "img_io.h"
#include "kx_error.h"
#include "kx_test_hooks.h"

namespace {

// Rows of larger pictures are not read: most such inputs only claim the
// size, and reading them would slow the search down for nothing.
constexpr uint64_t kMaxSamples = uint64_t(4) << 20;
// An interlaced PNG is read whole at open, into a block of up to 4 GiB; under
// the sanitizers, inputs that claim such sizes cut the search from tens of
// thousands of inputs a second to about two thousand. Larger ones than this
// are skipped, unless they are so large that the reader refuses them before
// allocating.
constexpr uint64_t kMaxInterlacedPixels = uint64_t(4) << 20;
constexpr uint64_t kReaderInterlacedCap = uint64_t(4) << 30;
const std::string kName = "fuzz-input";

constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}();

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Rewrites the CRC of every whole chunk after the signature; false for an
// interlaced PNG to skip (see kMaxInterlacedPixels).
bool fix_png_crcs(std::vector<uint8_t> &b) {
    static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 8 || memcmp(b.data(), kSig, 8) != 0) return true;
    if (b.size() >= 29 && be32(&b[8]) == 13 && memcmp(&b[12], "IHDR", 4) == 0 && b[28] != 0) {
        const uint64_t pixels = uint64_t(be32(&b[16])) * be32(&b[20]);
        if (pixels > kMaxInterlacedPixels && pixels * 3 <= kReaderInterlacedCap) return false;
    }
    size_t at = 8;
    while (b.size() - at >= 12) {
        const uint64_t len = be32(&b[at]);
        if (len > b.size() - at - 12) break;
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = at + 4; i < at + 8 + len; ++i) c = kCrcTable[(c ^ b[i]) & 0xff] ^ (c >> 8);
        c ^= 0xFFFFFFFFu;
        uint8_t *crc = &b[at + 8 + len];
        crc[0] = uint8_t(c >> 24), crc[1] = uint8_t(c >> 16), crc[2] = uint8_t(c >> 8), crc[3] = uint8_t(c);
        at += 12 + len;
    }
    return true;
}

void fail(const char *what) {
    fprintf(stderr, "img_read_fuzz: %s\n", what);
    abort();
}

// A failure must leave an error report (not only warnings) naming the file.
void expect_error_reported() {
    const int n = ERR_report_count();
    for (int i = 0; i < n && i < 64; ++i) {
        const kx_report *r = ERR_last_report(i);
        if (r && r->severity >= 3) {
            if (!strstr(r->text, kName.c_str())) fail("an error report does not name the file");
            return;
        }
    }
    fail("a failure without an error report");
}

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

void read_all(const uint8_t *data, size_t size) {
    // fmemopen refuses an empty buffer; an empty input is a one-byte stream at its end
    std::vector<uint8_t> bytes(size ? size : 1);
    if (size) memcpy(bytes.data(), data, size);
    if (!fix_png_crcs(bytes)) return;
    std::unique_ptr<FILE, FileCloser> f(fmemopen(bytes.data(), bytes.size(), "rb"));
    if (!f) return;
    if (!size) (void)getc(f.get());
    const kximg::Format fmt = kximg::sniff_format(f.get());
    auto reader = kximg::open_reader(f.get(), kName, fmt);
    if (!reader) {
        expect_error_reported();
        return;
    }
    const kximg::ImageDesc d = reader->desc();
    if (d.width < 1 || d.height < 1 || d.width > kximg::kMaxSide || d.height > kximg::kMaxSide ||
        (d.channels != 3 && d.channels != 4) || d.maxval < 1 || d.maxval > 65535)
        fail("an opened reader describes an impossible image");
    const uint64_t row = uint64_t(d.width) * uint64_t(d.channels);
    if (row * uint64_t(d.height) > kMaxSamples) return;
    // one spare sample past the row shows a reader writing beyond it
    constexpr uint16_t kGuard = 0xA5C3;
    std::vector<uint16_t> samples(size_t(row) + 1);
    samples[row] = kGuard;
    ERR_clear_reports();
    for (int y = 0; y < d.height; ++y) {
        if (!reader->read_row(samples.data())) {
            expect_error_reported();
            return;
        }
        if (samples[row] != kGuard) fail("a row was written past its end");
        for (size_t i = 0; i < row; ++i)
            if (samples[i] > unsigned(d.maxval)) fail("a sample above maxval was delivered");
    }
    if (reader->read_row(samples.data())) fail("a row past the last was delivered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ERR_set_quiet(1), true);
    (void)quiet;
    ERR_clear_reports();
    const long live = ERR_live_blocks();
    read_all(data, size);
    if (ERR_live_blocks() != live) fail("a host block was not released");
    return 0;
}
