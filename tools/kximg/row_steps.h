// What a row goes through between a reader and a writer (or a digest): the
// colour associated with the matte at the depth of a straight input, the
// samples scaled to the output's MAXVAL, the colour separated from the matte
// at the depth of a straight output, and the matte dropped. The matte's
// meaning changes where the straight file's samples are, as OpenImageIO's
// PNG reader and writer change it.
#ifndef KXIMG_ROW_STEPS_H
#define KXIMG_ROW_STEPS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "img_io.h"
#include "matte.h"

namespace kximg {

class RowSteps {
   public:
    /// The steps from rows of in to rows of out: channels, MAXVAL, whether
    /// each side's matte is associated, and the gamma of the straight side
    /// (1 where it records none).
    void prepare(const ImageDesc &in, const ImageDesc &out);
    /// Whether the rows can move as bytes (MAXVAL 255 on both sides).
    bool bytes() const { return bytes_; }
    /// The steps on a row of width pixels of the input's channels, in place;
    /// it is left with the output's channels (the matte dropped), or with
    /// the input's when the output has more (a matte the caller adds).
    void apply(uint8_t *row, size_t width) const;
    void apply(uint16_t *row, size_t width) const;

   private:
    MatteConversion associate_;    // at the input's MAXVAL
    std::vector<uint16_t> scale_;  // input MAXVAL to output MAXVAL; empty: the same
    MatteConversion separate_;     // at the output's MAXVAL
    int channels_ = 3;             // the input's
    bool drop_alpha_ = false;
    bool bytes_ = true;
};

/// The scale from samples of in_maxval to out_maxval (v * out / in,
/// rounded); empty when the two are the same.
std::vector<uint16_t> scale_table(int in_maxval, int out_maxval);

}  // namespace kximg

#endif
