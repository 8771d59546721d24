// PNG files written with libpng itself; see png_write.h.
#include "png_write.h"

#include <cstdio>

namespace kxtest {

bool libpng_write(const PngWriteJob &j) {
    FILE *f = fopen(j.path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, where setjmp then returns nonzero; the structs
    // and the file are released in this one place.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, j.w, j.h, j.bits, j.color, j.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Optional chunks have to be set before png_write_info, which writes them out.
    if (j.palette) png_set_PLTE(png, info, j.palette, j.palette_size);
    if (j.trans_alpha || j.trans_color) png_set_tRNS(png, info, j.trans_alpha, j.trans_count, j.trans_color);
    if (j.file_gamma > 0) png_set_gAMA(png, info, j.file_gamma);
    png_write_info(png, info);
    png_write_image(png, j.rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose flushes what is still buffered, so a full disk may show only here.
    return fclose(f) == 0;
}

}  // namespace kxtest
