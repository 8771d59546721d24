// PNG files written with libpng itself, for the tests that read them with
// our reader or through kximg.
#ifndef KX_PNG_WRITE_H
#define KX_PNG_WRITE_H

#include <png.h>

namespace kxtest {

// Samples a pixel of the colour type holds in the file (a palette index is one).
inline int stored_channels(int color) {
    switch (color) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

// What libpng is asked to write; plain data, so that the function holding
// the setjmp has nothing to destroy.
struct PngWriteJob {
    const char *path;
    png_uint_32 w, h;
    int bits, color, interlace;
    const png_color *palette;
    int palette_size;
    const png_byte *trans_alpha;
    int trans_count;
    const png_color_16 *trans_color;
    double file_gamma;
    png_bytepp rows;
};

// false when libpng or the file fails.
bool libpng_write(const PngWriteJob &job);

}  // namespace kxtest

#endif
