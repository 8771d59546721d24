// Pixar pictures as rows, through the loaded plug-in and the host API, so
// that a conversion treats them like the PPM, PAM and PNG streams of
// img_io.h.
#ifndef KXIMG_PIC_IO_H
#define KXIMG_PIC_IO_H

#include <memory>
#include <string>

#include "img_io.h"

namespace kximg {

/// The Pixar plug-in's key.
inline constexpr const char *kPicKey = "pxr";

/// Reads a Pixar picture through the plug-in: frame >= 0 has the plug-in
/// build the frame's name from the pattern. Null after a report.
std::unique_ptr<RowReader> open_pic_reader(const std::string &name, int frame);
/// Writes a Pixar picture through the plug-in to path (frame >= 0: that
/// frame of the pattern path), labelled with desc.gamma. Rows are given with
/// desc.maxval 255 (an 8-bit file) or 4095 (12 bits). Null after a report.
std::unique_ptr<RowWriter> open_pic_writer(const std::string &path, int frame, const ImageDesc &desc);

/// Makes row (0 to the height) the next one that a Pixar picture's reader
/// gives, for a part of the picture read on its own; false for any other
/// reader and any other row.
bool pic_start_at(RowReader &reader, int row);

/// What `info` shows of a Pixar picture beyond its rows' description.
struct PicFacts {
    int x_min, x_max, y_min, y_max;
    double gamma, aspect;
    bool has_gamma;
    std::string compression, aspect_name, format_type, label;
    int orientation, bits;
    bool matte;
};
bool pic_facts(const RowReader &reader, PicFacts &facts);

}  // namespace kximg

#endif
