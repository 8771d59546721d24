// Fuzz target of the writer against the reader: the input picks a small
// picture (8- or 12-bit, with or without a matte, now and then wider than
// one block holds as a single packet, any gamma, window origin and writer
// orientation) and its pixels; the writer stores it, and what it stored must
// come back equal.
//
// The written bytes are also walked here by a decoder of our own that
// shares nothing with the codec: it checks the header, the block rule (a
// packet that fits into a block never crosses one, padding is zeros), the
// tile length and every sample, at both widths. Then the picture goes
// through the reader, a 12-bit one asked for 12-bit samples; asked for the
// host's 8, the reader must refuse a 12-bit file with its catalogued report.
//
// The input, byte by byte (zeros past its end): flags (bit 0 a matte, bit 1
// 12-bit, bits 2 to 4 all set a wide picture, bit 5 the writer stores the
// highest scanline first, bit 6 the gamma is the next word's float bits,
// else the word picks one of kGammas), width, height, x and y origin
// (signed), the gamma word (big-endian), then the pixel program of
// make_picture.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_tav.h"
#include "kx_test_hooks.h"
#include "mem_file.h"
#include "pxr.h"

namespace {

constexpr int kBlock = 8192;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "pxr_roundtrip_fuzz: %s\n", what);
    abort();
}

// The input, read front to back; zeros once it runs out.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

struct Picture {
    int width = 1, height = 1, ps = 3;
    bool twelve = false;
    int x_min = 0, y_min = 0, orientation = 1;
    float gamma = 1.0f;
    // stored[k]: the k-th scanline in file order, interleaved samples
    std::vector<std::vector<uint16_t>> stored;
};

const float kGammas[] = {1.0f, 2.2f, 0.45454547f, 0.0f, 1.8f, 100.5f, -1.0f, 1e-7f};

Picture make_picture(Input &in) {
    Picture pic;
    const uint8_t flags = in.byte();
    pic.ps = flags & 1 ? 4 : 3;
    pic.twelve = flags & 2;
    const bool wide = (flags & 0x1C) == 0x1C;  // one input in eight
    const uint8_t w = in.byte(), h = in.byte();
    if (wide) {
        // around the widths where a dump of the whole line stops fitting a
        // block (2730 pixels of three bytes) and passes the longest packet
        pic.width = 1360 + int(w) * 12;
        pic.height = 1 + h % 3;
    } else {
        pic.width = 1 + w % 64;
        pic.height = 1 + h % 16;
    }
    pic.orientation = flags & 0x20 ? 2 : 1;
    pic.x_min = int(int8_t(in.byte()));
    pic.y_min = int(int8_t(in.byte()));
    const uint32_t g = in.u32();
    if (flags & 0x40) {
        memcpy(&pic.gamma, &g, sizeof g);
    } else {
        pic.gamma = kGammas[g % (sizeof kGammas / sizeof kGammas[0])];
    }

    // the pixels: a byte below 0x80 starts a new pixel from the bytes after
    // it, one at or above repeats the last pixel up to 128 times; at the end
    // of the input the program starts again from its first byte
    const Input program = in;
    const size_t samples = size_t(pic.width) * size_t(pic.ps);
    std::vector<uint16_t> all(samples * size_t(pic.height));
    std::vector<uint16_t> last(size_t(pic.ps), 0);
    size_t at = 0;
    Input cur = program;
    while (at < all.size()) {
        if (!cur.n) cur = program;
        const uint8_t op = cur.byte();
        int times = 1;
        if (op >= 0x80) {
            times = (op & 0x7F) + 1;
        } else {
            for (int c = 0; c < pic.ps; ++c)
                last[size_t(c)] = pic.twelve ? uint16_t(cur.byte() << 8 | cur.byte()) : cur.byte();
        }
        for (int t = 0; t < times && at < all.size(); ++t)
            for (int c = 0; c < pic.ps; ++c) all[at++] = last[size_t(c)];
    }
    for (int k = 0; k < pic.height; ++k)
        pic.stored.emplace_back(all.begin() + long(size_t(k) * samples),
                                all.begin() + long(size_t(k + 1) * samples));
    return pic;
}

bool known_gamma(float g) {
    return g > 0 && std::isfinite(g);
}

// ---- the writer through its open, scanline and close functions

bool write_picture(const Picture &pic, const std::string &path) {
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    if (!obj) return false;
    obj->key = "pxr";
    obj->name = path.c_str();
    obj->name_is_path = 1;
    obj->obj_mode = 'w';
    obj->handle_extra = -1;
    obj->image_count = 1;
    obj->info = KX_new_info();
    image_info *ii = obj->info;
    ii->image_window = {pic.x_min, pic.x_min + pic.width - 1, pic.y_min, pic.y_min + pic.height - 1};
    ii->chan_width = ii->matte_width = pic.twelve ? 12 : 8;
    ii->matte_count = pic.ps - 3;
    ii->orientation = pic.orientation;
    ii->gamma = pic.gamma;
    if (!TAV_pxr_w_open(obj)) fail("the writer refused a picture it can store");
    pxr_state *st = *obj->data;

    std::vector<uint8_t> rows8(pic.twelve ? 0 : size_t(pic.width) * size_t(pic.ps));
    std::vector<uint16_t> rows16(pic.twelve ? size_t(pic.width) * size_t(pic.ps) : 0);
    void *rows[4];
    for (int c = 0; c < pic.ps; ++c)
        rows[c] = pic.twelve ? static_cast<void *>(rows16.data() + size_t(c) * size_t(pic.width))
                             : static_cast<void *>(rows8.data() + size_t(c) * size_t(pic.width));
    for (int k = 0; k < pic.height; ++k) {
        const int y = pic.orientation == 2 ? ii->image_window.y_max - k : ii->image_window.y_min + k;
        const std::vector<uint16_t> &line = pic.stored[size_t(k)];
        for (int x = 0; x < pic.width; ++x)
            for (int c = 0; c < pic.ps; ++c) {
                const uint16_t v = line[size_t(x) * size_t(pic.ps) + size_t(c)];
                if (pic.twelve)
                    rows16[size_t(c) * size_t(pic.width) + size_t(x)] = v;
                else
                    rows8[size_t(c) * size_t(pic.width) + size_t(x)] = uint8_t(v);
            }
        if (obj->scan_func(st, y, rows) != 0) fail("the writer refused a scanline in storage order");
    }
    if (pxr_close(obj) != 1) fail("the close of a written file failed");
    return true;
}

// ---- our own walk of the written bytes

unsigned le16(const std::vector<uint8_t> &b, size_t at) {
    return unsigned(b[at]) | unsigned(b[at + 1]) << 8;
}
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return le16(b, at) | uint32_t(le16(b, at + 2)) << 16;
}

void check_written(const Picture &pic, const std::vector<uint8_t> &f) {
    if (f.size() < size_t(kBlock) || f.size() % kBlock != 0) fail("the file is not whole blocks");
    if (le32(f, 0) != 59520 || le16(f, 4) != 1) fail("bad magic or version");
    char label[247] = {};
    memcpy(label, &f[6], 246);
    // a gamma nobody knows (none above 0) is the bare prefix
    char want[247] = {};
    if (known_gamma(pic.gamma))
        snprintf(want, sizeof want, "Kestrelix: gamma %f", double(pic.gamma));
    else
        snprintf(want, sizeof want, "Kestrelix");
    if (strcmp(label, want) != 0) fail("the label does not carry the gamma");
    for (size_t i = 6 + strlen(label); i < 6 + 246; ++i)
        if (f[i]) fail("the label is not zero-filled");
    const unsigned fields[] = {unsigned(pic.height),
                               unsigned(pic.width),
                               unsigned(pic.height),
                               unsigned(pic.width),
                               pic.ps == 4 ? 15u : 14u,
                               pic.twelve ? 1u : 0u,
                               unsigned(kBlock),
                               1u,
                               0u,
                               0u};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        if (le16(f, 416 + 2 * i) != fields[i]) fail("a header field is wrong");
    if (le32(f, 512) != uint32_t(kBlock)) fail("tile_ptr is not 8192");
    if (le32(f, 516) != f.size() - size_t(kBlock)) fail("tile_len is not the tile data's length");

    const size_t sb = pic.twelve ? 2 : 1;
    const size_t pixel_bytes = sb * size_t(pic.ps);
    size_t at = size_t(kBlock);
    auto sample = [&](size_t off) { return uint16_t(sb == 2 ? f[off] << 8 | f[off + 1] : f[off]); };
    for (int k = 0; k < pic.height; ++k) {
        const std::vector<uint16_t> &line = pic.stored[size_t(k)];
        size_t x = 0;
        while (x < size_t(pic.width)) {
            if (at + 2 > f.size()) fail("the tile data ends inside a scanline");
            if (at % kBlock == kBlock - 1) {
                // the last byte of a block starts no packet: the writer's spare byte
                if (f[at]) fail("padding that is not zeros");
                ++at;
                continue;
            }
            const int count = (f[at] | (f[at + 1] & 0x0F) << 8) + 1;
            const int kind = f[at + 1] >> 4;
            if (kind == 0) {
                // padding: zeros up to the next block
                const size_t end = (at / kBlock + 1) * kBlock;
                for (size_t i = at; i < end; ++i)
                    if (f[i]) fail("padding that is not zeros");
                at = end;
                continue;
            }
            size_t len;
            if (kind == 1) {
                len = 2 + size_t(count) * pixel_bytes;
            } else if (kind == 2 && count == 1) {
                len = 3 + pixel_bytes;
            } else {
                fail("a packet the writer does not make");
            }
            if (at + len > f.size()) fail("a packet runs past the file");
            // the block rule: a packet and one spare byte fit, or the packet is longer than a block
            if (len + 1 <= size_t(kBlock) && at % kBlock + len + 1 > size_t(kBlock))
                fail("a packet that fits into a block crosses one");
            const size_t pixels = kind == 1 ? size_t(count) : size_t(f[at + 2]) + 1;
            if (x + pixels > size_t(pic.width)) fail("a packet overruns its scanline");
            for (size_t i = 0; i < pixels; ++i)
                for (size_t c = 0; c < size_t(pic.ps); ++c) {
                    const size_t off = kind == 1 ? at + 2 + i * pixel_bytes + c * sb : at + 3 + c * sb;
                    if (sample(off) != line[(x + i) * size_t(pic.ps) + c]) fail("a stored sample differs");
                }
            x += pixels;
            at += len;
        }
    }
    for (size_t i = at; i < f.size(); ++i)
        if (f[i]) fail("the last block is not padded with zeros");
}

// ---- the reader on what the writer made

// The object as the host makes it for a read asking for samples of bits (0: the host's).
image_object *reader_object(const std::string &path, int bits) {
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    if (!obj) return nullptr;
    obj->key = "pxr";
    obj->name = path.c_str();
    obj->name_is_path = 1;
    obj->obj_mode = 'r';
    obj->handle_extra = -1;
    obj->obj_read_bits = bits;
    return obj;
}

void read_back(const Picture &pic, const std::string &path, const uint8_t *data, size_t size) {
    if (pic.twelve) {
        image_object *obj = reader_object(path, 0);
        if (!obj) return;
        ERR_clear_reports();
        const int opened = TAV_pxr_r_open(obj);
        const kx_report *r = ERR_last_report(0);
        if (opened || tav__err != TAV_EREAD || !r || r->number != TAV_MSG_pxr_not_8_bit)
            fail("a 12-bit file asked for 8-bit samples was not refused with its report");
        tav__free_obj(obj);
    }
    image_object *obj = reader_object(path, pic.twelve ? 12 : 0);
    if (!obj) return;
    if (!TAV_pxr_r_open(obj)) fail("the reader refused a written file");
    const image_info *ii = obj->info;
    const tav_window &w = ii->image_window;
    if (w.x_min != 0 || w.y_min != 0 || w.x_max != pic.width - 1 || w.y_max != pic.height - 1)
        fail("the window read back differs");
    if (ii->matte_count != pic.ps - 3) fail("the matte read back differs");
    const float want_gamma = [&] {
        if (!known_gamma(pic.gamma)) return 1.0f;
        char text[64];
        snprintf(text, sizeof text, "%f", double(pic.gamma));
        return strtof(text, nullptr);
    }();
    if (ii->gamma != want_gamma) fail("the gamma read back is not the written one to six decimals, or 1");

    // every scanline in storage order, then a few again anywhere
    pxr_state *st = *obj->data;
    const int orientation = ii->orientation;
    std::vector<int> order;
    for (int k = 0; k < pic.height; ++k) order.push_back(orientation == 2 ? w.y_max - k : k);
    uint64_t s = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) s = (s ^ data[i]) * 1099511628211ull;
    for (int i = 0; i < 4; ++i, s = s * 6364136223846793005ull + 1442695040888963407ull)
        order.push_back(int((s >> 33) % uint64_t(pic.height)));
    for (int y : order) {
        kx_byte **rows = nullptr;
        if (pxr_scan_read(st, y, &rows) != 0) fail("the reader failed on a written scanline");
        const int k = orientation == 2 ? w.y_max - y : y;
        const std::vector<uint16_t> &line = pic.stored[size_t(k)];
        for (int x = 0; x < pic.width; ++x)
            for (int c = 0; c < pic.ps; ++c) {
                const unsigned v = pic.twelve ? reinterpret_cast<const uint16_t *>(rows[c])[x] : rows[c][x];
                if (v != line[size_t(x) * size_t(pic.ps) + size_t(c)]) fail("a sample read back differs");
            }
    }
    if (pxr_close(obj) != 1) fail("the reader's close failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ERR_set_quiet(1), true);
    (void)quiet;
    Input in{data, size};
    const Picture pic = make_picture(in);
    MemFile file;
    if (!file.ok()) return 0;
    const long live = ERR_live_blocks();
    write_picture(pic, file.path);
    check_written(pic, file.bytes());
    read_back(pic, file.path, data, size);
    if (ERR_live_blocks() != live) fail("a host block was not released");
    return 0;
}
