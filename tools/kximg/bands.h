// One big Pixar picture decoded on many cores: bands of its rows, each in a
// worker process with an open of the file of its own, written at their
// offsets into a PPM or PAM output. The offset index of a .pic file lets any
// band be decoded on its own; PPM and PAM rows have a fixed size, so every
// row's place in the output is known before it is decoded.
#ifndef KXIMG_BANDS_H
#define KXIMG_BANDS_H

#include <string>

#include "img_io.h"
#include "row_steps.h"

namespace kximg {

class SafeOutput;

enum class BandRun {
    NotTaken,  // nothing written: the caller copies the rows itself
    Done,      // every row is in the output
    Failed,    // reported; the output is incomplete and is to be dropped
};

/// Decodes the rows of reader, a Pixar picture opened from the file input,
/// into target in up to jobs worker processes, when that pays: a picture
/// of at least KXIMG_BAND_PIXELS pixels (by default a size measured on
/// many cores) into a regular file of PPM or PAM rows of 8-bit samples,
/// whose header the writer of out_desc has put into target's stream. The
/// rows are those that copying the reader's rows in order would give, and
/// so are the reports: a failure shows what one process would have shown.
/// Every row goes through steps (the matte divided out, a dropped matte), as
/// in one process; only steps on bytes can take bands. what labels the
/// progress line.
BandRun decode_in_bands(RowReader &reader, const std::string &input, SafeOutput &target, Format out_fmt,
                        const ImageDesc &out_desc, const RowSteps &steps, int jobs, const std::string &what);

}  // namespace kximg

#endif
