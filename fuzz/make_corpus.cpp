// Writes the seed corpus of the reader's fuzz target with the test builder:
// every packet kind, raw files, a matte, edges of blocks, and small tiles
// right after the tile table so that the seeds stay short.
#include <cstdio>
#include <string>

#include "pxr_fixture.h"

using namespace pxrfix;

namespace {

Header small(int w, int h, bool matte = false) {
    Header hd = header(w, h, matte);
    hd.tile_ptr = 520;
    hd.blocking = 64;
    return hd;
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
    printf("wrote %d seeds to %s\n", n, dir.c_str());
    return ok ? 0 : 1;
}
