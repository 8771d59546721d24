// Writes the seed corpus of the reader's fuzz target with the test builder:
// every packet kind, raw files, a matte, edges of blocks, and small tiles
// right after the tile table so that the seeds stay short.
#include <cstdio>
#include <string>

#include "pxr_fixture.h"
#include "pxr_long_file.h"

using namespace pxrfix;

namespace {

Header small(int w, int h, bool matte = false) {
    Header hd = header(w, h, matte);
    hd.tile_ptr = 520;
    hd.blocking = 64;
    return hd;
}

// The number of copies of tile data of unit bytes, each from a boundary,
// that pxr_long_file makes of a seed whose tile data starts at tile_ptr.
int long_copies(size_t tile_ptr, size_t unit, size_t block) {
    int count = 1;
    for (size_t at = tile_ptr + unit; at < tile_ptr + kLongTileData; ++count)
        at += (block - at % block) % block + unit;
    return count;
}

// A seed that stands for a long file (pxr_long_file.h): lines scanlines laid
// by lay, repeated from block to block, and a height that covers every copy,
// so that the whole long file indexes.
template <class Lay>
Bytes long_seed_of(Header h, int lines, Lay lay) {
    // on a boundary, as every copy is
    h.tile_ptr = uint32_t(h.blocking);
    h.tile_height = lines;
    Builder once(h);
    lay(once);
    const size_t unit = once.pos() - h.tile_ptr;
    h.tile_height = lines * long_copies(h.tile_ptr, unit, size_t(h.blocking));
    h.pic_height = -1;
    Builder b(h);
    lay(b);
    Bytes out = b.finish();
    out[kLongFileFlag] = 1;
    return out;
}

// Encoded scanlines of a photograph-like picture, as the writer lays them.
Bytes long_seed(int width, int blocking, bool matte, int lines = 8) {
    Header h = header(width, lines, matte);
    h.blocking = blocking;
    const Bytes pixels = photo_like(width, lines, matte ? 4 : 3);
    return long_seed_of(h, lines, [&](Builder &b) { b.encode_lines(pixels, lines); });
}

// Scanlines of 16 pixels with a matte made of every kind of packet but
// plain dumps, so that the walk of blocks side by side meets each of them
// (and a skip at the end of every copy).
Bytes long_seed_all_kinds() {
    Header h = header(16, 1, true);
    h.blocking = 8192;
    const int lines = 4;
    return long_seed_of(h, lines, [&](Builder &b) {
        for (int y = 0; y < lines; ++y) {
            const uint8_t v = uint8_t(40 * y);
            b.run({{1, {v, 1, 2, 3}}, {2, {4, v, 5, 6}}});                       // 5 pixels
            b.dump_const_last(255, {v, 7, 8, 9, v, 10});                         // 2
            b.run_const_last(128, {{3, {11, v, 12}}, {0, {13, 14, v}}});         // 5
            b.dump_const_last(0, {15, 16, v, 17, 18, v, 19, 20, v, 21, 22, v});  // 4
        }
        b.raw({0x37, 0x05});
    });
}

// A picture's 8-bit samples as the 12-bit words of a file (pic_storage 1),
// most significant byte first: the byte in the high bits, the low four bits
// from the position.
Bytes twelve_bit(const Bytes &samples) {
    Bytes out;
    for (size_t i = 0; i < samples.size(); ++i) {
        const unsigned v = unsigned(samples[i]) << 4 | (i * 5 & 0xF);
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    return out;
}

// A file whose open asks for 12-bit samples (pxr_read_fuzz.cpp).
Bytes asked_for_12(Bytes file) {
    file[254] = 1;
    return file;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int n = 0;
    auto put = [&](const char *name, const Builder &b) {
        if (!b.write(dir + "/" + name)) {
            perror(name);
            return false;
        }
        ++n;
        return true;
    };
    bool ok = true;
    {
        Builder b(small(5, 3));
        b.encode_lines(photo_like(5, 3, 3), 3);
        ok &= put("encoded_rgb.pic", b);
    }
    {
        Builder b(small(9, 4, true));
        b.encode_lines(render_like(9, 4, 4), 4);
        ok &= put("encoded_matte.pic", b);
    }
    {
        Builder b(small(6, 2, true));
        b.run({{0, {1, 2, 3, 4}}, {3, {5, 6, 7, 8}}}).dump_const_last(255, {1, 2, 3, 4, 5, 6});
        b.run_const_last(9, {{5, {1, 2, 3}}});
        ok &= put("all_kinds.pic", b);
    }
    {
        Header h = small(4, 3);
        Builder b(h);
        b.dump({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).raw({0x37, 0x05}).pad_to_block();
        b.dump({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).zeros(64).dump({9, 9, 9, 8, 8, 8, 7, 7, 7, 6, 6, 6});
        ok &= put("skips.pic", b);
    }
    {
        Header h = small(7, 3);
        h.pic_storage = 2;
        Builder b(h);
        b.raw_lines(photo_like(7, 3, 3));
        ok &= put("raw_rgb.pic", b);
    }
    {
        Header h = small(3, 5, true);
        h.pic_storage = 2;
        h.y_offset = 10;
        h.x_offset = 4;
        Builder b(h);
        b.raw_lines(photo_like(3, 5, 4));
        ok &= put("raw_matte_offsets.pic", b);
    }
    {
        Header h;
        h.tile_width = 12;
        h.tile_height = 2;
        Builder b(h);
        b.encode_lines(photo_like(12, 2, 3), 2);
        ok &= put("as_written.pic", b);
    }
    auto put_bytes = [&](const char *name, const Bytes &b) {
        if (!pxrfix::write_file(dir + "/" + name, b)) {
            perror(name);
            return false;
        }
        ++n;
        return true;
    };
    {
        Header h = small(5, 3);
        h.pic_storage = 1;
        Builder b(h);
        b.encode_lines(twelve_bit(photo_like(5, 3, 3)), 3);
        ok &= put_bytes("encoded_rgb12.pic", asked_for_12(b.finish()));
    }
    {
        Header h = small(6, 3, true);
        h.pic_storage = 1;
        Builder b(h);
        // runs of several entries, a skip, and a const_last packet the 12-bit reader refuses
        b.run({{0, twelve_bit({1, 2, 3, 4})}, {4, twelve_bit({5, 6, 7, 8})}});
        b.raw({0x00, 0x00}).pad_to_block().dump(twelve_bit(render_like(6, 1, 4)));
        b.head(3, 6).raw({9}).raw(twelve_bit(Bytes(18, 7)));
        ok &= put_bytes("kinds12.pic", asked_for_12(b.finish()));
    }
    {
        // an 8-bit file opened asking for 12-bit samples reads as before
        Builder b(small(9, 4, true));
        b.encode_lines(render_like(9, 4, 4), 4);
        ok &= put_bytes("eight_bit_asked_for_12.pic", asked_for_12(b.finish()));
    }
    ok &= put_bytes("long_blocks_of_8192.pic", long_seed(40, 8192, false));
    ok &= put_bytes("long_blocks_of_1024_matte.pic", long_seed(100, 1024, true));
    // dumps longer than a block, which start on a boundary and run across
    ok &= put_bytes("long_wide_dumps_8192.pic", long_seed(3000, 8192, false, 2));
    ok &= put_bytes("long_all_kinds_8192_matte.pic", long_seed_all_kinds());
    {
        // raw scanlines longer than the reader's buffer, in a long file
        Header h = small(20000, 3, true);
        h.pic_storage = 2;
        h.blocking = 8192;
        Builder b(h);
        b.raw_lines(photo_like(1000, 1, 4));
        Bytes out = b.finish();
        out[kLongFileFlag] = 1;
        ok &= put_bytes("raw_long_wide_matte.pic", out);
    }
    {
        // raw scanlines need no blocking
        Header h = small(4, 2);
        h.pic_storage = 2;
        h.blocking = 0;
        Builder b(h);
        b.raw_lines(render_like(4, 2, 3));
        ok &= put_bytes("raw_blocking_0.pic", b.finish());
    }
    {
        // Blocks of 64: a run whose entries run across a boundary, then heads
        // whose first byte, and then both bytes, are the last of a block
        // (dropped by the reader). Six pixels a scanline, laid out to the byte.
        Header h = small(6, 6);
        h.tile_ptr = 640 - 6;  // the first head six bytes before a boundary
        Builder b(h);
        const Bytes one = {1, 2, 3};
        auto ones = [&](int n) {
            for (int i = 0; i < n; ++i) b.dump({uint8_t(9 * i), 4, 5});
        };
        // from 634: a run of 26 bytes to 660, a dump of 20 to 680, then 23
        // bytes to 703, whose byte is dropped
        b.run({{0, one}, {0, {4, 5, 6}}, {0, {7, 8, 9}}, {0, one}, {0, {2, 2, 2}}, {0, one}});
        b.dump(photo_like(6, 1, 3));
        b.dump(photo_like(5, 1, 3, 2)).run({{0, one}});
        b.raw({0x05});
        // two scanlines of 31 bytes to 766, whose two bytes are dropped
        ones(5);
        b.run({{0, one}});
        ones(5);
        b.run({{0, one}});
        b.raw({0x01, 0x10});
        b.dump(photo_like(6, 1, 3, 3));
        if (b.pos() != 768 + 20) {
            fprintf(stderr, "heads_on_block_edges.pic: laid out wrong\n");
            ok = false;
        }
        ok &= put("heads_on_block_edges.pic", b);
    }
    printf("wrote %d seeds to %s\n", n, dir.c_str());
    return ok ? 0 : 1;
}
