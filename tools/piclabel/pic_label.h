// The header of a Pixar picture, read from the file itself, for what the
// reader does not describe: the reader describes a picture by the catalog's
// literals, so programs that show the label, ask whether it records a
// gamma, or need the storage kind read them here. Every offset and constant
// is the codec's (pxr_layout.h), and so are the label's gamma and the paths
// a reader open tries (pxr_header.h).
#ifndef KX_PIC_LABEL_H
#define KX_PIC_LABEL_H

#include <string>

#include "kx_tav.h"

namespace kxpic {

/// The gammas a front-end passes on, from a label or into one: what
/// `kximg convert --gamma` accepts, and what a .pic label and a PNG gAMA
/// both keep. One outside is dropped, with a warning, and never handed to a
/// library that refuses it.
inline constexpr double kMinGamma = 0.01;
inline constexpr double kMaxGamma = 100;
/// Compared as the 32-bit floats that labels and oiio:Gamma hold: a label's
/// 0.010000 is the float 0.01f, a little below the double 0.01.
constexpr bool gamma_passes(float gamma) {
    return gamma >= float(kMinGamma) && gamma <= float(kMaxGamma);
}

/// What the header of a Pixar picture holds beside what the reader describes.
struct PicHeader {
    bool magic = false;  // the file begins with the Pixar magic number (also when its header is cut short)
    std::string label;   // the label up to its first zero byte
    bool has_gamma = false;   // the label records a gamma (pxr::LabelGamma::recorded)
    float gamma = 0;          // that gamma; 0 when it records none
    int storage = 0;          // pic_storage as stored (signed, as the reader takes it)
    bool raw = false;         // scanlines stored raw, not packet-encoded
    bool twelve_bit = false;  // 12-bit samples, two bytes each
};

/// The header of the Pixar picture open on fd, read once (one pread of the
/// fields the reader open reads) and without moving the descriptor's
/// offset. False (header as default, but for magic) when the file is not a
/// Pixar picture or ends before those fields.
bool read_header(int fd, PicHeader &header);

/// The same for the file that a reader open of obj found: standard input
/// for "/dev/stdin", else the first of the open's paths that opens. Only a
/// regular file is read (a FIFO is opened without waiting for a writer, and
/// passed over).
bool read_header(const image_object *obj, PicHeader &header);

/// The same for the file that KX_open_read(name, key, handle_extra) is to
/// open, before it does: what a caller asks the reader for depends on it
/// (KX_open_read_bits for a 12-bit file).
bool read_header(const char *name, kx_int32 handle_extra, PicHeader &header);

/// The same for the file at path as it stands (no frame, no $KX_IMG_DIR).
bool read_header_at(const char *path, PicHeader &header);

/// read_header's label alone (empty when it fails).
bool read_label(const image_object *obj, std::string &label);

/// The gamma a label text records, as read_header tells it; 0 when it
/// records none, as the bare prefix does.
float recorded_gamma(const std::string &label);

}  // namespace kxpic

#endif
