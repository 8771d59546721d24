// The steps of a row between a reader and a writer (row_steps.h).
#include "row_steps.h"

#include "row_ops.h"

namespace kximg {

std::vector<uint16_t> scale_table(int in_maxval, int out_maxval) {
    std::vector<uint16_t> scale;
    if (out_maxval == in_maxval) return scale;
    scale.resize(size_t(in_maxval) + 1);
    const uint64_t m = uint64_t(in_maxval), t = uint64_t(out_maxval);
    for (uint64_t v = 0; v <= m; ++v) scale[v] = uint16_t((v * t + m / 2) / m);
    return scale;
}

void RowSteps::prepare(const ImageDesc &in, const ImageDesc &out) {
    // a matte that goes out as it came in; a dropped one leaves the colour as it is
    const bool matte = in.channels == 4 && out.channels == 4;
    associate_.prepare(matte && !in.associated && out.associated ? MatteStep::Associate : MatteStep::None,
                       unsigned(in.maxval), in.has_gamma ? in.gamma : 1.0);
    separate_.prepare(matte && in.associated && !out.associated ? MatteStep::Separate : MatteStep::None,
                      unsigned(out.maxval), out.has_gamma ? out.gamma : 1.0);
    scale_ = scale_table(in.maxval, out.maxval);
    channels_ = in.channels;
    drop_alpha_ = out.channels < in.channels;
    bytes_ = in.maxval == 255 && out.maxval == 255;
}

void RowSteps::apply(uint8_t *row, size_t width) const {
    // at most one of the two is active, both at MAXVAL 255
    associate_.apply(row, width);
    separate_.apply(row, width);
    if (drop_alpha_) rows::drop_alpha_in_place(row, width);
}

void RowSteps::apply(uint16_t *row, size_t width) const {
    associate_.apply(row, width);
    if (!scale_.empty()) {
        const uint16_t *scale = scale_.data();
        for (size_t i = 0, n = width * size_t(channels_); i < n; ++i) row[i] = scale[row[i]];
    }
    separate_.apply(row, width);
    if (drop_alpha_) rows::drop_alpha_in_place(row, width);
}

}  // namespace kximg
