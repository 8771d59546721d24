// A small builder of Pixar picture files for the reader's tests, the fuzz
// corpus and the benchmarks. It knows the layout on its own, apart from the
// codec, so that a fault shared by the writer and the reader cannot hide:
// header fields are set one by one, packets are laid down by hand (or by a
// plain encoder here), and nothing is checked, so broken files are as easy
// to make as good ones.
#ifndef PXR_FIXTURE_H
#define PXR_FIXTURE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pxrfix {

using Bytes = std::vector<uint8_t>;

// The header fields as stored; -1 in pic_width/pic_height copies the tile's.
struct Header {
    uint32_t magic = 59520;
    int pic_version = 1;
    std::string label = "Kestrelix: gamma 1.000000";
    int pic_height = -1, pic_width = -1;
    int tile_height = 1, tile_width = 1;
    int pic_format = 14;  // 15: matte
    int pic_storage = 0;  // 2: raw
    int blocking = 8192;
    int reserved_430 = 1;
    int x_offset = 0, y_offset = 0;
    uint32_t tile_ptr = 8192;
    bool big_endian_magic = false;  // stores magic most significant byte first
};

// The header of a single tile of width x height, RGB or with a matte, and
// the rest as the writer stores it.
Header header(int width, int height, bool matte = false);

// The header fields and the tile table: the first 520 bytes of a file.
Bytes header_area(const Header &h);

// A run entry: repeat byte and the pixel (all samples, or all but the last
// for the const_last kinds).
using RunEntry = std::pair<uint8_t, Bytes>;

class Builder {
   public:
    // Tile data starts at tile_ptr (at 520 when tile_ptr points into the header).
    explicit Builder(const Header &h);

    int pixel_size() const { return (header_.pic_format & 1) ? 4 : 3; }
    // Bytes of a pixel: two a sample when pic_storage says 12 bits (bit 0),
    // as big-endian words; the pixels given to dump and encode_lines are then
    // such words already.
    int pixel_bytes() const { return pixel_size() * ((header_.pic_storage & 1) ? 2 : 1); }
    size_t pos() const { return bytes_.size(); }
    const Header &header() const { return header_; }

    // Bytes laid down as they are (a hand-made head, garbage, padding).
    Builder &raw(const Bytes &b);
    Builder &zeros(size_t n);
    // Zero bytes up to the next multiple of the blocking.
    Builder &pad_to_block();
    // Head of a packet of kind and count (1..4096).
    Builder &head(int kind, int count);
    // The five packet kinds; pixels are interleaved samples.
    Builder &skip() { return head(0, 1); }
    Builder &dump(const Bytes &pixels);
    Builder &run(const std::vector<RunEntry> &entries);
    Builder &dump_const_last(uint8_t L, const Bytes &short_pixels);
    Builder &run_const_last(uint8_t L, const std::vector<RunEntry> &entries);

    // Encodes whole scanlines (interleaved, width * pixel_bytes bytes each,
    // in storage order) as runs of equal pixels and dumps of the rest, with
    // the writer's rule of padding a block a packet and one byte would not fit.
    Builder &encode_lines(const Bytes &image, int lines);
    // Raw scanlines: the bytes as they are.
    Builder &raw_lines(const Bytes &image) { return raw(image); }

    // The file, with tile_len set from its length.
    Bytes finish() const;
    bool write(const std::string &path) const;

   private:
    // The writer's block rule for a packet of len bytes.
    void fit(size_t len);

    Header header_;
    Bytes bytes_;
};

// Deterministic test pictures of width * height pixels of ps samples.
Bytes photo_like(int width, int height, int ps, uint32_t seed = 1);  // noisy gradients, short runs
Bytes render_like(int width, int height, int ps);                    // flat areas, long runs

bool write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);

}  // namespace pxrfix

#endif
