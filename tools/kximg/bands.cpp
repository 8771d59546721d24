// Bands of one Pixar picture decoded in worker processes. The parent writes
// the header and sizes the output; each worker opens the input for itself
// (the plug-in's state is one open file's, and its first request builds the
// whole offset index), reads its rows in order through the row reader that
// a conversion in one process uses, and writes them with pwrite at their
// offsets, a few rows at a time. The output takes its name only when every
// band succeeded; the reports of the bands come out in their order, up to
// and including the first band that failed, which is what one process
// reading the rows in order would have said.
#include "bands.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pic_io.h"
#include "progress.h"
#include "report.h"
#include "row_ops.h"
#include "safe_output.h"
#include "workers.h"

namespace kximg {

namespace {

// Below this many pixels one process is faster: every worker of the bands
// walks the whole offset index on its first request, and the workers' writes
// into the one output file take turns. Measured on 15 cores under a load of
// about 9: two bands break even with one process at 2048 x 2048 and win
// from the 2560 x 1600 photograph on (which has more packets to decode).
constexpr long long kMinBandPixels = 4000000;
// Nor do bands pay for a file much smaller than its output: runs and flat
// areas decode fast, and the writes, which do not get faster for being
// shared, are most of the work. At 8192 x 8192, eight bands took 0.77 to 0.81
// of one process's time for a photograph to PPM (the file 1.1 times the
// output), 0.83 to 0.95 for files 0.85 to 0.3 times their output, 0.98 for
// the test pattern to PAM at 4000 x 3000 (0.23 times), 0.89 to 1.0 for a
// rendering to PPM (0.17 times) and 1.09 to 1.17 for it to PAM (0.16 times);
// one process against itself, 0.97 to 1.04.
constexpr long long kMaxOutputPerFileByte = 5;
// A worker writes its rows in pieces of at least this size, as a stream
// buffer would.
constexpr size_t kWriteBytes = 64 * 1024;

long long min_band_pixels() {
    const char *v = getenv("KXIMG_BAND_PIXELS");
    if (!v || !*v) return kMinBandPixels;
    char *end = nullptr;
    const long long n = strtoll(v, &end, 10);
    return *end == 0 && n >= 1 ? n : kMinBandPixels;
}

struct Plan {
    std::string source;  // the input as the parent opened it, for each worker's own open
    std::string target;  // the output's name, for reports
    ImageDesc in;        // what the parent's reader gives
    int out_fd = -1;
    off_t header = 0;     // bytes before the first row
    size_t row_size = 0;  // bytes of an output row
    int out_channels = 3;
    int bands = 0;
    std::vector<int> logs;            // per band: what its worker reported
    const RowSteps *steps = nullptr;  // what every row goes through, as in one process
};

int band_start(const Plan &p, int k) {
    return int(int64_t(p.in.height) * k / p.bands);
}

bool put_rows(const Plan &p, int first, const uint8_t *data, size_t rows) {
    const off_t at = p.header + off_t(first) * off_t(p.row_size);
    const size_t n = rows * p.row_size;
    for (size_t done = 0; done < n;) {
        const ssize_t w = pwrite(p.out_fd, data + done, n - done, at + off_t(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            KX_REPORT(KX_ERROR, img_write_error, p.target.c_str(), strerror(w < 0 ? errno : EIO));
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// Band k: rows are read straight into the write buffer, a few at a time.
bool decode_rows(const Plan &p, int k) {
    const int first = band_start(p, k), end = band_start(p, k + 1);
    // the parent's open has said what there is to say of the file
    hold_reports();
    std::unique_ptr<RowReader> reader = open_pic_reader(p.source, -1);
    release_reports(!reader);
    if (!reader || !pic_start_at(*reader, first)) return false;
    const size_t width = size_t(p.in.width);
    const size_t in_row = width * size_t(p.in.channels);
    const size_t per_write = std::max<size_t>(1, (kWriteBytes + p.row_size - 1) / p.row_size);
    // a row read in place needs room for the matte that a PPM row drops
    std::vector<uint8_t> buf(per_write * p.row_size + (in_row - p.row_size));
    int from = first;
    size_t held = 0;
    for (int y = first; y < end; ++y) {
        uint8_t *row = buf.data() + held * p.row_size;
        if (!reader->read_row8(row)) return false;
        p.steps->apply(row, width);
        if (++held < per_write && y + 1 < end) continue;
        if (!put_rows(p, from, buf.data(), held)) return false;
        from = y + 1;
        held = 0;
    }
    return true;
}

// What band k reports goes to its log, in a worker and here alike.
bool decode_band(const Plan &p, int k) {
    fflush(stderr);
    const int saved = in_worker() ? -1 : dup(STDERR_FILENO);
    if (in_worker() || saved >= 0) dup2(p.logs[size_t(k)], STDERR_FILENO);
    const bool ok = decode_rows(p, k);
    flush_reports();
    fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    return ok;
}

// The input opened again by the parent, through a descriptor that the
// workers inherit: every worker reads the file the parent checked, even when
// its name is given to another meanwhile. False when that file does not
// show the picture that reader shows.
bool reopen_input(const std::string &input, const ImageDesc &in, int &fd, std::string &source) {
    fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    source = "/proc/self/fd/" + std::to_string(fd);
    hold_reports();
    std::unique_ptr<RowReader> again = open_pic_reader(source, -1);
    release_reports(false);
    const bool same = again && again->desc().width == in.width && again->desc().height == in.height &&
                      again->desc().channels == in.channels && again->desc().maxval == in.maxval;
    if (!same) {
        close(fd);
        fd = -1;
    }
    return same;
}

// Whether bands pay and can be written here, and the plan for them.
bool plan_bands(RowReader &reader, const std::string &input, SafeOutput &target, Format out_fmt,
                const ImageDesc &out_desc, int jobs, Plan &p) {
    const ImageDesc &in = reader.desc();
    if (jobs < 2 || in_worker() || input == "-" || target.is_stdout()) return false;
    if (out_fmt != Format::Ppm && out_fmt != Format::Pam) return false;
    if (in.maxval != 255 || out_desc.maxval != 255 || in.height < 2) return false;
    if (int64_t(in.width) * in.height < min_band_pixels()) return false;
    struct stat file {};
    if (stat(input.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    // a Pixar picture, read through its index from any row
    if (!pic_start_at(reader, 0)) return false;
    FILE *f = target.stream();
    if (!f || fflush(f) != 0) return false;
    struct stat st {};
    p.out_fd = fileno(f);
    p.header = ftello(f);
    if (p.out_fd < 0 || fstat(p.out_fd, &st) != 0 || !S_ISREG(st.st_mode) || p.header <= 0) return false;
    p.in = in;
    p.target = target.target();
    p.out_channels = out_fmt == Format::Pam ? out_desc.channels : 3;
    p.row_size = size_t(in.width) * size_t(p.out_channels);
    p.bands = std::min(jobs, in.height);
    const off_t output = p.header + off_t(p.row_size) * off_t(in.height);
    return output <= file.st_size * kMaxOutputPerFileByte;
}

}  // namespace

BandRun decode_in_bands(RowReader &reader, const std::string &input, SafeOutput &target, Format out_fmt,
                        const ImageDesc &out_desc, const RowSteps &steps, int jobs, const std::string &what) {
    Plan p;
    if (!steps.bytes() || !plan_bands(reader, input, target, out_fmt, out_desc, jobs, p))
        return BandRun::NotTaken;
    p.steps = &steps;
    int in_fd = -1;
    if (!reopen_input(input, p.in, in_fd, p.source)) return BandRun::NotTaken;
    auto close_all = [&] {
        for (int fd : p.logs) close(fd);
        close(in_fd);
    };
    for (int k = 0; k < p.bands; ++k) {
        const int fd = memfd_create("kximg-band", MFD_CLOEXEC);
        if (fd < 0) {
            close_all();
            return BandRun::NotTaken;
        }
        p.logs.push_back(fd);
    }
    trace_output("bands", p.target);
    // the whole file at once: each worker writes into its part of it
    if (ftruncate(p.out_fd, p.header + off_t(p.row_size) * off_t(p.in.height)) != 0) {
        KX_REPORT(KX_ERROR, img_write_error, p.target.c_str(), strerror(errno));
        close_all();
        return BandRun::Failed;
    }
    const std::vector<std::string> labels(size_t(p.bands), input);
    Progress progress(what, p.bands, true);
    int done = 0;
    const std::vector<bool> ok = run_tasks(
        labels, p.bands, [&](int k) { return decode_band(p, k); },
        [&](int, bool) { progress.update(++done); });
    progress.finish();
    // what the bands said, in their order, up to the first that failed: one
    // process reading the rows in order would have stopped there
    bool all = true;
    for (size_t k = 0; k < ok.size() && all; ++k) {
        show_captured(p.logs[k]);
        all = ok[k];
    }
    close_all();
    return all ? BandRun::Done : BandRun::Failed;
}

}  // namespace kximg
