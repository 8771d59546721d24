// The test builder of Pixar picture files; see pxr_fixture.h.
#include "pxr_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pxrfix {

namespace {

// Low byte first; a negative v is stored in two's complement, -1 as FF FF.
void put16(Bytes &b, size_t at, int v) {
    b[at] = uint8_t(v & 0xFF);
    b[at + 1] = uint8_t((v >> 8) & 0xFF);
}

void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void append(Bytes &b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}

}  // namespace

Header header(int width, int height, bool matte) {
    Header h;
    h.tile_width = width;
    h.tile_height = height;
    h.pic_format = matte ? 15 : 14;
    return h;
}

Bytes header_area(const Header &h) {
    // Bytes no field covers stay zero, among them the length at 516, which finish() fills in.
    Bytes b(520, 0);
    if (h.big_endian_magic) {
        // Only the magic is turned round; the other fields stay little-endian.
        for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(h.magic >> (8 * (3 - i)));
    } else {
        put32(b, 0, h.magic);
    }
    put16(b, 4, h.pic_version);
    memcpy(&b[6], h.label.data(), std::min<size_t>(h.label.size(), 246));
    // A negative picture size means the tile's own, so one tile covers the picture unless a test
    // sets otherwise.
    put16(b, 416, h.pic_height < 0 ? h.tile_height : h.pic_height);
    put16(b, 418, h.pic_width < 0 ? h.tile_width : h.pic_width);
    put16(b, 420, h.tile_height);
    put16(b, 422, h.tile_width);
    put16(b, 424, h.pic_format);
    put16(b, 426, h.pic_storage);
    put16(b, 428, h.blocking);
    put16(b, 430, h.reserved_430);
    put16(b, 432, h.x_offset);
    put16(b, 434, h.y_offset);
    put32(b, 512, h.tile_ptr);
    return b;
}

Builder::Builder(const Header &h) : header_(h), bytes_(header_area(h)) {
    // Packets are appended at the end, so this puts the first one at tile_ptr. A pointer below 520
    // leaves it right behind the header.
    if (h.tile_ptr > bytes_.size()) bytes_.resize(h.tile_ptr, 0);
}

Builder &Builder::raw(const Bytes &b) {
    append(bytes_, b);
    return *this;
}

Builder &Builder::zeros(size_t n) {
    bytes_.resize(bytes_.size() + n, 0);
    return *this;
}

Builder &Builder::pad_to_block() {
    size_t block = size_t(header_.blocking > 0 ? header_.blocking : 8192);
    size_t r = bytes_.size() % block;
    if (r) zeros(block - r);
    return *this;
}

Builder &Builder::head(int kind, int count) {
    // count - 1 takes 12 bits, its high four sharing a byte with kind, so count runs from 1 to
    // 4096. Kind 1 with count 300 stores 299, 0x12B, as 2B 11.
    bytes_.push_back(uint8_t((count - 1) & 0xFF));
    bytes_.push_back(uint8_t((kind << 4) | (((count - 1) >> 8) & 0x0F)));
    return *this;
}

Builder &Builder::dump(const Bytes &pixels) {
    head(1, int(pixels.size()) / pixel_bytes());
    return raw(pixels);
}

Builder &Builder::run(const std::vector<RunEntry> &entries) {
    head(2, int(entries.size()));
    for (const auto &[r, px] : entries) {
        bytes_.push_back(r);
        append(bytes_, px);
    }
    return *this;
}

Builder &Builder::dump_const_last(uint8_t L, const Bytes &short_pixels) {
    // Each pixel comes one byte short, since L is written once ahead of them all; hence the
    // smaller divisor.
    head(3, int(short_pixels.size()) / (pixel_size() - 1));
    bytes_.push_back(L);
    return raw(short_pixels);
}

Builder &Builder::run_const_last(uint8_t L, const std::vector<RunEntry> &entries) {
    head(4, int(entries.size()));
    bytes_.push_back(L);
    for (const auto &[r, px] : entries) {
        bytes_.push_back(r);
        append(bytes_, px);
    }
    return *this;
}

// len is the whole packet, head included, and one byte more must remain in the block. With
// 8192-byte blocks and 8187 bytes used, a packet of 4 stays, while one of 5 moves to the next
// block.
void Builder::fit(size_t len) {
    size_t block = size_t(header_.blocking);
    size_t r = bytes_.size() % block;
    // a packet longer than a block starts on a boundary and runs across
    if (r != 0 && len + 1 > block - r) zeros(block - r);
}

Builder &Builder::encode_lines(const Bytes &image, int lines) {
    const size_t ps = size_t(pixel_bytes());
    const size_t width = size_t(header_.tile_width);
    // Each line is encoded on its own, so no packet crosses from one line to the next.
    for (int y = 0; y < lines; ++y) {
        const uint8_t *line = image.data() + size_t(y) * width * ps;
        auto same = [&](size_t a, size_t b) { return memcmp(line + a * ps, line + b * ps, ps) == 0; };
        size_t x = 0;
        while (x < width) {
            size_t run = 1;
            while (x + run < width && run < 256 && same(x, x + run)) ++run;
            if (run >= 2) {
                // Padding has to come before the head, or it would split the packet.
                fit(2 + 1 + ps);
                head(2, 1);
                // The byte holds the repeats after the first pixel, which is why a run stops at
                // 256.
                bytes_.push_back(uint8_t(run - 1));
                bytes_.insert(bytes_.end(), line + x * ps, line + x * ps + ps);
                x += run;
                continue;
            }
            // The literal stretch ends before a pixel that equals its successor, leaving that pair
            // to a run: A B C C becomes a dump of A B, then a run of two C.
            size_t n = 1;
            while (x + n < width && n < 4096 && !(x + n + 1 < width && same(x + n, x + n + 1))) ++n;
            fit(2 + n * ps);
            head(1, int(n));
            bytes_.insert(bytes_.end(), line + x * ps, line + (x + n) * ps);
            x += n;
        }
    }
    return *this;
}

Bytes Builder::finish() const {
    // Patching a copy leaves the builder free to go on appending and finish again.
    Bytes out = bytes_;
    // The length counts from byte 8192: 10000 bytes give 1808, and a shorter file gives 0.
    uint32_t len = out.size() > 8192 ? uint32_t(out.size() - 8192) : 0;
    put32(out, 516, len);
    return out;
}

bool Builder::write(const std::string &path) const {
    return write_file(path, finish());
}

bool write_file(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so that the file is closed after a short write too.
    return fclose(f) == 0 && ok;
}

Bytes read_file(const std::string &path) {
    // A file that cannot be opened gives the same empty result as an empty one.
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

Bytes photo_like(int width, int height, int ps, uint32_t seed) {
    Bytes img(size_t(width) * size_t(height) * size_t(ps));
    // The xorshift steps below would stay at zero for ever from a zero seed. Equal seeds give
    // equal images.
    uint32_t s = seed ? seed : 1;
    size_t i = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            // smooth gradients with a little noise; every few pixels repeat
            bool hold = (s & 7) == 0 && x > 0;
            for (int c = 0; c < ps; ++c, ++i) {
                // hold requires x > 0, so the pixel copied is the left neighbour in the same row.
                if (hold) {
                    img[i] = img[i - size_t(ps)];
                } else {
                    // For x 80, y 8, c 1 the gradient is (160 + 16) / 8 = 22, plus noise of 0 to
                    // 7.
                    int v = (x * (c + 1) + y * (3 - c % 3)) / 8 + int((s >> (8 * (c % 3))) & 7);
                    img[i] = uint8_t(v);
                }
            }
        }
    return img;
}

Bytes render_like(int width, int height, int ps) {
    Bytes img(size_t(width) * size_t(height) * size_t(ps));
    size_t i = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // large flat rectangles of a few colours
            int cell = (x / 512) + 3 * (y / 384);
            // Pixel (600, 400) lies in cell 1 + 3 = 4, giving 148, 239, 74 and a constant 255 as
            // fourth component.
            for (int c = 0; c < ps; ++c, ++i) img[i] = uint8_t(c == 3 ? 255 : (cell * 37 + c * 91) & 0xFF);
        }
    return img;
}

}  // namespace pxrfix
