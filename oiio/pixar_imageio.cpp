// OpenImageIO reader and writer for Pixar picture files. Every pixel goes
// through libkxtav and the Pixar plug-in it loads: this file only turns the
// host's channel rows into OpenImageIO scanlines and back, and the host's
// reports into OpenImageIO errors. Its own failures are messages of the
// host's table, reported through the host like the host's, so that a
// catalog gives every text a user sees. The format's name, extensions,
// attribute names and values are OpenImageIO's vocabulary, not texts.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_collected_reports.h"
#include "kx_host.h"
#include "pic_label.h"

OIIO_PLUGIN_NAMESPACE_BEGIN

namespace {

constexpr const char *kFormat = "pixar";
constexpr const char *kKey = "pxr";
// header sizes are 16-bit fields that read back signed
constexpr int kMaxSide = 32767;

// The host, its plug-ins and their tables are single-threaded, and
// OpenImageIO reads files from several threads: every host call of the
// process goes through this one lock.
std::mutex g_host_mutex;
bool g_host_started = false;
std::string g_start_reports;  // what loading the plug-ins said, for later failures

using kxreports::add_line;
using kxreports::collect;
using kxreports::Reports;

// Holds the lock for a sequence of host calls, with the host's reports sent
// to `reports` instead of stderr. The handler is installed for the span of
// the lock only, so a program that uses the host itself keeps its own stderr.
class HostCall {
   public:
    explicit HostCall(Reports &reports) : lock_(g_host_mutex) {
        reports = Reports();
        KX_set_report_handler(&collect, &reports);
    }
    ~HostCall() { KX_set_report_handler(nullptr, nullptr); }
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;

   private:
    std::lock_guard<std::mutex> lock_;
};

// Loads the catalog and the plug-ins once, keeping what that said for a
// later failure. Call with the lock held.
void start_host(Reports &reports) {
    if (g_host_started) return;
    g_host_started = true;
    KX_init();
    g_start_reports = reports.text();
}

// start_host, then true when the Pixar plug-in is there. Call with the lock held.
bool host_ready(Reports &reports) {
    start_host(reports);
    if (KX_find_plugin(kKey)) return true;
    reports = Reports();
    KX_REPORT(KX_ERROR, oiio_no_plugin, KX_plugin_dir());
    if (!g_start_reports.empty()) add_line(reports.errors, g_start_reports.c_str());
    return false;
}

// The text of a message of ours: report() reports it (KX_REPORT) through the
// host, under the lock, once the catalog is open.
template <class Report>
std::string reported(Report report) {
    Reports reports;
    HostCall call(reports);
    start_host(reports);
    reports = Reports();
    report();
    return reports.errors;
}

// Message NAME of the table with its arguments, as an error text.
#define PIXAR_TEXT(NAME, ...) reported([&] { KX_REPORT(KX_ERROR, NAME __VA_OPT__(, ) __VA_ARGS__); })

// OpenImageIO has no warnings of a reader or writer that succeeds: a warning
// of ours goes to standard error as the host writes it ("PROGRAM: warning:
// TEXT"), under the lock, once the catalog is open.
template <class Report>
void warn(Report report) {
    std::lock_guard<std::mutex> lock(g_host_mutex);
    Reports unused;
    KX_set_report_handler(&collect, &unused);
    start_host(unused);
    KX_set_report_handler(nullptr, nullptr);
    report();
}

// The files whose label's gamma was dropped, so that a file opened again
// and again (an image cache, oiiotool) is warned about once.
std::set<std::string> g_gamma_warned;

// 12-bit samples to the full 16-bit range: round(v * 65535 / 4095), the
// exact inverse of the writer's 16 to 12 bits on every value it makes.
constexpr uint16_t widen12(uint16_t v) {
    return uint16_t((uint32_t(v) * 65535u + 2047u) / 4095u);
}
constexpr uint16_t narrow16(uint32_t v) {
    return uint16_t((v * 4095u + 32767u) / 65535u);
}
constexpr bool widen_inverts_narrow() {
    for (uint32_t v = 0; v <= 4095; ++v)
        if (narrow16(widen12(uint16_t(v))) != v) return false;
    return true;
}
static_assert(widen_inverts_narrow());

class PixarInput final : public ImageInput {
   public:
    PixarInput() = default;
    ~PixarInput() override { close(); }
    const char *format_name() const override { return kFormat; }
    // the one small read of the header that open makes too
    bool valid_file(const std::string &filename) const override {
        kxpic::PicHeader header;
        kxpic::read_header_at(filename.c_str(), header);
        return header.magic;
    }
    bool open(const std::string &name, ImageSpec &newspec) override;
    bool read_native_scanline(int subimage, int miplevel, int y, int z, void *data) override;
    bool close() override;

   private:
    bool open_host(const std::string &name, const kxpic::PicHeader &header, Reports &reports, bool &is_raw);

    image_object *obj_ = nullptr;
    std::string name_;
    bool wide_ = false;  // 12-bit samples, handed over as uint16
};

// The host's open, under the lock (errors are given after it is released),
// asking for 12-bit samples when the header says the file holds them.
bool PixarInput::open_host(const std::string &name, const kxpic::PicHeader &header, Reports &reports,
                           bool &is_raw) {
    HostCall call(reports);
    if (!host_ready(reports)) return false;
    obj_ = KX_open_read_bits(name.c_str(), kKey, -1, header.twelve_bit ? 12 : 0);
    if (!obj_) {
        if (reports.empty()) KX_REPORT(KX_ERROR, oiio_cannot_open, name.c_str());
        return false;
    }
    // the compression label is the catalog's text for one of two literals
    const char *raw = catgets(tav__msg_cat, TAV_SET_LITERALS, TAV_LIT_COMPRESSION_TYPE_RAW,
                              TAV_LITERAL_STR_COMPRESSION_TYPE_RAW);
    is_raw = obj_->compression && raw && strcmp(obj_->compression, raw) == 0;
    const image_info *ii = obj_->info;
    const tav_window &w = ii->image_window;
    wide_ = header.twelve_bit && ii->chan_width == 12;
    if (w.x_max >= w.x_min && w.y_max >= w.y_min && (ii->chan_width == 8 || wide_)) return true;
    KX_REPORT(KX_ERROR, oiio_no_picture, name.c_str());
    KX_close(obj_);
    obj_ = nullptr;
    return false;
}

bool PixarInput::open(const std::string &name, ImageSpec &newspec) {
    close();
    // what the plug-in does not describe (the label, the storage kind) is
    // read from the header first; a .pic of another kind is declined here,
    // so that its own reader gets it
    kxpic::PicHeader header;
    kxpic::read_header_at(name.c_str(), header);
    if (!header.magic) {
        errorfmt("{}", PIXAR_TEXT(oiio_not_pixar, name.c_str()));
        return false;
    }
    Reports reports;
    bool is_raw = false;
    if (!open_host(name, header, reports, is_raw)) {
        errorfmt("{}", reports.text());
        return false;
    }
    const image_info *ii = obj_->info;
    const tav_window &w = ii->image_window;
    const int width = w.x_max - w.x_min + 1, height = w.y_max - w.y_min + 1;
    const int channels = ii->matte_count > 0 ? 4 : 3;
    m_spec = ImageSpec(width, height, channels, wide_ ? TypeDesc::UINT16 : TypeDesc::UINT8);
    m_spec.x = m_spec.full_x = w.x_min;
    m_spec.y = m_spec.full_y = w.y_min;
    if (channels == 4) {
        m_spec.channelnames = {"R", "G", "B", "A"};
        m_spec.alpha_channel = 3;
    }
    // The matte is associated alpha and the samples are handed over as they
    // are stored. oiio:UnassociatedAlpha asks to keep unassociated alpha
    // unassociated; there is none here, so it changes nothing on reading.
    // 1.0 is also what a file without a gamma in its label reads as: only
    // the label tells whether the picture claims one
    if (header.has_gamma && kxpic::gamma_passes(header.gamma)) {
        m_spec.attribute("oiio:Gamma", ii->gamma);
        // a recorded 1.0 is linear, which a PNG writer records as gAMA 1.0, as kximg does
        m_spec.attribute("oiio:ColorSpace", ii->gamma != 1.0f ? "GammaCorrected" : "Linear");
    } else if (header.has_gamma) {
        warn([&] {
            if (g_gamma_warned.insert(name).second)
                KX_REPORT(KX_WARNING, oiio_gamma_not_read, name.c_str(), double(header.gamma),
                          kxpic::kMinGamma, kxpic::kMaxGamma);
        });
    }
    // the label as the file holds it; the host describes every picture as "unknown"
    if (!header.label.empty()) m_spec.attribute("ImageDescription", header.label);
    // the host's aspect is the picture's (width over height, or a known
    // resolution's); OpenImageIO wants the pixel's
    m_spec.attribute("PixelAspectRatio", ii->aspect > 0 ? ii->aspect * float(height) / float(width) : 1.0f);
    m_spec.attribute("compression", is_raw ? "none" : "rle");
    // scanlines are handed out top row first whatever the stored order
    m_spec.attribute("Orientation", 1);
    m_spec.attribute("oiio:BitsPerSample", ii->chan_width);
    name_ = name;
    newspec = m_spec;
    return true;
}

bool PixarInput::read_native_scanline(int subimage, int miplevel, int y, int z, void *data) {
    if (subimage != 0 || miplevel != 0 || z != 0) {
        errorfmt("{}", PIXAR_TEXT(oiio_no_subimage, subimage, miplevel, z));
        return false;
    }
    const int r = y - m_spec.y;
    if (r < 0 || r >= m_spec.height) {
        errorfmt("{}", PIXAR_TEXT(oiio_no_scanline, name_.c_str(), y));
        return false;
    }
    Reports reports;
    bool ok = false;
    {
        HostCall call(reports);
        kx_byte **rows = nullptr;
        // OpenImageIO's row r is stored row r: the top of the picture comes first
        const image_info *ii = obj_ ? obj_->info : nullptr;
        const kx_int32 hy =
            ii ? TAV_host_scanline(ii->orientation, ii->image_window.y_min, ii->image_window.y_max, r) : 0;
        ok = obj_ && KX_read_scan(obj_, hy, &rows) == 0 && rows;
        if (!ok && reports.empty()) KX_REPORT(KX_ERROR, oiio_scan_unread, name_.c_str(), y);
        // the rows are the object's, and the next read of it reuses them
        const size_t nc = size_t(m_spec.nchannels), width = size_t(m_spec.width);
        if (ok && wide_) {
            // the words as stored: one past 12 bits, which no writer of ours makes, is damage
            auto *out = static_cast<uint16_t *>(data);
            for (size_t c = 0; ok && c < nc; ++c) {
                const auto *row = reinterpret_cast<const uint16_t *>(rows[c]);
                for (size_t x = 0; ok && x < width; ++x) {
                    ok = row[x] <= 4095;
                    if (ok)
                        out[x * nc + c] = widen12(row[x]);
                    else
                        KX_REPORT(KX_ERROR, oiio_sample_range, name_.c_str(), y, unsigned(row[x]));
                }
            }
        } else if (ok) {
            auto *out = static_cast<unsigned char *>(data);
            for (size_t c = 0; c < nc; ++c)
                for (size_t x = 0; x < width; ++x) out[x * nc + c] = rows[c][x];
        }
    }
    if (!ok) errorfmt("{}", reports.text());
    return ok;
}

bool PixarInput::close() {
    if (!obj_) return true;
    Reports reports;
    HostCall call(reports);
    KX_close(obj_);
    obj_ = nullptr;
    return true;
}

class PixarOutput final : public ImageOutput {
   public:
    PixarOutput() = default;
    ~PixarOutput() override { close(); }
    const char *format_name() const override { return kFormat; }
    int supports(string_view feature) const override { return feature == "alpha"; }
    bool open(const std::string &name, const ImageSpec &wanted, OpenMode mode = Create) override;
    bool open(const std::string &name, int subimages, const ImageSpec *wanted) override {
        if (subimages == 1 && wanted) return open(name, wanted[0]);
        errorfmt("{}", PIXAR_TEXT(oiio_subimages, name.c_str(), subimages));
        return false;
    }
    bool write_scanline(int y, int z, TypeDesc format, const void *data, stride_t xstride) override;
    bool close() override;

   private:
    bool check_spec(const std::string &name);
    bool open_host(const std::string &name, int bits, float gamma, Reports &reports);
    void fill_rows(const void *native);
    template <class T, class Store>
    void split(const T *in, uint32_t full, Store store);
    // Gives the file up and removes it, so that no partial picture is left.
    void discard() {
        {
            Reports reports;
            HostCall call(reports);
            KX_abandon(obj_);
        }
        obj_ = nullptr;
        remove_output();
    }
    // never a device or a pipe someone named as the output
    void remove_output() const {
        if (Filesystem::is_regular(name_)) Filesystem::remove(name_);
    }

    image_object *obj_ = nullptr;
    std::string name_;
    bool wide_ = false;         // 12-bit samples
    bool premultiply_ = false;  // the caller's alpha is unassociated
    int channels_ = 3;          // of the picture: grey is written as RGB, grey and alpha as RGBA
    int orientation_ = 1;
    int next_row_ = 0;
    unsigned int dither_ = 0;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> planes_;  // one row per channel, allocated once
    void *rows_[4] = {};
};

bool PixarOutput::check_spec(const std::string &name) {
    const int n = m_spec.nchannels;
    if (n < 1 || n > 4) {
        errorfmt("{}", PIXAR_TEXT(oiio_channels, name.c_str(), n));
        return false;
    }
    // grey and alpha, or RGBA: the alpha is the last channel, the matte
    if ((n == 2 || n == 4) && m_spec.alpha_channel != -1 && m_spec.alpha_channel != n - 1) {
        errorfmt("{}", PIXAR_TEXT(oiio_alpha_channel, name.c_str(), m_spec.alpha_channel));
        return false;
    }
    if (m_spec.width < 1 || m_spec.height < 1 || m_spec.width > kMaxSide || m_spec.height > kMaxSide) {
        errorfmt("{}", PIXAR_TEXT(oiio_size, name.c_str(), kMaxSide, m_spec.width, m_spec.height));
        return false;
    }
    if (m_spec.depth != 1) {
        errorfmt("{}", PIXAR_TEXT(oiio_volume, name.c_str(), m_spec.depth));
        return false;
    }
    if (m_spec.tile_width || m_spec.tile_height || m_spec.tile_depth > 1) {
        errorfmt("{}", PIXAR_TEXT(oiio_tiles, name.c_str()));
        return false;
    }
    if (m_spec.deep) {
        errorfmt("{}", PIXAR_TEXT(oiio_deep, name.c_str()));
        return false;
    }
    return true;
}

// The host's open, under the lock (errors are given after it is released).
bool PixarOutput::open_host(const std::string &name, int bits, float gamma, Reports &reports) {
    HostCall call(reports);
    if (!host_ready(reports)) return false;
    // the picture is stored from (0, 0): the format keeps no origin; gamma 0: the picture claims none
    image_info *info =
        KX_new_rgb_info(m_spec.width, m_spec.height, bits, channels_ == 4 ? 1 : 0, gamma, kKey);
    if (!info) return false;
    orientation_ = info->orientation;
    obj_ = KX_open_write(name.c_str(), kKey, -1, info);
    ERR_free(info);
    if (!obj_ && reports.empty()) KX_REPORT(KX_ERROR, oiio_cannot_write, name.c_str());
    return obj_ != nullptr;
}

bool PixarOutput::open(const std::string &name, const ImageSpec &wanted, OpenMode mode) {
    close();
    if (mode != Create) {
        errorfmt("{}", PIXAR_TEXT(oiio_open_mode, name.c_str()));
        return false;
    }
    m_spec = wanted;
    if (!check_spec(name)) return false;
    // 8-bit, or 12-bit on request; other data is converted to 8-bit, as
    // OpenImageIO's writers of fixed depths do
    wide_ = m_spec.format == TypeDesc::UINT16 && m_spec.get_int_attribute("oiio:BitsPerSample", 0) == 12;
    if (!wide_) {
        m_spec.set_format(TypeDesc::UINT8);
        m_spec.attribute("oiio:BitsPerSample", 8);
    }
    // grey is written as RGB, and grey and alpha as RGBA, as kximg writes them
    const int nc = m_spec.nchannels;
    const bool alpha = nc == 2 || nc == 4;
    channels_ = alpha ? 4 : 3;
    premultiply_ = alpha && m_spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    dither_ = m_spec.format == TypeDesc::UINT8 ? unsigned(m_spec.get_int_attribute("oiio:dither", 0)) : 0u;
    // a gamma the label cannot keep is dropped: the picture then claims none (0)
    const float asked = m_spec.get_float_attribute("oiio:Gamma", 0.0f);
    const float gamma = kxpic::gamma_passes(asked) ? asked : 0.0f;
    const int bits = wide_ ? 12 : 8;
    const size_t plane = size_t(m_spec.width) * (wide_ ? 2 : 1);
    try {
        planes_.assign(plane * size_t(channels_), 0);
        scratch_.reserve(m_spec.scanline_bytes(true));
        name_ = name;
    } catch (const std::bad_alloc &) {
        errorfmt("{}", PIXAR_TEXT(oiio_no_memory, name.c_str()));
        return false;
    }
    for (int c = 0; c < channels_; ++c) rows_[c] = planes_.data() + plane * size_t(c);

    Reports reports;
    if (!open_host(name, bits, gamma, reports)) {
        errorfmt("{}", reports.text());
        return false;
    }
    if (gamma != asked)
        warn([&] {
            KX_REPORT(KX_WARNING, oiio_gamma_not_written, name.c_str(), double(asked), kxpic::kMinGamma,
                      kxpic::kMaxGamma);
        });
    next_row_ = 0;
    return true;
}

// One native scanline of samples of T (full their largest value) into the
// picture's channel rows through store: grey to red, green and blue, colour
// premultiplied by an unassociated alpha.
template <class T, class Store>
void PixarOutput::split(const T *in, uint32_t full, Store store) {
    const int nc = m_spec.nchannels;
    const bool alpha = nc == 2 || nc == 4;
    for (size_t x = 0; x < size_t(m_spec.width); ++x) {
        const T *px = in + x * size_t(nc);
        const uint32_t a = alpha ? px[nc - 1] : full;
        for (int c = 0; c < channels_; ++c) {
            uint32_t v = c == 3 ? a : px[nc <= 2 ? 0 : c];
            if (premultiply_ && c < 3) v = (v * a + full / 2) / full;
            static_cast<T *>(rows_[c])[x] = store(v);
        }
    }
}

// Splits one native scanline into the channel rows, scaling 16-bit samples
// to 12 bits on the way.
void PixarOutput::fill_rows(const void *native) {
    if (wide_)
        split(static_cast<const uint16_t *>(native), 65535u, narrow16);
    else
        split(static_cast<const unsigned char *>(native), 255u, [](uint32_t v) { return (unsigned char)v; });
}

bool PixarOutput::write_scanline(int y, int z, TypeDesc format, const void *data, stride_t xstride) {
    if (!obj_) {
        errorfmt("{}", PIXAR_TEXT(oiio_not_open));
        return false;
    }
    if (z != 0 || y != m_spec.y + next_row_) {
        errorfmt("{}", PIXAR_TEXT(oiio_scan_order, name_.c_str(), m_spec.y + next_row_, y));
        return false;
    }
    const void *native = to_native_scanline(format, data, xstride, scratch_, dither_, y, z);
    if (!native) {
        errorfmt("{}", PIXAR_TEXT(oiio_scan_convert, name_.c_str(), y));
        return false;
    }
    fill_rows(native);
    Reports reports;
    kx_int32 rc;
    {
        HostCall call(reports);
        rc = KX_write_scan(obj_, TAV_host_scanline(orientation_, 0, m_spec.height - 1, next_row_), rows_);
        if (rc != 0 && reports.empty()) KX_REPORT(KX_ERROR, oiio_scan_unwritten, name_.c_str(), y);
    }
    if (rc != 0) {
        errorfmt("{}", reports.text());
        return false;
    }
    ++next_row_;
    return true;
}

bool PixarOutput::close() {
    if (!obj_) return true;
    if (next_row_ < m_spec.height) {
        // given up before the last scanline: the file would be incomplete
        discard();
        errorfmt("{}", PIXAR_TEXT(oiio_incomplete, name_.c_str(), next_row_, m_spec.height));
        return false;
    }
    Reports reports;
    kx_int32 rc;
    {
        HostCall call(reports);
        rc = KX_close(obj_);
        if (rc != 1 && reports.empty()) KX_REPORT(KX_ERROR, oiio_unfinished, name_.c_str());
    }
    obj_ = nullptr;
    if (rc == 1) return true;
    // the file could not be finished: it is incomplete, and goes
    remove_output();
    errorfmt("{}", reports.text());
    return false;
}

}  // namespace

OIIO_PLUGIN_EXPORTS_BEGIN

OIIO_EXPORT int pixar_imageio_version = OIIO_PLUGIN_VERSION;

OIIO_EXPORT const char *pixar_imageio_library_version() {
    return "kxtav " KX_VERSION;
}

OIIO_EXPORT ImageInput *pixar_input_imageio_create() {
    return new PixarInput;
}

OIIO_EXPORT const char *pixar_input_extensions[] = {"pic", nullptr};

OIIO_EXPORT ImageOutput *pixar_output_imageio_create() {
    return new PixarOutput;
}

OIIO_EXPORT const char *pixar_output_extensions[] = {"pic", nullptr};

OIIO_PLUGIN_EXPORTS_END

OIIO_PLUGIN_NAMESPACE_END
