// Pixar pictures as rows, through the loaded plug-in and the host API, so
// that a conversion treats them like the PPM, PAM and PNG streams of
// img_io.h. Row 0 is the first stored scanline: which host scanline number
// that is depends on the orientation of the format's key (TAV_find).
#include "pic_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "GENSRC/tav_literals.h"
#include "kx_host.h"
#include "pic_label.h"
#include "report.h"
#include "row_ops.h"

namespace kximg {

namespace {

// the names the plug-in takes for the standard streams
constexpr const char *kStdin = TAV_LITERAL_HARD_DEV_STDIN;
constexpr const char *kStdout = TAV_LITERAL_HARD_DEV_STDOUT;

// The key to open a name with: none when its extension finds the plug-in,
// else the Pixar key (standard streams, --from/--to with other names).
const char *key_for(const std::string &name) {
    return KX_plugin_for_name(name.c_str()) ? nullptr : kPicKey;
}

bool seekable(int fd) {
    return lseek(fd, 0, SEEK_CUR) != off_t(-1);
}

// Whether the Pixar plug-in is loaded; false after a report naming the file
// as the user gave it. The host's own refusal would name the plug-in's key,
// which no user knows the format by.
bool plugin_loaded(const char *name) {
    if (KX_find_plugin(kPicKey)) return true;
    KX_REPORT(KX_ERROR, cli_no_pic_plugin, name, KX_plugin_dir() ? KX_plugin_dir() : "");
    return false;
}

class PicReader final : public RowReader {
   public:
    PicReader() = default;
    PicReader(const PicReader &) = delete;
    PicReader &operator=(const PicReader &) = delete;
    ~PicReader() override {
        if (obj_) KX_close(obj_);
    }

    bool open(const std::string &name, int frame) {
        const bool std_in = name == "-";
        if (std_in && !seekable(STDIN_FILENO)) {
            KX_REPORT(KX_ERROR, cli_stdin_seekable, "-");
            return false;
        }
        if (!plugin_loaded(std_in ? "-" : name.c_str())) return false;
        const std::string path = std_in ? kStdin : name;
        // the header first: the plug-in reads a 12-bit file when asked for
        // 12-bit samples, and only then (an 8-bit file asked for 12 would
        // come as bytes in rows of two-byte samples)
        kxpic::PicHeader header;
        const bool twelve_bit = kxpic::read_header(path.c_str(), frame, header) && header.twelve_bit;
        obj_ = KX_open_read_bits(path.c_str(), std_in ? kPicKey : key_for(name), frame, twelve_bit ? 12 : 0);
        if (!obj_) return false;
        const image_info *ii = obj_->info;
        const tav_window &w = ii->image_window;
        desc_.width = int(w.x_max - w.x_min + 1);
        desc_.height = int(w.y_max - w.y_min + 1);
        desc_.channels = ii->matte_count > 0 ? 4 : 3;
        wide_ = twelve_bit && ii->chan_width == 12;
        desc_.maxval = wide_ ? 4095 : 255;
        // 1.0 is also what a file without a gamma in its label reads as: only
        // the label tells whether the gamma is the picture's or nobody's
        label_ = header.label;
        desc_.has_gamma = header.has_gamma;
        desc_.gamma = ii->gamma;
        desc_.file_channels = desc_.channels;
        desc_.file_bits = wide_ ? 12 : 8;
        desc_.associated = true;
        desc_.label = label_;
        desc_.file_format = Format::Pic;
        name_ = name;
        return true;
    }

    const ImageDesc &desc() const override { return desc_; }

    bool read_row(uint16_t *samples) override {
        kx_byte **rows = next_scan();
        if (!rows) return false;
        const size_t width = size_t(desc_.width);
        if (wide_) {
            // the plug-in's 12-bit channel rows hold 16-bit words as stored,
            // which no writer of ours fills past 12 bits
            const uint16_t *planes[4];
            for (int c = 0; c < desc_.channels; ++c) planes[c] = reinterpret_cast<const uint16_t *>(rows[c]);
            interleave_row(planes, samples, width);
            const size_t n = width * size_t(desc_.channels);
            if (const long bad = rows::first_above(samples, n, unsigned(desc_.maxval)); bad >= 0) {
                KX_REPORT(KX_ERROR, img_sample_range, name_.c_str(), unsigned(samples[bad]), desc_.maxval,
                          row_ - 1);
                return false;
            }
        } else {
            interleave_row(const_cast<const kx_byte *const *>(rows), samples, width);
        }
        return true;
    }

    bool read_row8(uint8_t *samples) override {
        if (wide_) return RowReader::read_row8(samples);
        kx_byte **rows = next_scan();
        if (!rows) return false;
        interleave_row(const_cast<const kx_byte *const *>(rows), samples, size_t(desc_.width));
        return true;
    }

    // the plug-in finds every scanline through its offset index
    bool reads_past_failure() const override { return true; }

    const image_object *object() const { return obj_; }
    const std::string &label() const { return label_; }
    void start_at(int row) { row_ = row; }

   private:
    // The channel rows of the next stored row; null when it cannot be
    // read (reported by the plug-in), and the row after it is next.
    kx_byte **next_scan() {
        if (!obj_ || row_ >= desc_.height) return nullptr;
        const image_info *ii = obj_->info;
        kx_byte **rows = nullptr;
        kx_int32 y = TAV_host_scanline(ii->orientation, ii->image_window.y_min, ii->image_window.y_max, row_);
        ++row_;
        if (KX_read_scan(obj_, y, &rows) != 0 || !rows) return nullptr;
        return rows;
    }

    template <typename In, typename Out>
    void interleave_row(const In *const *planes, Out *out, size_t width) const {
        if (desc_.channels == 4)
            rows::interleave<4>(planes, out, width);
        else
            rows::interleave<3>(planes, out, width);
    }

    image_object *obj_ = nullptr;
    ImageDesc desc_;
    std::string name_;   // as given, for reports
    std::string label_;  // the file's label text
    bool wide_ = false;
    int row_ = 0;
};

class PicWriter final : public RowWriter {
   public:
    PicWriter() = default;
    PicWriter(const PicWriter &) = delete;
    PicWriter &operator=(const PicWriter &) = delete;
    ~PicWriter() override {
        // an unfinished file is incomplete; its temporary is removed by the caller
        if (obj_) KX_abandon(obj_);
    }

    bool open(const std::string &path, int frame, const ImageDesc &desc) {
        const bool std_out = path == kStdout;
        // the header is written last, at the start: appending cannot do that
        if (std_out && (!seekable(STDOUT_FILENO) || (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) != 0)) {
            KX_REPORT(KX_ERROR, cli_stdout_seekable, "-");
            return false;
        }
        // a temporary's name is shown as its target's
        if (!plugin_loaded(std_out ? "-" : path.c_str())) return false;
        desc_ = desc;
        wide_ = desc.maxval == 4095;
        const int bits = wide_ ? 12 : 8;
        // 0: the file records no gamma
        image_info *info = KX_new_rgb_info(desc.width, desc.height, bits, desc.channels == 4 ? 1 : 0,
                                           desc.has_gamma ? float(desc.gamma) : 0.0f, kPicKey);
        if (!info) return false;
        orientation_ = info->orientation;
        // by the Pixar plug-in's key, whatever else claims the extension: a
        // write by name goes to the first claimant, which need not be it
        obj_ = KX_open_write(path.c_str(), kPicKey, frame, info);
        ERR_free(info);
        if (!obj_) return false;
        // the one buffer of the conversion on this side: a row per channel
        const size_t plane = size_t(desc.width) * (wide_ ? 2 : 1);
        planes_ = std::make_unique<uint8_t[]>(plane * size_t(desc.channels));
        for (int c = 0; c < desc.channels; ++c) rows_[c] = planes_.get() + plane * size_t(c);
        return true;
    }

    const ImageDesc &desc() const override { return desc_; }

    bool write_row(const uint16_t *samples) override {
        if (!obj_ || row_ >= desc_.height) return false;
        const size_t width = size_t(desc_.width);
        if (wide_) {
            uint16_t *planes[4];
            for (int c = 0; c < desc_.channels; ++c) planes[c] = static_cast<uint16_t *>(rows_[c]);
            split_row(samples, planes, width);
        } else {
            split_row(samples, byte_planes().data(), width);
        }
        return put_scan();
    }

    bool write_row8(const uint8_t *samples) override {
        if (wide_) return RowWriter::write_row8(samples);
        if (!obj_ || row_ >= desc_.height) return false;
        split_row(samples, byte_planes().data(), size_t(desc_.width));
        return put_scan();
    }

    bool finish() override {
        if (!obj_) return false;
        image_object *obj = obj_;
        obj_ = nullptr;
        // on -6 the host leaves the object (and its stream) alone; the file is
        // incomplete and its temporary is removed by the caller
        return KX_close(obj) == 1;
    }

   private:
    // the channel rows as bytes, for 8-bit samples
    std::array<kx_byte *, 4> byte_planes() const {
        std::array<kx_byte *, 4> p{};
        for (int c = 0; c < desc_.channels; ++c) p[size_t(c)] = static_cast<kx_byte *>(rows_[c]);
        return p;
    }

    template <typename In, typename Out>
    void split_row(const In *samples, Out *const *planes, size_t width) const {
        if (desc_.channels == 4)
            rows::deinterleave<4>(samples, planes, width);
        else
            rows::deinterleave<3>(samples, planes, width);
    }

    bool put_scan() {
        kx_int32 y = TAV_host_scanline(orientation_, 0, desc_.height - 1, row_);
        if (KX_write_scan(obj_, y, rows_) != 0) return false;
        ++row_;
        return true;
    }

    image_object *obj_ = nullptr;
    ImageDesc desc_;
    bool wide_ = false;
    int orientation_ = 1;
    int row_ = 0;
    std::unique_ptr<uint8_t[]> planes_;
    void *rows_[4] = {};
};

}  // namespace

std::unique_ptr<RowReader> open_pic_reader(const std::string &name, int frame) {
    auto r = std::make_unique<PicReader>();
    if (!r->open(name, frame)) return nullptr;
    return r;
}

std::unique_ptr<RowWriter> open_pic_writer(const std::string &path, int frame, const ImageDesc &desc) {
    auto w = std::make_unique<PicWriter>();
    if (!w->open(path, frame, desc)) return nullptr;
    return w;
}

bool pic_start_at(RowReader &reader, int row) {
    auto *pic = dynamic_cast<PicReader *>(&reader);
    if (!pic || row < 0 || row > pic->desc().height) return false;
    pic->start_at(row);
    return true;
}

bool pic_facts(const RowReader &reader, PicFacts &f) {
    const auto *pic = dynamic_cast<const PicReader *>(&reader);
    if (!pic || !pic->object()) return false;
    const image_object *obj = pic->object();
    const image_info *ii = obj->info;
    f.x_min = ii->image_window.x_min;
    f.x_max = ii->image_window.x_max;
    f.y_min = ii->image_window.y_min;
    f.y_max = ii->image_window.y_max;
    f.gamma = ii->gamma;
    f.has_gamma = pic->desc().has_gamma;
    f.label = pic->label();
    f.aspect = ii->aspect;
    f.compression = obj->compression ? obj->compression : "";
    f.aspect_name = ii->aspect_name ? ii->aspect_name : "";
    f.format_type = ii->format_type ? ii->format_type : "";
    f.orientation = ii->orientation;
    f.bits = ii->chan_width;
    f.matte = ii->matte_count > 0;
    return true;
}

}  // namespace kximg
