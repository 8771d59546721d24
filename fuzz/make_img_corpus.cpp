// Writes the seed corpus of the image readers' fuzz target (run by hand into
// corpus_img/): PPM at 8 and 16 bits, PAM of every tuple type, PGM and PBM,
// the plain (text) netpbm kinds, and PNG of several colour types and depths,
// interlaced, with palette and tRNS, with gAMA, the PNG ones with the tests'
// libpng writer. The pictures are a few pixels, so that the seeds stay short.
#include <cstdio>
#include <string>
#include <vector>

#include "png_write.h"

namespace {

struct PngSeed {
    const char *name;
    int color, bits;
    bool interlace, trns;
    // Handed to the writer as it stands; 0 in the seeds that are not about gamma.
    double file_gamma;
};

// The samples depend only on position, channel and depth, so each run draws the same picture.
bool png_seed(const std::string &dir, const PngSeed &s) {
    const png_uint_32 w = 7, h = 5;
    const int sc = kxtest::stored_channels(s.color);
    // Both the mask that keeps a sample within its depth and the last palette index: 15 at 4 bits.
    const unsigned max = (1u << s.bits) - 1;
    // Rounded up to whole bytes: 7 grey pixels of 4 bits are 28 bits, so 4 bytes.
    const size_t rowbytes = (size_t(w) * size_t(sc) * size_t(s.bits) + 7) / 8;
    // The zeros matter: depths below 8 are ORed into the bytes.
    std::vector<png_byte> data(rowbytes * h);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) {
        png_bytep row = data.data() + rowbytes * y;
        rows[y] = row;
        for (png_uint_32 x = 0; x < w; ++x)
            for (int c = 0; c < sc; ++c) {
                // The product is taken before the mask. For x = 1, y = 0, c = 0 it is 37 * 257 =
                // 0x2525, which gives 0x25 at 8 bits and 5 at 4 bits.
                unsigned v = (x * 37u + y * 101u + unsigned(c) * 59u) * 257u & max;
                size_t i = size_t(x) * size_t(sc) + size_t(c);
                if (s.bits == 16) {
                    // PNG stores 16-bit samples with the high byte first.
                    row[2 * i] = png_byte(v >> 8);
                    row[2 * i + 1] = png_byte(v);
                } else if (s.bits == 8) {
                    row[i] = png_byte(v);
                } else {
                    size_t bit = i * size_t(s.bits);
                    // The first sample takes the highest bits. At 2 bits, sample 5 starts at bit
                    // 10, so it goes into byte 1, shifted left by 8 - 2 - 2 = 4. Depths 1, 2 and 4
                    // never straddle two bytes.
                    row[bit / 8] = png_byte(row[bit / 8] | v << (8 - s.bits - int(bit % 8)));
                }
            }
    }
    const std::string path = dir + "/" + s.name;
    kxtest::PngWriteJob job{
        path.c_str(), w, h,       s.bits, s.color, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
        nullptr,      0, nullptr, 0,      nullptr, s.file_gamma,
        rows.data()};
    // The job holds bare pointers to palette, alpha and key, so they are declared out here to live
    // until libpng_write has run.
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    png_color_16 key{};
    if (s.color == PNG_COLOR_TYPE_PALETTE) {
        // One colour for every index a sample can hold, 16 of them at 4 bits, so no pixel points
        // past the palette.
        for (unsigned i = 0; i <= max; ++i)
            palette.push_back({png_byte(i * 7), png_byte(255 - i * 3), png_byte(i * 11)});
        job.palette = palette.data();
        job.palette_size = int(palette.size());
        if (s.trns) {
            // Only the lower half of the palette gets an alpha, 8 of 16 entries at 4 bits; PNG
            // takes the rest as opaque.
            for (unsigned i = 0; i <= max / 2; ++i) alpha.push_back(png_byte(i * 29 + 3));
            job.trans_alpha = alpha.data();
            job.trans_count = int(alpha.size());
        }
    } else if (s.trns) {
        key.gray = key.red = png_uint_16(rows[1][0]);
        job.trans_color = &key;
    }
    return kxtest::libpng_write(job);
}

// Writes header and then samples made-up values of bytes bytes each. Nothing checks them against
// the header, so the caller must work out width * height * depth itself. With samples 0 the header
// is the whole file.
bool text_seed(const std::string &dir, const char *name, const std::string &header, size_t samples,
               int bytes) {
    std::string body = header;
    for (size_t i = 0; i < samples; ++i) {
        unsigned v = unsigned(i * 53 + 7);
        // The high byte goes first, as netpbm has it: sample 5 is 272, or 0x110, written as 0x01
        // 0x10.
        if (bytes == 2) body += char((v >> 8) & 0x0f);  // stays within MAXVAL 4095
        body += char(v & (bytes == 2 ? 0xff : 0x7f));   // and within MAXVAL 127
    }
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
    // fclose comes first in the condition, so that the file is closed after a short write too, and
    // an error that shows only at the last flush counts.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // With &= each call is still made after a failure, so one bad seed does not keep the others
    // from being written.
    bool ok = true;
    ok &= text_seed(dir, "rgb.ppm", "P6\n# a comment\n3 2\n127\n", 3 * 2 * 3, 1);
    ok &= text_seed(dir, "rgb16.ppm", "P6 2 2 4095\n", 2 * 2 * 3, 2);
    ok &= text_seed(dir, "grey.pam",
                    "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 127\nTUPLTYPE GRAYSCALE\nENDHDR\n", 6, 1);
    ok &= text_seed(dir, "grey_alpha.pam",
                    "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", 8, 1);
    ok &= text_seed(dir, "rgb.pam",
                    "P7\n# a comment\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 12, 1);
    ok &= text_seed(dir, "rgba16.pam",
                    "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 4095\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 8, 2);
    ok &= text_seed(dir, "no_tupltype.pam", "P7\nWIDTH 1\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n", 6, 1);
    ok &= text_seed(dir, "grey.pgm", "P5\n3 2\n127\n", 3 * 2, 1);
    ok &= text_seed(dir, "grey16.pgm", "P5 2 2 4095\n", 2 * 2, 2);
    // Here a sample is a byte of eight pixels: a row of 10 pixels takes 2 bytes, and there are 2
    // rows.
    ok &= text_seed(dir, "bits.pbm", "P4\n# a comment\n10 2\n", 2 * 2, 1);
    // the plain kinds are all text
    ok &= text_seed(dir, "plain.pbm", "P1\n3 2\n1 0 1\n0 1 0\n", 0, 1);
    ok &= text_seed(dir, "plain.pgm", "P2\n# a comment\n2 2\n15\n0 7\n15 3\n", 0, 1);
    ok &= text_seed(dir, "plain.ppm", "P3\n2 1\n255\n255 0 0  0 128 255\n", 0, 1);
    // A new entry must be a pair of colour type and depth that PNG allows, and trns does not go
    // with the types that have an alpha channel.
    const PngSeed pngs[] = {
        {"rgb8.png", PNG_COLOR_TYPE_RGB, 8, false, false, 0},
        {"rgba16.png", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, 0},
        {"grey1.png", PNG_COLOR_TYPE_GRAY, 1, false, false, 0},
        {"grey16_trns.png", PNG_COLOR_TYPE_GRAY, 16, false, true, 0},
        {"grey_alpha8_gama.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, 0.45455},
        {"rgb8_trns.png", PNG_COLOR_TYPE_RGB, 8, false, true, 0},
        {"palette4_trns.png", PNG_COLOR_TYPE_PALETTE, 4, false, true, 0},
        {"palette2_trns_interlaced.png", PNG_COLOR_TYPE_PALETTE, 2, true, true, 0},
        {"rgb8_interlaced.png", PNG_COLOR_TYPE_RGB, 8, true, false, 0},
        {"grey4_interlaced.png", PNG_COLOR_TYPE_GRAY, 4, true, false, 0},
    };
    for (const PngSeed &s : pngs) ok &= png_seed(dir, s);
    if (!ok) {
        perror(dir.c_str());
        return 1;
    }
    return 0;
}
