// kximg's format layer: PNG of every colour type and depth written here with
// libpng itself and read back through our reader sample for sample; our PNG
// writer read back with libpng itself; PPM and PAM round trips; a table of
// malformed inputs, each with its catalogued report; rows streamed from a
// pipe one at a time; no allocation per row.
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "img_io.h"
#include "kx_error.h"
#include "kx_test_hooks.h"
#include "matte.h"
#include "messages.h"
#include "png_write.h"
#include "reports.h"
#include "sha256.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace kximg;

// Counts C++ allocations, so that a row loop can be shown to make none.
#if defined(__GNUC__) && !defined(__clang__)
// g++ cannot see that this delete pairs with the new below
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Counts calls of the replaced operator new below. Tests copy it before a row loop and compare it
// after, so the difference matters and not the total; gtest's own allocations outside the loop do
// no harm. It is a plain long, so the counted stretch must stay in one thread.
static long g_new_calls = 0;
void *operator new(size_t n) {
    ++g_new_calls;
    // malloc(0) may give null even when memory is left. Asking for one byte instead keeps null to
    // mean exhaustion, the case that throws.
    if (void *p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    free(p);
}
// The sized form has to be replaced together with the unsized one: the compiler may choose either,
// and the memory came from malloc, so both must end in free.
void operator delete(void *p, size_t) noexcept {
    free(p);
}

namespace {

using kxtest::libpng_write;
using kxtest::PngWriteJob;
using kxtest::read_file;
using kxtest::stored_channels;
using kxtest::write_file;

// A stdio stream of the test's own, closed at the end of its scope; the
// readers and writers under test take the FILE and leave it to the caller.
struct FileCloser {
    // unique_ptr calls its deleter just for a pointer that is not null, so a File whose fopen
    // failed never reaches fclose.
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Gives an empty File when fopen fails; the callers test it before they hand the stream on.
File open_file(const fs::path &path, const char *mode) {
    return File(fopen(path.c_str(), mode));
}

// true when everything written reached the file
bool close_file(File &f) {
    // release() comes first so that the File does not close the stream a second time. fclose
    // writes out what stdio still buffers, so a failed last write shows up in this result. The
    // File must hold a stream.
    return fclose(f.release()) == 0;
}

// Errors reported since the last clear (libpng's warnings before an error are not counted).
int error_count() {
    // Looks at no more than 64 reports, so beyond that the count would be too low. The tests
    // expect 0 or 1, and they clear the reports before each input so that the number belongs to
    // that input alone.
    int n = 0, total = ERR_report_count();
    for (int i = 0; i < total && i < 64; ++i)
        if (ERR_last_report(i)->severity >= KX_ERROR) ++n;
    return n;
}

// Gives -1 when nothing was reported, so a test may compare or print the result without a null
// check of its own.
int last_report() {
    const kx_report *r = ERR_last_report(0);
    return r ? r->number : -1;
}

// Gives each test a clean report list, an allocator hook that is switched off and an empty
// directory of its own. The report list and the hook are global to the process, so without the
// resets one test's errors would be counted in the next.
class ImgIo : public ::testing::Test {
   protected:
    void SetUp() override {
        ERR_set_quiet(1);
        ERR_clear_reports();
        ERR_fail_alloc_after(0);
        // The directory carries the name of the running test, so tests do not meet each other's
        // files. It is removed before it is created because a failed earlier run leaves its files
        // behind.
        dir_ = kxtest::scratch_dir("imgio") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Disarms the failing allocation again, since a test that stopped at an ASSERT may have
        // left it armed.
        ERR_fail_alloc_after(0);
        // After a failure the directory stays, so that the files that caused it can be looked at.
        if (!HasFailure()) fs::remove_all(dir_);
    }
    fs::path dir_;
};

// ---- what our reader delivers from a file

struct Decoded {
    // opened without rows_ok means that the header was accepted and a later row failed; the table
    // of malformed inputs tells the two kinds of failure apart by this.
    bool opened = false;
    bool rows_ok = false;
    // Counted from 0. It stays -1 when no row failed, which includes the case where the reader
    // never opened, so look at opened first.
    int failed_row = -1;
    // Filled in from the reader, so it means nothing unless opened is true.
    ImageDesc desc;
    // Sized for the whole picture before the first row is read. After a failed row the tail is
    // therefore not picture data, though the vector has its full length.
    std::vector<uint16_t> samples;  // every row, as delivered
};

// Every row through read_row, or through read_row8 (bytes) widened for
// comparison.
Decoded decode(const fs::path &path, Format fmt = Format::Unknown, bool bytes = false) {
    Decoded d;
    auto s = open_file(path, "rb");
    if (!s) return d;
    // The stream is declared before the reader and so destroyed after it; the reader does not
    // outlive the FILE it reads from.
    auto r = open_reader(s.get(), path.string(), fmt);
    if (!r) return d;
    d.opened = true;
    d.desc = r->desc();
    const size_t row = size_t(d.desc.width) * size_t(d.desc.channels);
    d.samples.resize(row * size_t(d.desc.height));
    // Stays empty when 16-bit rows are read. The copy at the end of the loop then copies nothing,
    // and the samples that read_row put straight into out are left as they are.
    std::vector<uint8_t> row8(bytes ? row : 0);
    for (int y = 0; y < d.desc.height; ++y) {
        uint16_t *out = d.samples.data() + row * size_t(y);
        // The first row that fails ends the decode, and its number is kept for the tests that
        // compare it with the one in the report.
        if (!(bytes ? r->read_row8(row8.data()) : r->read_row(out))) {
            d.failed_row = y;
            return d;
        }
        std::copy(row8.begin(), row8.end(), out);
    }
    d.rows_ok = true;
    return d;
}

// ---- PNG fixtures written with libpng directly

struct PngCase {
    // Names the case in a failure trace, and in several tests it is also the stem of the file
    // written, so labels in one table must differ.
    const char *label;
    int color;  // PNG_COLOR_TYPE_*
    // Bits of one stored sample; for a palette image these are the bits of the index, not of the
    // colours, which are 8 bits wide.
    int bits;
    // Asks for transparency outside the samples: one transparent colour for grey and RGB, a list
    // of alphas for a palette. Either way the reader must deliver four channels.
    bool trns;
    bool interlace;
    double file_gamma;  // 0: no gAMA
};

// Stored value of channel c at (x, y), within the bit depth; varied enough
// that every bit of every sample is exercised somewhere.
unsigned stored(const PngCase &k, int x, int y, int c) {
    // The maximum has all its bits set (4 bits give 15), so masking with it brings a value into
    // range. Pixel (1, 1), channel 0 at 8 bits is 37 + 101 + 0 + 1 = 139; at 2 bits the same sum
    // masked with 3 gives 3.
    unsigned max = (1u << k.bits) - 1;
    if (k.bits == 16)
        return (unsigned(x) * 3001u + unsigned(y) * 7919u + unsigned(c) * 12345u + unsigned(x * y) * 251u) &
               max;
    return (unsigned(x) * 37u + unsigned(y) * 101u + unsigned(c) * 59u + unsigned(x * y) % 13u) & max;
}

// The casts keep the low byte, so the components wrap for larger indexes: entry 0 is (0, 255, 5),
// and entry 40 is (24, 135, 189), from 280, 135 and 445.
png_color palette_entry(int i) {
    return png_color{png_byte(i * 7), png_byte(255 - i * 3), png_byte(i * 11 + 5)};
}
// Starts at 3 and wraps past 255: index 9 makes 264, stored as 8. Neighbouring entries differ
// clearly, so an alpha taken from the wrong index would be noticed.
png_byte palette_alpha(int i) {
    return png_byte(i * 29 + 3);
}
// One more than half the palette: 3 of 4 entries at 2 bits, 9 of 16 at 4 bits, 129 of 256 at 8.
// The entries after that have no alpha in the file and must come back opaque, so both kinds occur
// in one picture.
int palette_trans_count(int bits) {
    return (1 << bits) / 2 + 1;
}

// What a fixture file must decode to, in the order a reader delivers it: row by row, pixel by
// pixel, the channels side by side.
struct PngFixture {
    int w, h;
    std::vector<uint16_t> expected;  // RGB or RGBA at 8 or 16 bits, as our reader must deliver
    int channels;
};

// One pass over the pixels builds two things from the same stored() values: the packed raster that
// libpng writes, and the RGB or RGBA samples expected back. The expectation is worked out here and
// not with the reader under test, so an error in the reader cannot hide itself.
PngFixture write_png_fixture(const fs::path &path, const PngCase &k, int w = 13, int h = 9) {
    PngFixture fx{w, h, {}, 0};
    const int sc = stored_channels(k.color);
    // Alpha comes either from the colour type itself or from the transparency asked for; in both
    // cases four channels are expected.
    const bool alpha = (k.color & PNG_COLOR_MASK_ALPHA) || k.trns;
    fx.channels = alpha ? 4 : 3;
    // full is the largest delivered value and max the largest stored one. They differ below 8
    // bits, where the reader scales grey up: for 2 bits they are 255 and 3.
    const unsigned full = k.bits == 16 ? 65535 : 255;
    const unsigned max = (1u << k.bits) - 1;
    // the transparent colour of grey and RGB files is that of pixel (1, 1)
    const unsigned key[3] = {stored(k, 1, 1, 0), stored(k, 1, 1, 1), stored(k, 1, 1, 2)};

    // The job holds bare pointers to the vectors and to trans declared below, so these have to
    // stay alive and unmoved until libpng_write has returned.
    PngWriteJob job{path.c_str(),   png_uint_32(w),
                    png_uint_32(h), k.bits,
                    k.color,        k.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                    nullptr,        0,
                    nullptr,        0,
                    nullptr,        k.file_gamma,
                    nullptr};
    std::vector<png_color> pal;
    std::vector<png_byte> pal_alpha;
    png_color_16 trans{};
    if (k.color == PNG_COLOR_TYPE_PALETTE) {
        // Fills the palette to its full size for the depth, so that whatever index stored() makes
        // has an entry. The pointer is taken after the last push_back, since growing the vector
        // could move it.
        for (int i = 0; i < (1 << k.bits); ++i) pal.push_back(palette_entry(i));
        job.palette = pal.data();
        job.palette_size = int(pal.size());
        if (k.trns) {
            for (int i = 0; i < palette_trans_count(k.bits); ++i) pal_alpha.push_back(palette_alpha(i));
            job.trans_alpha = pal_alpha.data();
            job.trans_count = int(pal_alpha.size());
        }
    } else if (k.trns) {
        // Both the grey and the colour fields are filled; which of them counts follows from the
        // colour type. For grey, key[0] is the one that matters.
        trans.gray = png_uint_16(key[0]);
        trans.red = png_uint_16(key[0]);
        trans.green = png_uint_16(key[1]);
        trans.blue = png_uint_16(key[2]);
        job.trans_color = &trans;
    }

    // Rows are rounded up to whole bytes: 13 pixels of 2-bit grey are 26 bits and take (26 + 7) /
    // 8 = 4 bytes.
    const size_t rowbytes = (size_t(w) * size_t(sc) * size_t(k.bits) + 7) / 8;
    // The vector starts out as zeros, and the packing of small samples needs that, because it only
    // ORs bits in.
    std::vector<png_byte> data(rowbytes * static_cast<size_t>(h));
    std::vector<png_bytep> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        png_bytep row = data.data() + rowbytes * size_t(y);
        rows[size_t(y)] = row;
        for (int x = 0; x < w; ++x) {
            unsigned v[4];
            for (int c = 0; c < sc; ++c) {
                v[c] = stored(k, x, y, c);
                size_t i = size_t(x) * size_t(sc) + size_t(c);
                if (k.bits == 16) {
                    // PNG stores 16-bit samples with the high byte first.
                    row[2 * i] = png_byte(v[c] >> 8);
                    row[2 * i + 1] = png_byte(v[c]);
                } else if (k.bits == 8) {
                    row[i] = png_byte(v[c]);
                } else {
                    // Below 8 bits the leftmost sample sits in the highest bits. Sample 5 at 2
                    // bits begins at bit 10: byte 1, shifted left by 8 - 2 - 2 = 4.
                    size_t bit = i * size_t(k.bits);
                    row[bit / 8] = png_byte(row[bit / 8] | v[c] << (8 - k.bits - int(bit % 8)));
                }
            }
            // what the expansion to RGB(A) makes of it
            unsigned out[4];
            if (k.color == PNG_COLOR_TYPE_PALETTE) {
                png_color e = palette_entry(int(v[0]));
                out[0] = e.red, out[1] = e.green, out[2] = e.blue;
                // An index past the last alpha in the file is opaque.
                out[3] = int(v[0]) < palette_trans_count(k.bits) ? palette_alpha(int(v[0])) : 255;
            } else if (sc <= 2) {
                // The division is exact for each depth used. Value 2 at 2 bits becomes 2 * 85 =
                // 170; at 8 and 16 bits the factor is 1.
                unsigned g = v[0] * (full / max);  // 1, 2 and 4 bits scale by 255, 85, 17
                out[0] = out[1] = out[2] = g;
                // The key is compared with the stored value, before scaling, as it is in the file.
                // With two stored channels the second one is the alpha and no key applies.
                out[3] = sc == 2 ? v[1] : (v[0] == key[0] ? 0 : full);
            } else {
                for (int c = 0; c < 3; ++c) out[c] = v[c];
                // A pixel is transparent when its three samples all equal the key. The key was
                // taken from pixel (1, 1), so at least that pixel must come out with alpha 0.
                out[3] = sc == 4 ? v[3] : (v[0] == key[0] && v[1] == key[1] && v[2] == key[2] ? 0 : full);
            }
            // The alpha is worked out in each case but kept just where the fixture has four
            // channels.
            for (int c = 0; c < fx.channels; ++c) fx.expected.push_back(uint16_t(out[c]));
        }
    }
    job.rows = rows.data();
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one. The caller gets the fixture even if the write failed.
    EXPECT_TRUE(libpng_write(job)) << "libpng failed writing " << k.label;
    return fx;
}

// ---- PNG read back with libpng directly (for our writer)

struct PngRead {
    // Set as the very last step, so true means that libpng read the file through to its end.
    bool ok = false;
    png_uint_32 w = 0, h = 0;
    int bits = 0, color = 0;
    bool has_gamma = false;
    double file_gamma = 0;
    std::vector<unsigned> samples;
};

// Asks libpng for no conversions at all, so depth, colour type and samples come back as the writer
// stored them. Using libpng here instead of our reader keeps a fault shared by our reader and
// writer from cancelling out.
PngRead libpng_read(const fs::path &path) {
    PngRead r;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return r;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row;
    // libpng reports an error by jumping back to this point. The read structures and the stream
    // are released here, and the caller sees ok as false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        r.ok = false;
        return r;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    int interlace;
    png_get_IHDR(png, info, &r.w, &r.h, &r.bits, &r.color, &interlace, nullptr, nullptr);
    r.has_gamma = png_get_gAMA(png, info, &r.file_gamma) != 0;
    row.resize(png_get_rowbytes(png, info));
    const size_t n = size_t(r.w) * png_get_channels(png, info);
    for (png_uint_32 y = 0; y < r.h; ++y) {
        png_read_row(png, row.data(), nullptr);
        // Takes one or two bytes a sample and unpacks nothing smaller. That suits the files it is
        // given, which are expected to have 8 or 16 bits.
        for (size_t i = 0; i < n; ++i)
            r.samples.push_back(r.bits == 16 ? unsigned(row[2 * i] << 8 | row[2 * i + 1]) : row[i]);
    }
    // Reads on through the closing chunk, so damage after the last row also counts as a failure.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    r.ok = true;
    return r;
}

// Writes rows through our writer, with write_row or with write_row8 (bytes);
// false when any step fails.
bool write_image(const fs::path &path, Format fmt, const ImageDesc &d, const std::vector<uint16_t> &samples,
                 bool bytes = false) {
    auto s = open_file(path, "wb");
    if (!s) return false;
    // The writer is declared after the stream, so on an early return it goes first, while its FILE
    // is still open.
    auto w = open_writer(s.get(), path.string(), fmt, d);
    if (!w) return false;
    const size_t row = size_t(d.width) * size_t(d.channels);
    std::vector<uint8_t> row8(bytes ? row : 0);
    for (int y = 0; y < d.height; ++y) {
        const uint16_t *in = samples.data() + row * size_t(y);
        // row8 is empty for 16-bit rows and nothing is converted then. For rows of bytes the cast
        // keeps the low 8 bits, so the caller must pass samples of at most 255.
        std::transform(in, in + row8.size(), row8.begin(), [](uint16_t v) { return uint8_t(v); });
        if (!(bytes ? w->write_row8(row8.data()) : w->write_row(in))) return false;
    }
    // finish() has to run before the stream is closed, as it may still have output to write.
    // Closing then flushes it, and a failure of either makes the result false.
    return w->finish() && close_file(s);
}

// A repeatable picture whose samples run from 0 to maxval inclusive, thanks to the modulus maxval
// + 1. For x 0, y 1, channel 0 the sum is 40503, shifted right by 7 it is 316, and at maxval 255
// the sample is 316 % 256 = 60.
std::vector<uint16_t> pattern(const ImageDesc &d) {
    std::vector<uint16_t> v;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            for (int c = 0; c < d.channels; ++c)
                v.push_back(
                    uint16_t(((unsigned(x) * 2654435761u + unsigned(y) * 40503u + unsigned(c) * 977u) >> 7) %
                             (unsigned(d.maxval) + 1)));
    return v;
}

// ---- PNG reading

TEST_F(ImgIo, PngOfEveryColourTypeAndDepthReadsBackExactly) {
    // Grey comes at 1 to 16 bits, a palette at 1 to 8, the rest at 8 and 16. The flags decide and
    // not the label: palette2_interlaced, for one, also carries transparency.
    const PngCase cases[] = {
        {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false, 0},
        {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false, 0},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false, 0},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false, 0},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false, 0},
        {"grey2_trns", PNG_COLOR_TYPE_GRAY, 2, true, false, 0},
        {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, true, false, 0},
        {"grey16_trns", PNG_COLOR_TYPE_GRAY, 16, true, false, 0},
        {"greyalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, 0},
        {"greyalpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false, 0},
        {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false, 0},
        {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false, 0},
        {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, false, 0},
        {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, false, 0},
        {"palette4_trns", PNG_COLOR_TYPE_PALETTE, 4, true, false, 0},
        {"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, true, false, 0},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, 0.45455},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false, 0},
        {"rgb8_trns", PNG_COLOR_TYPE_RGB, 8, true, false, 0},
        {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, true, false, 0},
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, 1.0},
        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, 0},
        {"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, false, true, 0},
        {"rgba16_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true, 0.5},
        {"palette2_interlaced", PNG_COLOR_TYPE_PALETTE, 2, true, true, 0},
        {"grey4_interlaced", PNG_COLOR_TYPE_GRAY, 4, false, true, 0},
    };
    for (const PngCase &k : cases) {
        SCOPED_TRACE(k.label);
        fs::path p = dir_ / (std::string(k.label) + ".png");
        PngFixture fx = write_png_fixture(p, k);
        Decoded d = decode(p);
        ASSERT_TRUE(d.rows_ok) << "report " << last_report() << " at row " << d.failed_row;
        EXPECT_EQ(d.desc.width, fx.w);
        EXPECT_EQ(d.desc.height, fx.h);
        EXPECT_EQ(d.desc.channels, fx.channels);
        // Depths below 8 are delivered scaled to 255; the depth in the file is reported apart from
        // that, in file_bits.
        EXPECT_EQ(d.desc.maxval, k.bits == 16 ? 65535 : 255);
        EXPECT_EQ(d.desc.file_bits, k.bits);
        // file_channels counts what the file expresses, not what is delivered. A palette counts as
        // its three colours, and transparency adds one: grey with a transparent colour gives 2,
        // although the reader delivers 4 channels.
        int fc = k.color == PNG_COLOR_TYPE_PALETTE ? 3 : stored_channels(k.color);
        EXPECT_EQ(d.desc.file_channels, fc + (k.trns ? 1 : 0));
        EXPECT_EQ(d.desc.interlaced, k.interlace);
        EXPECT_EQ(d.desc.has_gamma, k.file_gamma > 0);
        // The file holds the encoding exponent and the description its reciprocal: 0.45455 has to
        // come back as about 2.2, and 0.5 as 2. The tolerance covers the limited digits of the
        // stored value.
        if (k.file_gamma > 0) {
            EXPECT_NEAR(d.desc.gamma, 1.0 / k.file_gamma, 1e-4);
        }
        // The vectors are compared inside EXPECT_TRUE, so a mismatch prints one line and not two
        // long lists of samples.
        EXPECT_TRUE(d.samples == fx.expected) << "samples differ";
        // a fixture of one repeated value would prove nothing
        EXPECT_GT(std::set<uint16_t>(fx.expected.begin(), fx.expected.end()).size(), 1u);
    }
    // Reading good files must not leave even a warning behind. The streamed text is evaluated just
    // when the check fails, so the pointer is not followed when there are no reports.
    EXPECT_EQ(ERR_report_count(), 0) << ERR_last_report(0)->text;
}

// ---- PNG writing, checked with libpng itself

TEST_F(ImgIo, PngWriterOutputReadsBackWithLibpng) {
    struct Case {
        // The first fields describe what goes into the writer, bits and color what the file must
        // then hold. A maxval that PNG has no depth for moves up to the next one: 100 is stored at
        // 8 bits and 4095 at 16.
        const char *label;
        int channels, maxval;
        bool has_gamma;
        double gamma;
        int bits, color;
    } cases[] = {
        {"rgb8", 3, 255, false, 1.0, 8, PNG_COLOR_TYPE_RGB},
        {"rgba8_gamma", 4, 255, true, 2.2, 8, PNG_COLOR_TYPE_RGB_ALPHA},
        {"rgb16_gamma1", 3, 65535, true, 1.0, 16, PNG_COLOR_TYPE_RGB},
        {"rgba_maxval4095", 4, 4095, false, 1.0, 16, PNG_COLOR_TYPE_RGB_ALPHA},
        {"rgb_maxval100", 3, 100, false, 1.0, 8, PNG_COLOR_TYPE_RGB},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        ImageDesc d;
        d.width = 31, d.height = 5, d.channels = k.channels, d.maxval = k.maxval;
        d.has_gamma = k.has_gamma, d.gamma = k.gamma;
        std::vector<uint16_t> px = pattern(d);
        px[0] = uint16_t(k.maxval);  // the largest value must map to the largest PNG value
        px[1] = 0;
        fs::path p = dir_ / (std::string(k.label) + ".png");
        ASSERT_TRUE(write_image(p, Format::Png, d, px)) << last_report();
        PngRead r = libpng_read(p);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.w, 31u);
        EXPECT_EQ(r.h, 5u);
        EXPECT_EQ(r.bits, k.bits);
        EXPECT_EQ(r.color, k.color);
        EXPECT_EQ(r.has_gamma, k.has_gamma);
        if (k.has_gamma) {
            EXPECT_NEAR(r.file_gamma, 1.0 / k.gamma, 1e-5);
        }
        const unsigned full = k.bits == 16 ? 65535 : 255;
        ASSERT_EQ(r.samples.size(), px.size());
        // Differences are counted and checked once after the loop, so that a broken writer gives
        // one failure and not hundreds.
        size_t wrong = 0;
        for (size_t i = 0; i < px.size(); ++i) {
            // Scaling rounds to nearest by adding half the divisor: 50 of 100 becomes (50 * 255 +
            // 50) / 100 = 128. The largest case, 65535 * 65535 + 32767, still fits in 32 unsigned
            // bits.
            unsigned want = (unsigned(px[i]) * full + unsigned(k.maxval) / 2) / unsigned(k.maxval);
            wrong += r.samples[i] != want;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(r.samples[0], full);
        // and our reader agrees with libpng on our own file
        Decoded back = decode(p);
        ASSERT_TRUE(back.rows_ok);
        EXPECT_EQ(back.desc.has_gamma, k.has_gamma);
        if (k.has_gamma) {
            EXPECT_NEAR(back.desc.gamma, k.gamma, 1e-4);
        }
        // Scaled samples come back at the PNG's own range and not at the original maxval, so they
        // can be compared directly just where no scaling took place.
        if (unsigned(k.maxval) == full) {
            EXPECT_TRUE(back.samples == px);
        }
    }
}

// ---- PPM and PAM

TEST_F(ImgIo, PnmRoundTripsAndExactHeaders) {
    struct Case {
        // The label is the file name here. The reader is still asked to find the format from the
        // bytes, because decode() passes Format::Unknown.
        const char *label;
        Format fmt;
        int channels, maxval;
        const char *header;  // the exact header written
        int read_channels;   // what reads back
    } cases[] = {
        {"rgb8.ppm", Format::Ppm, 3, 255, "P6\n7 3\n255\n", 3},
        {"rgb16.ppm", Format::Ppm, 3, 65535, "P6\n7 3\n65535\n", 3},
        {"rgb12.ppm", Format::Ppm, 3, 4095, "P6\n7 3\n4095\n", 3},
        {"rgba8.ppm", Format::Ppm, 4, 255, "P6\n7 3\n255\n", 3},  // alpha dropped
        {"rgb8.pam", Format::Pam, 3, 255,
         "P7\nWIDTH 7\nHEIGHT 3\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 3},
        {"rgba16.pam", Format::Pam, 4, 65535,
         "P7\nWIDTH 7\nHEIGHT 3\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 4},
        {"rgba12.pam", Format::Pam, 4, 4095,
         "P7\nWIDTH 7\nHEIGHT 3\nDEPTH 4\nMAXVAL 4095\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        ImageDesc d;
        d.width = 7, d.height = 3, d.channels = k.channels, d.maxval = k.maxval;
        std::vector<uint16_t> px = pattern(d);
        // Puts the largest allowed sample in the first pixel's blue, a channel that is kept even
        // where the PPM writer drops the alpha.
        px[2] = uint16_t(k.maxval);
        fs::path p = dir_ / k.label;
        ASSERT_TRUE(write_image(p, k.fmt, d, px)) << last_report();
        std::string bytes = read_file(p);
        // Samples take two bytes as soon as maxval passes 255, so 4095 is stored as 16 bits.
        const size_t bps = k.maxval > 255 ? 2 : 1;
        EXPECT_EQ(bytes.substr(0, strlen(k.header)), k.header);
        // The exact size shows that nothing follows the raster. For rgba16.pam the raster is 7 * 3
        // * 4 * 2 = 168 bytes.
        EXPECT_EQ(bytes.size(), strlen(k.header) + 7 * 3 * size_t(k.read_channels) * bps);
        Decoded back = decode(p);
        ASSERT_TRUE(back.rows_ok) << last_report();
        EXPECT_EQ(back.desc.channels, k.read_channels);
        EXPECT_EQ(back.desc.maxval, k.maxval);
        EXPECT_EQ(back.desc.file_bits, int(8 * bps));
        std::vector<uint16_t> want;
        // Leaves out the channels that the format cannot hold. For rgba8.ppm, i % 4 is 3 for the
        // alpha, which is not below 3, so samples 3, 7, 11 and so on are skipped.
        for (size_t i = 0; i < px.size(); ++i)
            if (int(i % size_t(k.channels)) < k.read_channels) want.push_back(px[i]);
        EXPECT_TRUE(back.samples == want);
    }
}

// Headers that our own writer would not produce, but which must be read. Grey is repeated into
// three channels and grey with alpha becomes RGBA, while maxval stays as the header gives it (15
// is not stretched to 255). In the 16-bit case the bytes 03 e8 are 1000, high byte first.
TEST_F(ImgIo, PnmHeadersOfOtherWritersAndGreyExpansion) {
    struct Case {
        const char *label;
        std::string bytes;
        int width, channels, maxval;
        std::vector<uint16_t> samples;
    } cases[] = {
        {"comments and odd blanks",
         "P6 # made elsewhere\n 2\t# width\n1\r\n# maxval next\n255\n\x01\x02\x03\x04\x05\x06",
         2,
         3,
         255,
         {1, 2, 3, 4, 5, 6}},
        {"16-bit big-endian",
         std::string("P6\n1 1\n1000\n\x03\xe8\x00\x01\x01\x00", 19),
         1,
         3,
         1000,
         {1000, 1, 256}},
        {"PAM grey",
         "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x10\x20",
         2,
         3,
         255,
         {16, 16, 16, 32, 32, 32}},
        {"PAM grey+alpha, header comments, no TUPLTYPE",
         "P7\n# comment\nWIDTH 1\n  HEIGHT 1  \nDEPTH 2\nMAXVAL 15\nENDHDR\n\x07\x0f",
         1,
         4,
         15,
         {7, 7, 7, 15}},
        {"PAM RGB_ALPHA",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x01\x02\x03\x04",
         1,
         4,
         255,
         {1, 2, 3, 4}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        fs::path p = dir_ / "in.pnm";
        write_file(p, k.bytes);
        Decoded d = decode(p);
        ASSERT_TRUE(d.rows_ok) << last_report();
        EXPECT_EQ(d.desc.width, k.width);
        EXPECT_EQ(d.desc.channels, k.channels);
        EXPECT_EQ(d.desc.maxval, k.maxval);
        EXPECT_EQ(d.samples, k.samples);
    }
}

TEST_F(ImgIo, NetpbmFamilyReadsAsNetpbmDoes) {
    // grey: one sample a pixel, expanded to RGB; PBM: 1 is black, delivered
    // as 0 and 255, with the bits past the width padding
    struct Case {
        const char *label;
        // Literals with a zero byte inside need the explicit length, or the string would end
        // there. In the P4 case ten pixels take two bytes: a0 gives 0 255 0 and then five times
        // 255, and the top two bits of 7f give 255 0. Its other six bits are ones but only
        // padding, and must not show up as pixels.
        std::string bytes;
        // file_bits is 1 for a bitmap although it is delivered with maxval 255, and 8 or 16 for
        // the others, depending on maxval. A maxval of 9 still counts as 8 bits.
        int width, height, maxval, file_channels, file_bits;
        std::vector<uint16_t> grey_or_rgb;  // grey per pixel when file_channels is 1
    } cases[] = {
        {"P5 raw grey, data after the raster left alone",
         std::string("P5\n3 1\n255\n\x00\x80\xffP5 more", 21),
         3,
         1,
         255,
         1,
         8,
         {0, 128, 255}},
        {"P5 16-bit", std::string("P5\n2 1\n1000\n\x03\xe8\x00\x07", 16), 2, 1, 1000, 1, 16, {1000, 7}},
        {"P4 bits with padding",
         std::string("P4\n# 10 wide\n10 2\n\xa0\x7f\xff\xc0", 22),
         10,
         2,
         255,
         1,
         1,
         {0, 255, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"P1 digits glued, comments", "P1\n# c\n3 2\n1 0#x\n1\n011", 3, 2, 255, 1, 1, {0, 255, 0, 255, 0, 0}},
        {"P2 on one line, comment, tab", "P2 3 1 15 0 # c\n7\t15\n", 3, 1, 15, 1, 8, {0, 7, 15}},
        {"P2 comment right after maxval", "P2\n1 1\n9#x\n4\n", 1, 1, 9, 1, 8, {4}},
        {"P3 16-bit, no blank at the end",
         "P3\n2 1\n65535\n65535 0 1\n256 4095 9",
         2,
         1,
         65535,
         3,
         16,
         {65535, 0, 1, 256, 4095, 9}},
        {"P3 8-bit over two lines", "P3\n1 2\n255\n1 2 3\n4 5 6\n", 1, 2, 255, 3, 8, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        fs::path p = dir_ / "in.pnm";
        write_file(p, k.bytes);
        std::vector<uint16_t> want;
        // Turns one grey value per pixel into the three equal channels that are delivered; RGB
        // values are taken over one for one.
        for (uint16_t v : k.grey_or_rgb) want.insert(want.end(), k.file_channels == 1 ? 3 : 1, v);
        // Reads each file twice, as 16-bit rows and as rows of bytes. Files with a maxval above
        // 255 are left out of the second pass, as their samples do not fit in a byte.
        for (bool bytes : {false, true}) {
            if (bytes && k.maxval > 255) continue;
            Decoded d = decode(p, Format::Unknown, bytes);
            ASSERT_TRUE(d.rows_ok) << last_report() << (bytes ? " (bytes)" : "");
            EXPECT_EQ(d.desc.width, k.width);
            EXPECT_EQ(d.desc.height, k.height);
            EXPECT_EQ(d.desc.channels, 3);
            EXPECT_EQ(d.desc.maxval, k.maxval);
            EXPECT_EQ(d.desc.file_channels, k.file_channels);
            EXPECT_EQ(d.desc.file_bits, k.file_bits);
            EXPECT_EQ(d.samples, want) << (bytes ? " (bytes)" : "");
        }
    }
}

// ---- malformed input

std::string be32(uint32_t v) {
    // PNG integers have the high byte first; each cast keeps the low 8 bits of the shifted value.
    // 13 becomes 0 0 0 13.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the data alone, while the CRC covers the type and the data but not the length.
// Building the body first lets the same bytes go to crc32 and into the chunk.
std::string png_chunk(const char *type, const std::string &data) {
    std::string body = std::string(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

const std::string kPngSig("\x89PNG\r\n\x1a\n", 8);

// The 13 data bytes of the header: two sizes, then depth, colour type, compression, filter and
// interlace. Nothing is checked, so tests can make headers with a correct CRC and a forbidden
// value, and the refusal must then come from the value.
std::string ihdr(uint32_t w, uint32_t h, int bits, int color, int interlace) {
    return png_chunk("IHDR", be32(w) + be32(h) + char(bits) + char(color) + '\0' + '\0' + char(interlace));
}

// Each input breaks one thing and must lead to exactly one error, with the expected catalogue
// number and the path of the file in its text. Most PNG cases are cut or patched from one good
// file, so what is left around the fault is still valid.
TEST_F(ImgIo, MalformedInputsGiveOneCataloguedReport) {
    // a valid 13 x 9 RGB PNG from libpng, cut and spoiled below
    fs::path good = dir_ / "good.png";
    write_png_fixture(good, {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, 0});
    const std::string png = read_file(good);
    // The closing chunk is 12 bytes: a zero length, the type and a CRC. The offsets below count
    // back from the end on that basis, so it is checked first.
    ASSERT_EQ(png.substr(png.size() - 12, 8), std::string("\0\0\0\0IEND", 8));
    const size_t idat = png.find("IDAT") - 4;  // start of the IDAT chunk
    // What is left after taking off the closing chunk (12), the part before IDAT, and IDAT's own
    // length, type and CRC (another 12). This holds because the small file has a single IDAT
    // chunk.
    const uint32_t idat_len = uint32_t(png.size() - 12 - idat - 12);
    std::string bad_crc = png;
    // 8 bytes of signature, 8 of length and type, then the third byte of the width. Width 13 turns
    // into 16397, still within the limit, so the checksum is what must be found wrong.
    bad_crc[8 + 8 + 2] ^= 0x40;  // a byte of the width inside IHDR; its CRC no longer matches
    std::string junk_zlib =
        png.substr(0, idat) + png_chunk("IDAT", std::string(idat_len, '\xff')) + png.substr(png.size() - 12);

    // The outcomes depend on the format as well as on the fault: a comment glued to maxval is
    // refused for raw P6, though the plain P2 in the test before accepts it, since a raw raster
    // begins after a single blank.
    struct Case {
        const char *label;
        std::string bytes;
        bool opens;  // the failure comes from a row, not from the open
        // Limits are met from just outside: a width of 1000001 and a maxval of 65536 are refused.
        // In the case cut in row 1, a row needs 9 bytes and 10 are given, so row 0 is complete.
        // The large interlaced PNG would need 1000000 * 1000000 * 8 bytes to hold.
        int report;
    } cases[] = {
        {"empty file", "", false, TAV_MSG_img_unknown_format},
        {"neither PNM nor PNG", "GIF89a", false, TAV_MSG_img_unknown_format},
        {"P8", "P8\n1 1\n255\n0 0 0\n", false, TAV_MSG_img_pnm_variant},
        {"P5 raster cut", "P5\n2 2\n255\n\1\2\3", true, TAV_MSG_img_truncated},
        {"P4 raster cut", "P4\n9 2\n\xff\x80\xff", true, TAV_MSG_img_truncated},
        {"P4 comment right after height", "P4\n1 1#x\n\x80", false, TAV_MSG_img_bad_ppm_header},
        {"P4 zero height", "P4\n1 0\n", false, TAV_MSG_img_bad_size},
        {"P1 digit other than 0 and 1", "P1\n2 1\n0 2", true, TAV_MSG_img_plain_sample},
        {"P1 short", "P1\n2 2\n0 1 1", true, TAV_MSG_img_truncated},
        {"P2 letter in the data", "P2\n2 1\n9\n3 x", true, TAV_MSG_img_plain_sample},
        {"P2 number glued to a letter", "P2\n2 1\n9\n3 4x", true, TAV_MSG_img_plain_sample},
        {"P2 sample above maxval", "P2\n1 1\n9\n10\n", true, TAV_MSG_img_sample_range},
        {"P2 maxval 0", "P2\n1 1\n0\n0", false, TAV_MSG_img_bad_maxval},
        {"P2 header cut", "P2\n1 1", false, TAV_MSG_img_header_eof},
        {"P3 short", "P3\n1 1\n255\n1 2", true, TAV_MSG_img_truncated},
        {"P3 sample past 64 bits", "P3\n1 1\n255\n99999999999999999999999 0 0", true,
         TAV_MSG_img_sample_range},
        {"P and nothing", "Px", false, TAV_MSG_img_not_pnm},
        {"P6 then end", "P6", false, TAV_MSG_img_header_eof},
        {"P6 without maxval", "P6\n3 2\n", false, TAV_MSG_img_header_eof},
        {"letter in a number", "P6\n3 x 2\n255\n", false, TAV_MSG_img_bad_ppm_header},
        {"P6 glued to width", "P63 2\n255\n", false, TAV_MSG_img_bad_ppm_header},
        {"comment right after maxval", "P6\n1 1\n255#x\n\0\0\0", false, TAV_MSG_img_bad_ppm_header},
        {"zero width", "P6\n0 2\n255\n", false, TAV_MSG_img_bad_size},
        {"too wide", "P6\n1000001 1\n255\n", false, TAV_MSG_img_bad_size},
        {"width past 64 bits", "P6\n123456789012345678901234567890 1\n255\n", false, TAV_MSG_img_bad_size},
        {"maxval 0", "P6\n1 1\n0\n", false, TAV_MSG_img_bad_maxval},
        {"maxval 65536", "P6\n1 1\n65536\n", false, TAV_MSG_img_bad_maxval},
        {"raster cut in row 1", "P6\n3 2\n255\n" + std::string(10, 'a'), true, TAV_MSG_img_truncated},
        {"sample above maxval", "P6\n1 1\n100\n\x10\x65\x10", true, TAV_MSG_img_sample_range},
        {"16-bit sample above maxval", std::string("P6\n1 1\n4095\n\x0f\xff\x10\x00\x00\x00", 18), true,
         TAV_MSG_img_sample_range},
        {"PAM without HEIGHT", "P7\nWIDTH 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n", false, TAV_MSG_img_pam_missing},
        {"PAM unknown key", "P7\nWIDTH 1\nFOO 3\n", false, TAV_MSG_img_bad_pam_header},
        {"PAM number with junk", "P7\nWIDTH 1x\n", false, TAV_MSG_img_bad_pam_header},
        {"PAM line too long", "P7\nTUPLTYPE " + std::string(300, 'A') + "\n", false,
         TAV_MSG_img_bad_pam_header},
        {"PAM CMYK", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", false,
         TAV_MSG_img_pam_tupltype},
        {"PAM depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n", false,
         TAV_MSG_img_pam_tupltype},
        {"PAM depth 3 called grey",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", false,
         TAV_MSG_img_pam_tupltype},
        {"PAM header cut", "P7\nWIDTH 1\nHEIGHT 1\nDEP", false, TAV_MSG_img_header_eof},
        {"PAM raster cut", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\1\2\3\4", true,
         TAV_MSG_img_truncated},
        {"PNG signature spoiled", "\x89PNX\r\n\x1a\n" + png.substr(8), false, TAV_MSG_img_not_png},
        {"PNG signature only", kPngSig, false, TAV_MSG_img_header_eof},
        {"PNG cut inside IHDR", png.substr(0, 20), false, TAV_MSG_img_header_eof},
        {"PNG IHDR CRC wrong", bad_crc, false, TAV_MSG_img_png_error},
        {"PNG zero width", kPngSig + ihdr(0, 1, 8, 2, 0) + png.substr(idat), false, TAV_MSG_img_png_error},
        {"PNG bad bit depth", kPngSig + ihdr(1, 1, 7, 2, 0) + png.substr(idat), false, TAV_MSG_img_png_error},
        {"PNG wider than the limit", kPngSig + ihdr(1000001, 1, 8, 2, 0) + png.substr(idat), false,
         TAV_MSG_img_png_error},
        {"PNG interlaced too large to hold", kPngSig + ihdr(1000000, 1000000, 16, 6, 1) + png.substr(idat),
         false, TAV_MSG_img_interlace_size},
        {"PNG cut inside IDAT", png.substr(0, idat + 8 + idat_len / 2), true, TAV_MSG_img_truncated},
        {"PNG cut before IEND", png.substr(0, png.size() - 12), true, TAV_MSG_img_png_no_end},
        {"PNG image data not zlib", junk_zlib, true, TAV_MSG_img_png_error},
        {"PNG without image data", png.substr(0, idat) + png.substr(png.size() - 12), false,
         TAV_MSG_img_png_error},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // Cleared for each input, so that the error count below belongs to this one.
        ERR_clear_reports();
        // The name has no extension, and the format has to be found from the contents.
        fs::path p = dir_ / "bad";
        write_file(p, k.bytes);
        Decoded d = decode(p);
        EXPECT_FALSE(d.rows_ok);
        EXPECT_EQ(d.opened, k.opens);
        // One fault gives one error: a caller that fails because something below it failed must
        // not add a report of its own.
        EXPECT_EQ(error_count(), 1);
        EXPECT_EQ(last_report(), k.report) << (ERR_last_report(0) ? ERR_last_report(0)->text : "");
        if (ERR_last_report(0)) {
            EXPECT_NE(strstr(ERR_last_report(0)->text, p.c_str()), nullptr);
        }
    }
}

// A PNG cut anywhere in its image data names the row that could not be
// read, counted from 0 like the rows delivered before it: a cut after the
// last row's pixels (in the end of the compressed stream or the chunk's CRC)
// is the last row's, not one past the picture.
TEST_F(ImgIo, PngCutInItsImageDataNamesTheRowThatFailed) {
    // Tall enough that cuts at different places of the image data fall in different rows.
    const int height = 48;
    fs::path good = dir_ / "tall.png";
    write_png_fixture(good, {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, 0}, 13, height);
    const std::string png = read_file(good);
    const size_t idat = png.find("IDAT") - 4;
    const size_t idat_end = png.size() - 12;  // IEND follows the one IDAT chunk
    // Makes sure that the chunk is longer than its own length, type and CRC, so the loop below has
    // image data to cut.
    ASSERT_LT(idat + 12, idat_end);
    int last_rows = 0;
    // The first cut keeps the chunk's length and type but none of its data; the last one lacks a
    // single byte of the CRC. No cut therefore leaves a whole chunk, and each file must open and
    // then fail.
    for (size_t cut = idat + 8; cut < idat_end; ++cut) {
        SCOPED_TRACE(cut - idat);
        ERR_clear_reports();
        fs::path p = dir_ / "cut.png";
        write_file(p, png.substr(0, cut));
        Decoded d = decode(p);
        ASSERT_TRUE(d.opened);
        EXPECT_FALSE(d.rows_ok);
        // Checked with ASSERT because the expected message below is built from this number.
        ASSERT_GE(d.failed_row, 0);
        EXPECT_EQ(error_count(), 1);
        // Compares the complete report, so the row in the text has to be the one at which read_row
        // failed.
        EXPECT_TRUE(kxtest::last_report_is(KX_MESSAGE(img_truncated, p.c_str(), d.failed_row)));
        if (d.failed_row == height - 1) ++last_rows;
    }
    // the cuts that lose only the end of the chunk (its CRC) are among them
    EXPECT_GE(last_rows, 4);
}

// The key in the header contains an escape sequence for a terminal. The report may name the bad
// key, but printing it must not send the escape byte to whoever reads the log.
TEST_F(ImgIo, ControlBytesOfAHeaderStayOutOfTheReport) {
    fs::path p = dir_ / "ctl.pam";
    write_file(p, "P7\nWIDTH 1\nHE\x1b[2JIGHT 1\n");
    EXPECT_FALSE(decode(p).opened);
    ASSERT_EQ(last_report(), TAV_MSG_img_bad_pam_header);
    EXPECT_EQ(strchr(ERR_last_report(0)->text, '\x1b'), nullptr) << ERR_last_report(0)->text;
}

// Two kinds of refusal: descriptions that a writer must turn down when opened, and misuse of the
// rows once it is open. The writers here share one stream, so the file never becomes a proper
// picture; just results and reports are checked.
TEST_F(ImgIo, WritersRefuseWhatTheyCannotWrite) {
    fs::path p = dir_ / "out";
    auto s = open_file(p, "wb");
    ASSERT_TRUE(s);
    ImageDesc d;
    // Only the size is set and the rest stays at its defaults. The rows of six samples used below
    // are two pixels of three channels.
    d.width = 2, d.height = 2;
    EXPECT_FALSE(open_writer(s.get(), "out", Format::Pic, d));
    EXPECT_EQ(last_report(), TAV_MSG_img_no_format);
    for (Format f : {Format::Ppm, Format::Pam, Format::Png}) {
        SCOPED_TRACE(format_name(f));
        // Starts again from the good description for each fault, so that one field at a time is
        // wrong.
        ImageDesc bad = d;
        bad.channels = 2;
        EXPECT_FALSE(open_writer(s.get(), "out", f, bad));
        EXPECT_EQ(last_report(), TAV_MSG_img_bad_desc);
        bad = d;
        bad.maxval = 65536;
        EXPECT_FALSE(open_writer(s.get(), "out", f, bad));
        EXPECT_EQ(last_report(), TAV_MSG_img_bad_desc);
        bad = d;
        bad.width = 0;
        EXPECT_FALSE(open_writer(s.get(), "out", f, bad));
        EXPECT_EQ(last_report(), TAV_MSG_img_bad_desc);

        // each writer checks samples, the row count at the end, and rows past the last
        d.maxval = 100;
        // 100 is the maxval itself and must be accepted, while 101 in the other row is the first
        // value that must not be.
        const uint16_t ok_row[6] = {1, 2, 3, 4, 5, 100};
        const uint16_t bad_row[6] = {1, 2, 3, 4, 101, 6};
        auto w = open_writer(s.get(), "out", f, d);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->write_row(ok_row));
        EXPECT_FALSE(w->write_row(bad_row));
        EXPECT_EQ(last_report(), TAV_MSG_img_sample_range);
        EXPECT_FALSE(w->finish());  // a failed writer stays failed
        // A fresh writer for each misuse, because one that has failed refuses everything after it.
        // This one gets one row of two, the next one gets three.
        w = open_writer(s.get(), "out", f, d);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->write_row(ok_row));
        EXPECT_FALSE(w->finish());
        EXPECT_EQ(last_report(), TAV_MSG_img_rows_missing);
        w = open_writer(s.get(), "out", f, d);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->write_row(ok_row));
        EXPECT_TRUE(w->write_row(ok_row));
        EXPECT_FALSE(w->write_row(ok_row));
        EXPECT_EQ(last_report(), TAV_MSG_img_row_overrun);
    }
}

// Makes a chosen allocation fail while a reader or writer is being opened. The open must give
// nothing back, report the lack of memory, and leave as many live blocks as before, which shows
// that whatever was already allocated has been released.
TEST_F(ImgIo, ExhaustedMemoryFailsTheOpenCleanly) {
    fs::path ppm = dir_ / "a.ppm", png = dir_ / "a.png";
    write_file(ppm, "P6\n1 1\n255\nabc");
    write_png_fixture(png, {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, 0});
    for (const fs::path &p : {ppm, png}) {
        SCOPED_TRACE(p.filename().string());
        long live = ERR_live_blocks();
        auto s = open_file(p, "rb");
        ASSERT_TRUE(s);
        // Armed after the stream is open, so that the failure falls on the reader's first
        // allocation.
        ERR_fail_alloc_after(1);
        EXPECT_FALSE(open_reader(s.get(), p.string(), Format::Unknown));
        EXPECT_EQ(last_report(), TAV_MSG_img_no_memory);
        EXPECT_EQ(ERR_live_blocks(), live);
    }
    ImageDesc d;
    d.width = 3, d.height = 3, d.maxval = 1000;  // the PNG writer needs a staging row and a table
    // PNG takes two rounds, so that the second allocation fails while the first one is already
    // held and has to be given back. The other two writers are tried with the first allocation
    // alone.
    for (Format f : {Format::Ppm, Format::Pam, Format::Png})
        for (int n = 1; n <= (f == Format::Png ? 2 : 1); ++n) {
            SCOPED_TRACE(std::string(format_name(f)) + " allocation " + std::to_string(n));
            long live = ERR_live_blocks();
            auto s = open_file(dir_ / "out", "wb");
            ASSERT_TRUE(s);
            ERR_fail_alloc_after(n);
            EXPECT_FALSE(open_writer(s.get(), "out", f, d));
            EXPECT_EQ(last_report(), TAV_MSG_img_no_memory);
            EXPECT_EQ(ERR_live_blocks(), live);
        }
}

TEST_F(ImgIo, OutputThatCannotReachItsReaderFailsAtTheFinish) {
    // Without this the first write to a pipe that has no reader would end the whole test process.
    // With the signal ignored the write fails instead, and the error comes back through stdio.
    signal(SIGPIPE, SIG_IGN);
    for (Format f : {Format::Ppm, Format::Png}) {
        SCOPED_TRACE(format_name(f));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Closing the reading end before anything is written makes each write to the pipe fail.
        close(fds[0]);
        auto s = File(fdopen(fds[1], "wb"));
        ASSERT_TRUE(s);
        ImageDesc d;
        d.width = 4, d.height = 4;
        auto w = open_writer(s.get(), "pipe", f, d);
        // stdio may hold small output back until it is flushed, so the failure can appear at the
        // open, at a row or at the finish. The flag carries it along, and the test asks just that
        // it was seen by the end.
        bool ok = bool(w);
        std::vector<uint16_t> px = pattern(d);
        // Four pixels of three channels make 12 samples a row.
        for (int y = 0; ok && y < d.height; ++y) ok = w->write_row(px.data() + 12 * y);
        ok = ok && w->finish();
        EXPECT_FALSE(ok);
        EXPECT_EQ(last_report(), TAV_MSG_img_write_error);
        EXPECT_NE(strstr(ERR_last_report(0)->text, "Broken pipe"), nullptr) << ERR_last_report(0)->text;
    }
    signal(SIGPIPE, SIG_DFL);
}

// ---- streaming

// A child writes the header and row 0, then waits (at most 10 s) for the
// parent to say it has row 0 before it writes the rest. A reader that wanted
// more than the rows it returns would find the pipe closed and fail.
void feed_in_two_steps(int out_fd, int ack_fd, const std::string &head, const std::string &rest) {
    auto put = [&](const std::string &b) {
        // write() may take a part of the data, so the loop goes on from where it stopped until
        // everything is sent.
        for (size_t off = 0; off < b.size();) {
            ssize_t n = write(out_fd, b.data() + off, b.size() - off);
            if (n <= 0) _exit(3);
            off += size_t(n);
        }
    };
    put(head);
    pollfd p{ack_fd, POLLIN, 0};
    char c;
    // poll() also returns 1 when the parent has closed its end; read() then gives 0 and the child
    // leaves with 4. Exit code 3 stands for a failed write, so the parent's message tells the two
    // apart.
    if (poll(&p, 1, 10000) != 1 || read(ack_fd, &c, 1) != 1) _exit(4);
    put(rest);
    // The child always leaves through _exit: it shares gtest's state and stdio buffers with the
    // parent, and a normal exit would run the parent's cleanup and could print its output twice.
    _exit(0);
}

// Deflates in into out; flush as for deflate().
void deflate_into(z_stream &z, const std::string &in, int flush, std::string &out) {
    // The cast is needed because next_in is not declared const in zlib by default; deflate does
    // not write to its input.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    char buf[4096];
    // A full output buffer means that deflate may have more to give, so it is called again. The
    // loop ends when the input is used up and the buffer was not filled, and that is also how a
    // flush is carried through to its end.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
}

// A W x H RGB PNG whose first IDAT chunk holds exactly row 0 (a sync flush
// ends it), built by hand; split is where the chunks for rows 1.. begin.
std::string png_row0_first(int w, int h, size_t *split, std::vector<uint16_t> *expect) {
    std::string out = kPngSig + ihdr(uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGB, 0);
    z_stream z{};
    deflateInit(&z, 6);
    std::string first, rest;
    for (int y = 0; y < h; ++y) {
        // Each PNG row begins with a byte that names its filter; zero leaves the samples as they
        // are.
        std::string row(1, '\0');  // filter: none
        for (int i = 0; i < w * 3; ++i) {
            // The byte keeps the low 8 bits, and the expected value is masked the same way: for i
            // 40 and row 0, 280 becomes 24.
            row += char(i * 7 + y * 13);
            expect->push_back(uint16_t((i * 7 + y * 13) & 0xff));
        }
        // A sync flush pushes out everything needed to decode row 0 and ends on a byte boundary,
        // while the same stream goes on into the second string. The last row ends the stream. That
        // takes at least two rows, since with one the stream would never be finished.
        if (y == 0)
            deflate_into(z, row, Z_SYNC_FLUSH, first);
        else
            deflate_into(z, row, y + 1 == h ? Z_FINISH : Z_NO_FLUSH, rest);
    }
    deflateEnd(&z);
    out += png_chunk("IDAT", first);
    *split = out.size();
    return out + png_chunk("IDAT", rest) + png_chunk("IEND", "");
}

// Five formats are written to a pipe by a child that holds back everything after row 0 until the
// parent has that row. The parent then reads the rest while counting allocations, and compares the
// whole picture. This checks in one go that a reader does not read ahead of its row and that its
// rows cost no memory.
TEST_F(ImgIo, RowsStreamFromAPipeOneAtATime) {
    const int w = 300, h = 200;
    std::string ppm_head = "P6\n300 200\n255\n", ppm_rows;
    std::vector<uint16_t> ppm_expect;
    for (int i = 0; i < w * h * 3; ++i) {
        ppm_rows += char(i * 31 % 251);
        ppm_expect.push_back(uint16_t(i * 31 % 251));
    }
    // grey, bits and plain text: row 0 alone in the first part
    std::string pgm_rows, pbm_rows, plain_rows;
    std::vector<uint16_t> pgm_expect, pbm_expect, plain_expect;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int g = (x * 7 + y * 3) % 256;
            pgm_rows += char(g);
            pgm_expect.insert(pgm_expect.end(), 3, uint16_t(g));
            // A new byte starts at each multiple of 8 pixels, so each row begins on a fresh byte.
            // The black bits are then set from the high end: pixel 0 is 0x80 and pixel 7 is 0x01.
            if (x % 8 == 0) pbm_rows += '\0';
            if ((x + y) % 3 == 0) pbm_rows.back() = char(pbm_rows.back() | 0x80 >> (x % 8));
            pbm_expect.insert(pbm_expect.end(), 3, uint16_t((x + y) % 3 == 0 ? 0 : 255));
            for (int c = 0; c < 3; ++c) {
                // The channels differ by 1000, so a swapped channel would show. The largest value
                // is 255 + 2000 = 2255, within the 3255 given in the header.
                plain_rows += std::to_string(g + c * 1000) + (c == 2 && x == w - 1 ? "\n" : " ");
                plain_expect.push_back(uint16_t(g + c * 1000));
            }
            if (x == w - 1 && y == 0) plain_rows += "# row 1 next\n";
        }
    // The first part ends right after the line break that closes row 0. The comment belongs to the
    // second part, so a reader that looked for it before returning row 0 would wait in vain.
    const size_t plain_row0 = plain_rows.find("# row 1");
    // 300 pixels take (300 + 7) / 8 = 38 bytes, the last one half used.
    const size_t pbm_row = (w + 7) / 8;

    size_t split = 0;
    std::vector<uint16_t> png_expect;
    std::string png = png_row0_first(w, h, &split, &png_expect);
    ASSERT_GT(split, 0u);
    ASSERT_LT(split, png.size());

    struct Case {
        const char *label;
        std::string head, rest;
        const std::vector<uint16_t> *expect;
    } cases[] = {
        {"ppm", ppm_head + ppm_rows.substr(0, w * 3), ppm_rows.substr(w * 3), &ppm_expect},
        {"png", png.substr(0, split), png.substr(split), &png_expect},
        {"pgm", "P5\n300 200\n255\n" + pgm_rows.substr(0, w), pgm_rows.substr(w), &pgm_expect},
        {"pbm", "P4\n300 200\n" + pbm_rows.substr(0, pbm_row), pbm_rows.substr(pbm_row), &pbm_expect},
        {"plain ppm", "P3\n300 200\n3255\n" + plain_rows.substr(0, plain_row0), plain_rows.substr(plain_row0),
         &plain_expect},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        int data[2], ack[2];
        ASSERT_EQ(pipe(data), 0);
        ASSERT_EQ(pipe(ack), 0);
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child drops the ends it does not use. If it kept the writing end of ack, it
            // could never notice that the parent had gone.
            close(data[0]);
            close(ack[1]);
            feed_in_two_steps(data[1], ack[0], k.head, k.rest);
        }
        // The parent has to close its copy of the writing end, or the pipe would never come to an
        // end for the reader once the child has finished.
        close(data[1]);
        close(ack[0]);
        auto s = File(fdopen(data[0], "rb"));
        ASSERT_TRUE(s);
        auto r = open_reader(s.get(), "pipe", Format::Unknown);  // sniffed from the pipe
        ASSERT_TRUE(r) << last_report();
        ASSERT_EQ(r->desc().width, w);
        std::vector<uint16_t> row(size_t(w) * 3), all;
        // Reserved for the whole picture up front, so that collecting the rows in the counted loop
        // does not allocate and spoil the result.
        all.reserve(size_t(w) * 3 * size_t(h));
        ASSERT_TRUE(r->read_row(row.data())) << last_report();
        all.insert(all.end(), row.begin(), row.end());
        // One byte is enough to let the child send the rest; its value does not matter.
        ASSERT_EQ(write(ack[1], "k", 1), 1);
        close(ack[1]);
        // Taken after the open and row 0, so that set-up may allocate and just the later rows are
        // held to zero. Both counters are watched, the C++ one and the one behind ERR_alloc_count.
        long news = g_new_calls, host_allocs = ERR_alloc_count();
        bool ok = true;
        for (int y = 1; ok && y < h; ++y) {
            ok = r->read_row(row.data());
            all.insert(all.end(), row.begin(), row.end());
        }
        EXPECT_TRUE(ok) << last_report();
        EXPECT_EQ(g_new_calls, news) << "allocations while rows were read";
        EXPECT_EQ(ERR_alloc_count(), host_allocs);
        EXPECT_TRUE(all == *k.expect);
        int status = 0;
        // Collects the child and its exit code. Anything but 0 means that it could not write or
        // was never told to go on.
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(ImgIo, WritingRowsAllocatesNothing) {
    ImageDesc d;
    // Chosen to put the writers to work: four channels make PPM drop the alpha, and a maxval of
    // 4095 has to be scaled for PNG.
    d.width = 257, d.height = 64, d.channels = 4, d.maxval = 4095, d.has_gamma = true, d.gamma = 2.2;
    std::vector<uint16_t> px = pattern(d);
    for (Format f : {Format::Ppm, Format::Pam, Format::Png}) {
        SCOPED_TRACE(format_name(f));
        fs::path p = dir_ / (std::string("out.") + format_name(f));
        auto s = open_file(p, "wb");
        ASSERT_TRUE(s);
        auto w = open_writer(s.get(), p.string(), f, d);
        ASSERT_TRUE(w);
        // The first row is written before the counters are read, so whatever a library sets up on
        // first use is not counted.
        ASSERT_TRUE(w->write_row(px.data()));
        long news = g_new_calls, host_allocs = ERR_alloc_count();
        // The ASSERT stands inside the counted stretch, which works because a passing one
        // allocates nothing.
        for (int y = 1; y < d.height; ++y) ASSERT_TRUE(w->write_row(px.data() + size_t(y) * 257 * 4));
        EXPECT_EQ(g_new_calls, news);
        EXPECT_EQ(ERR_alloc_count(), host_allocs);
        EXPECT_TRUE(w->finish());
        EXPECT_TRUE(close_file(s));
        EXPECT_TRUE(decode(p).rows_ok) << last_report();
    }
}

// ---- rows of bytes

bool write_image8(const fs::path &path, Format fmt, const ImageDesc &d,
                  const std::vector<uint16_t> &samples) {
    return write_image(path, fmt, d, samples, true);
}
// As decode(), but through read_row8, with the format taken from the file's contents.
Decoded decode8(const fs::path &path) {
    return decode(path, Format::Unknown, true);
}

// The 16-bit path serves as the reference: the same picture is written both ways and the files
// must be identical, then one of them is read both ways. The small and odd widths bring in rows
// that do not fill a round number of bytes or pixels.
TEST_F(ImgIo, RowsOfBytesMatchRowsOfSamples) {
    // the byte rows take their own paths (straight into the caller's row,
    // alpha dropped, MAXVAL checked only below 255, the 16-bit detour for
    // the rest): the same files and the same samples as the 16-bit rows
    struct Case {
        const char *label;
        Format fmt;
        int channels, maxval;
    } cases[] = {
        {"rgb.ppm", Format::Ppm, 3, 255},       {"rgba.ppm", Format::Ppm, 4, 255},
        {"rgb.pam", Format::Pam, 3, 255},       {"rgba.pam", Format::Pam, 4, 255},
        {"rgb100.pam", Format::Pam, 3, 100},    {"rgba100.ppm", Format::Ppm, 4, 100},
        {"rgba4095.pam", Format::Pam, 4, 4095}, {"rgb.png", Format::Png, 3, 255},
        {"rgba.png", Format::Png, 4, 255},      {"rgba100.png", Format::Png, 4, 100},
    };
    for (const Case &k : cases)
        for (int width : {1, 3, 4, 6, 13}) {
            SCOPED_TRACE(std::string(k.label) + " width " + std::to_string(width));
            ImageDesc d;
            d.width = width, d.height = 3, d.channels = k.channels, d.maxval = k.maxval;
            std::vector<uint16_t> px = pattern(d);
            // Brought down to 255 so that a row of bytes can hold each sample; this matters for
            // the case with maxval 4095, whose pattern runs higher.
            for (auto &v : px) v = uint16_t(std::min<unsigned>(v, 255));
            // Keeps one sample at the top of what is allowed: 100 for a maxval of 100, and 255 for
            // 255 and for 4095.
            px[0] = uint16_t(std::min(k.maxval, 255));
            const fs::path wide = dir_ / (std::string("16.") + k.label),
                           bytes = dir_ / (std::string("8.") + k.label);
            ASSERT_TRUE(write_image(wide, k.fmt, d, px)) << last_report();
            ASSERT_TRUE(write_image8(bytes, k.fmt, d, px)) << last_report();
            EXPECT_TRUE(read_file(wide) == read_file(bytes)) << "files differ";
            Decoded a = decode(wide), b = decode8(wide);
            ASSERT_TRUE(a.rows_ok && b.rows_ok) << last_report();
            // A file with maxval 4095 must also be readable as bytes without a failure, but its
            // samples are then not compared.
            if (a.desc.maxval <= 255) {
                EXPECT_TRUE(a.samples == b.samples) << "samples differ";
            }
        }
    // grey and grey+alpha PAM, and interlaced PNG, which only readers see
    const std::string grey[] = {
        "P7\nWIDTH 5\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01\x02\x03\xfe\xff",
        "P7\nWIDTH 5\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n\x01\x09\x02\x08\x03\x07\x04\x06\x05\x05",
        "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 200\nENDHDR\n\x01\xc8\x02\x10\xc8\x07"};
    // Our writers make no grey files, so these are given as bytes. The third has a maxval of 200
    // and holds c8, which is 200 itself: the largest value that the range check must let through.
    for (const std::string &bytes : grey) {
        SCOPED_TRACE(bytes);
        write_file(dir_ / "grey.pam", bytes);
        Decoded a = decode(dir_ / "grey.pam"), b = decode8(dir_ / "grey.pam");
        ASSERT_TRUE(a.rows_ok && b.rows_ok) << last_report();
        EXPECT_TRUE(a.samples == b.samples);
    }
    // These are compared with the fixture's own expectation instead of a 16-bit decode, so a fault
    // common to both row calls would show as well.
    for (const PngCase &k : {PngCase{"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, false, true, 0},
                             PngCase{"palette4_trns_interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true, 0},
                             PngCase{"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false, 0}}) {
        SCOPED_TRACE(k.label);
        const fs::path p = dir_ / (std::string(k.label) + ".png");
        PngFixture fx = write_png_fixture(p, k, 11, 7);
        Decoded b = decode8(p);
        ASSERT_TRUE(b.rows_ok) << last_report();
        EXPECT_TRUE(b.samples == fx.expected);
    }
}

// The byte rows must give the same refusal as the 16-bit rows. In the file below, row 1 holds 65
// hex, which is 101 against a maxval of 100, so row 0 is delivered, row 1 fails, and the report
// has to name 101.
TEST_F(ImgIo, RowsOfBytesAboveMaxvalAreRefusedLikeSamples) {
    // reading: the sample's value and row in the report, as for 16-bit rows
    write_file(dir_ / "over.pam",
               "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 100\nENDHDR\n"
               "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x65\x0c");
    for (bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "read_row8" : "read_row");
        ERR_clear_reports();
        Decoded d = bytes ? decode8(dir_ / "over.pam") : decode(dir_ / "over.pam");
        EXPECT_TRUE(d.opened);
        EXPECT_EQ(d.failed_row, 1);
        EXPECT_EQ(last_report(), TAV_MSG_img_sample_range);
        EXPECT_NE(std::string(ERR_last_report(0)->text).find("101"), std::string::npos)
            << ERR_last_report(0)->text;
        EXPECT_EQ(error_count(), 1);
    }
    // writing: PAM and PNG refuse, and write nothing more; PPM drops the alpha unchecked
    ImageDesc d;
    d.width = 5, d.height = 2, d.channels = 4, d.maxval = 100;
    std::vector<uint16_t> px(size_t(5 * 2 * 4), 7);
    // Index 5 * 4 + 3 = 23 lies in row 1, so the writer has already accepted a row when the bad
    // sample arrives.
    px[5 * 4 + 3] = 200;  // alpha of the second row's first pixel
    for (Format f : {Format::Pam, Format::Png, Format::Ppm}) {
        SCOPED_TRACE(format_name(f));
        ERR_clear_reports();
        const fs::path p = dir_ / (std::string("over.") + format_name(f));
        // PPM does not store the alpha, so a value too large there does no harm and the write
        // succeeds; the other two keep it and must refuse.
        EXPECT_EQ(write_image8(p, f, d, px), f == Format::Ppm);
        EXPECT_EQ(error_count(), f == Format::Ppm ? 0 : 1);
        if (f != Format::Ppm) {
            EXPECT_EQ(last_report(), TAV_MSG_img_sample_range);
        }
    }
}

// Stricter than the 16-bit test: the counters are read before the first row, so not even that one
// may allocate, in writing or in reading.
TEST_F(ImgIo, RowsOfBytesAllocateNothingPerRow) {
    ImageDesc d;
    d.width = 257, d.height = 16, d.channels = 4, d.maxval = 255;
    std::vector<uint8_t> row(257 * 4, 9);
    for (Format f : {Format::Ppm, Format::Pam, Format::Png}) {
        SCOPED_TRACE(format_name(f));
        fs::path p = dir_ / (std::string("out.") + format_name(f));
        {
            // The inner block ends the writer's life and that of its stream before the file is
            // opened again for reading.
            auto s = open_file(p, "wb");
            auto w = open_writer(s.get(), p.string(), f, d);
            ASSERT_TRUE(w);
            long news = g_new_calls, host_allocs = ERR_alloc_count();
            for (int y = 0; y < d.height; ++y) ASSERT_TRUE(w->write_row8(row.data()));
            EXPECT_EQ(g_new_calls, news);
            EXPECT_EQ(ERR_alloc_count(), host_allocs);
            EXPECT_TRUE(w->finish());
            EXPECT_TRUE(close_file(s));
        }
        auto s = open_file(p, "rb");
        auto r = open_reader(s.get(), p.string(), Format::Unknown);
        ASSERT_TRUE(r);
        long news = g_new_calls, host_allocs = ERR_alloc_count();
        for (int y = 0; y < d.height; ++y) ASSERT_TRUE(r->read_row8(row.data()));
        EXPECT_EQ(g_new_calls, news);
        EXPECT_EQ(ERR_alloc_count(), host_allocs);
    }
}

// ---- names and first bytes

TEST_F(ImgIo, FormatsByNameAndByFirstByte) {
    EXPECT_EQ(format_for_name("a/b.PNG"), Format::Png);
    EXPECT_EQ(format_for_name("shot.#.pic"), Format::Pic);
    EXPECT_EQ(format_for_name("x.pnm"), Format::Ppm);
    EXPECT_EQ(format_for_name("x.Pam"), Format::Pam);
    // Only the last part of the path may give an extension; the dot in a directory's name does not
    // count. Capitals and small letters are treated alike, as the other names show.
    EXPECT_EQ(format_for_name("dir.png/file"), Format::Unknown);
    EXPECT_EQ(format_for_name("noext"), Format::Unknown);
    EXPECT_EQ(format_for_name("x.PGM"), Format::Pgm);
    EXPECT_EQ(format_for_name("x.pbm"), Format::Pbm);
    EXPECT_EQ(format_for_name("x.JPG"), Format::Jpeg);
    EXPECT_EQ(format_for_name("x.jpeg"), Format::Jpeg);
    EXPECT_EQ(format_for_name("x.tif"), Format::Tiff);
    EXPECT_EQ(format_for_name("x.TIFF"), Format::Tiff);
    EXPECT_EQ(format_for_name("x.exr"), Format::Exr);
    // After P and its digit there must be a blank, a comment sign or the end of the data, so "P6x"
    // and "Please" are no pictures. A bare "P" still counts as Ppm. The strings with a zero byte
    // are given with their length, so that they are not cut short.
    struct {
        std::string bytes;
        Format fmt;
    } heads[] = {
        {kPngSig + "rest", Format::Png},
        {"\x89PN", Format::Png},  // a cut file is still the format it starts as
        {"\x89PNX", Format::Unknown},
        {std::string("\x80\xe8\0\0\1", 5), Format::Pic},
        {std::string("\x80\xe8\1\0", 4), Format::Unknown},
        {"P1\n", Format::Pbm},
        {"P4 ", Format::Pbm},
        {"P2#", Format::Pgm},
        {"P5\t", Format::Pgm},
        {"P3\r", Format::Ppm},
        {"P6", Format::Ppm},
        {"P7\n", Format::Pam},
        {"P8\n", Format::Unknown},
        {"P6x", Format::Unknown},
        {"Please", Format::Unknown},
        {"P", Format::Ppm},
        {"GIF89a", Format::Unknown},
        {"\xff\xd8\xff\xdb", Format::Jpeg},
        {std::string("II*\0", 4), Format::Tiff},
        {std::string("MM\0*", 4), Format::Tiff},
        {"v/1\x01", Format::Exr},
        // a format kximg does not read takes the whole of its signature
        {"\xff\xd8", Format::Unknown},
        {"II", Format::Unknown},
        {"v/1", Format::Unknown},
    };
    for (auto &k : heads) {
        const auto *b = reinterpret_cast<const unsigned char *>(k.bytes.data());
        EXPECT_EQ(format_of_bytes(b, k.bytes.size()), k.fmt) << k.bytes;
    }
    // a format that other tools read has no reader here, and the report names it
    for (Format f : {Format::Jpeg, Format::Tiff, Format::Exr}) {
        SCOPED_TRACE(format_name(f));
        ERR_clear_reports();
        // The format is passed in and not looked for, so the contents of this file play no part in
        // the refusal.
        fs::path p = dir_ / "other";
        write_file(p, "data");
        auto s = open_file(p, "rb");
        ASSERT_TRUE(s);
        EXPECT_FALSE(open_reader(s.get(), p.string(), f));
        EXPECT_EQ(last_report(), TAV_MSG_img_foreign_format);
        EXPECT_FALSE(writable(f));
    }
    // Sniffing is coarser than format_of_bytes: "P7" gives Ppm here and Pam above, and a JPEG
    // start gives Unknown. Each file is checked for its first byte afterwards, since a reader that
    // opens a pipe cannot go back for it.
    struct {
        std::string bytes;
        Format fmt;
    } sniffs[] = {{"P6", Format::Ppm},
                  {"P7", Format::Ppm},
                  {kPngSig, Format::Png},
                  {std::string("\x80\xe8\0\0", 4), Format::Pic},
                  {"", Format::Unknown},
                  {"BM", Format::Unknown},
                  {"\xff\xd8\xff", Format::Unknown}};
    for (auto &k : sniffs) {
        fs::path p = dir_ / "sniff";
        write_file(p, k.bytes);
        auto s = open_file(p, "rb");
        ASSERT_TRUE(s);
        EXPECT_EQ(sniff_format(s.get()), k.fmt) << format_name(k.fmt);
        // nothing consumed
        EXPECT_EQ(k.bytes.empty() ? EOF : (unsigned char)k.bytes[0], getc(s.get()));
    }
}

// The matte's conversions, one pixel at a time: what OpenImageIO's PNG
// reader (associate) and writer (separate) were seen to make of these
// pairs, 8-bit ones read off oiiotool's files, at the edges of each form
// (a zero or full matte, a colour above it, a product just below a whole
// number) and at 16 bits.
TEST(Matte, EachFormRoundsAsOpenImageIoDoes) {
    const struct {
        MatteStep step;
        unsigned maxval;
        double gamma;
        // c is the colour, a the matte and want the colour after the step. Separating 100 under
        // 200 gives 100 * 255 / 200 = 127.5, cut to 127; associating 255 with 128 at gamma 2.2
        // gives about 55.97, cut to 55.
        unsigned c, a, want;
    } cases[] = {
        // associate: floor(c * a / m), not rounded (128 * 1 / 255 is 0)
        {MatteStep::Associate, 255, 1, 128, 1, 0},
        {MatteStep::Associate, 255, 1, 255, 128, 128},
        {MatteStep::Associate, 255, 1, 254, 254, 253},
        {MatteStep::Associate, 255, 1, 200, 255, 200},
        {MatteStep::Associate, 255, 1, 77, 0, 0},
        // weighted by a gamma of 2.2: c * (a / m)^2.2
        {MatteStep::Associate, 255, 2.2, 255, 128, 55},
        {MatteStep::Associate, 255, 2.2, 254, 254, 251},
        {MatteStep::Associate, 255, 2.2, 200, 255, 200},
        // separate: floor(c * m / a), at most m, a colour under a zero matte kept
        {MatteStep::Separate, 255, 1, 1, 2, 127},
        {MatteStep::Separate, 255, 1, 3, 2, 255},
        {MatteStep::Separate, 255, 1, 77, 0, 77},
        {MatteStep::Separate, 255, 1, 100, 200, 127},
        {MatteStep::Separate, 255, 1, 200, 201, 253},
        {MatteStep::Separate, 255, 1, 128, 255, 128},
        {MatteStep::Separate, 255, 2.2, 50, 200, 85},
        {MatteStep::Separate, 255, 2.2, 100, 200, 170},
        {MatteStep::Separate, 255, 2.2, 1, 2, 255},
        {MatteStep::Separate, 255, 2.2, 77, 0, 77},
        // 16 bits, at their own depth
        {MatteStep::Associate, 65535, 1, 65535, 32768, 32768},
        {MatteStep::Associate, 65535, 1, 65534, 1, 0},
        {MatteStep::Separate, 65535, 1, 1, 2, 32767},
        {MatteStep::Separate, 65535, 1, 40000, 30000, 65535},
        {MatteStep::Separate, 65535, 1, 9, 0, 9},
        // a gamma this far from 1 makes a small matte's factor huge: clamped
        {MatteStep::Separate, 65535, 2.2, 1, 1, 65535},
        {MatteStep::Associate, 65535, 2.2, 65535, 65535, 65535},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message()
                     << (k.step == MatteStep::Associate ? "associate" : "separate") << " c " << k.c << " a "
                     << k.a << " of " << k.maxval << ", gamma " << k.gamma);
        MatteConversion m;
        // prepare() fixes the step, the range and the gamma; apply() then works in place on a
        // number of pixels, not samples, with the matte last in each pixel.
        m.prepare(k.step, k.maxval, k.gamma);
        uint16_t wide[4] = {uint16_t(k.c), uint16_t(k.c), uint16_t(k.c), uint16_t(k.a)};
        m.apply(wide, 1);
        EXPECT_EQ(wide[0], k.want);
        EXPECT_EQ(wide[2], k.want);
        EXPECT_EQ(wide[3], k.a) << "the matte itself changed";
        if (k.maxval == 255) {
            // rows of bytes take the same table
            uint8_t bytes[8] = {0, 0, 0, 0, uint8_t(k.c), uint8_t(k.c), uint8_t(k.c), uint8_t(k.a)};
            // Two pixels with the case in the second, so the step from one pixel to the next is
            // tested too.
            m.apply(bytes, 2);
            EXPECT_EQ(bytes[4], k.want);
            EXPECT_EQ(bytes[6], k.want);
        }
    }
}

// Every 8-bit pair at once: an associated colour never exceeds its matte,
// a full matte changes nothing, and what separating makes of an associated
// colour associates back to it or, the truncation having lost a part, to
// the colour one below. (A gamma below 1 weights a small matte up, so that
// OpenImageIO's associated colour can exceed it: not promised there.)
TEST(Matte, EveryEightBitPairKeepsTheFormsPromises) {
    for (double gamma : {1.0, 1.8, 2.2}) {
        SCOPED_TRACE(gamma);
        MatteConversion associate, separate;
        associate.prepare(MatteStep::Associate, 255, gamma);
        separate.prepare(MatteStep::Separate, 255, gamma);
        std::vector<uint8_t> straight, pre;
        // Lays out all 65536 pairs of colour and matte as pixels (c, 0, 255, a). The constant 255
        // is there to show that a zero matte really wipes a full colour.
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned c = 0; c < 256; ++c)
                straight.insert(straight.end(), {uint8_t(c), 0, 255, uint8_t(a)});
        // apply() changes its input, so the straight colours are kept for the comparisons below.
        pre = straight;
        associate.apply(pre.data(), pre.size() / 4);
        // -1 says that no pixel has a colour above its matte.
        EXPECT_EQ(first_over_matte(pre.data(), pre.size() / 4), -1);
        int lost_more = 0;
        for (size_t i = 0; i < pre.size(); i += 4) {
            const unsigned c = straight[i], a = straight[i + 3];
            if (a == 255) {
                EXPECT_EQ(pre[i], c);
            } else if (a == 0) {
                EXPECT_EQ(pre[i + 2], 0);
            }
            // Takes the associated colour out and back in. For 1 under a matte of 2 at gamma 1,
            // separating gives 127, and 127 * 2 / 255 cuts to 0: one below, which is allowed.
            uint8_t px[4] = {pre[i], pre[i], pre[i], uint8_t(a)};
            separate.apply(px, 1);
            associate.apply(px, 1);
            // Counts pixels that came back neither the same nor exactly one lower; a colour that
            // came back higher is counted too.
            lost_more += px[0] != pre[i] && px[0] + 1 != pre[i];
        }
        EXPECT_EQ(lost_more, 0);
    }
}

// SHA-256: the test vectors of FIPS 180-4 and of its examples (the empty
// message, one block, two blocks, a million bytes), and a message fed in
// pieces of every size giving the digest of the whole.
TEST(Sha256, StandardVectorsAndPiecesOfEverySize) {
    const struct {
        std::string message;
        const char *digest;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // One object serves all the messages, so finish() must also leave it ready for a new one; a
    // leftover state would spoil the next digest.
    Sha256 sha;
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.message.substr(0, 16));
        sha.update(v.message.data(), v.message.size());
        EXPECT_EQ(Sha256::hex(sha.finish()), v.digest);
    }
    // 200 bytes, cut at every point and in pieces of every length: blocks
    // filled across calls, and padding that needs a block of its own
    std::string m;
    // Longer than three blocks of 64 bytes, with bytes that change from place to place, so a piece
    // put in the wrong position alters the digest.
    for (int i = 0; i < 200; ++i) m += char(i * 7 + 3);
    sha.update(m.data(), m.size());
    const std::string whole = Sha256::hex(sha.finish());
    // The last piece is cut to what is left. Piece length 200 feeds the message whole, and length
    // 1 fills each block byte by byte.
    for (size_t piece = 1; piece <= m.size(); ++piece) {
        for (size_t at = 0; at < m.size(); at += piece)
            sha.update(m.data() + at, std::min(piece, m.size() - at));
        EXPECT_EQ(Sha256::hex(sha.finish()), whole) << "pieces of " << piece;
    }
    // Padding needs one byte and an 8-byte length after the message: 55 + 1 + 8 is exactly 64 and
    // fits in one block, while 56 spills into a second.
    for (size_t n : {55, 56, 63, 64, 65}) {
        // the lengths around the end of a block, against one message of each
        sha.update(m.data(), n);
        const std::string one = Sha256::hex(sha.finish());
        // A single byte first leaves the block partly filled, so the second call has to complete
        // it before it can go on with whole blocks.
        sha.update(m.data(), 1);
        sha.update(m.data() + 1, n - 1);
        EXPECT_EQ(Sha256::hex(sha.finish()), one) << n;
    }
}

}  // namespace
