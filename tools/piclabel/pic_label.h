// The label text of a Pixar picture, read from the file itself. The reader
// describes a picture by its fixed literals, so programs that show the label
// or ask whether it records a gamma read the 246 bytes at offset 6 here.
#ifndef KX_PIC_LABEL_H
#define KX_PIC_LABEL_H

#include <string>

#include "kx_tav.h"

namespace kxpic {

/// The label of the Pixar picture open on fd, up to its first zero byte,
/// read without moving the descriptor's offset. False (label empty) when
/// the header cannot be read whole or is not a Pixar picture's.
bool read_label(int fd, std::string &label);

/// The same for the file that a reader open of obj found: standard input
/// for "/dev/stdin", else the first of the open's paths that opens.
bool read_label(const image_object *obj, std::string &label);

/// The gamma a label records ("Kestrelix: gamma %f", finite and above 0);
/// 0 when it records none, as the bare prefix does.
float recorded_gamma(const std::string &label);

}  // namespace kxpic

#endif
