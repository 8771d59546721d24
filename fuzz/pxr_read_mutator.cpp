// The reader target's mutator (libFuzzer's LLVMFuzzerCustomMutator), linked
// into the libFuzzer program only. Byte-level mutation of a Pixar file
// mostly breaks the header, or turns a packet head into garbage that ends
// the walk at once, so the search spends its runs on the first checks. This
// one keeps a header the reader accepts and works on the tile data as
// packets: it inserts, drops, copies and swaps whole packets of every kind,
// changes heads' kinds and counts, pads to a block boundary or puts a head
// across one, and mutates bodies in place; or it changes one header field
// to a value that steers the reader (size, matte, storage, blocking, tile
// pointer, window origin, the long-file flag, the gamma label). One
// mutation in four is libFuzzer's own over the whole input (with the
// dictionary), so that hostile headers stay searched too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "pxr_long_file.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the header fields the mutator reads and sets (offsets as stored)
constexpr size_t kTileTableEnd = 520;
constexpr size_t kOffLabel = 6, kLabelLen = 246;
constexpr size_t kOffTileHeight = 420, kOffTileWidth = 422, kOffPicFormat = 424, kOffPicStorage = 426;
constexpr size_t kOffBlocking = 428, kOffXOffset = 432, kOffYOffset = 434, kOffTilePtr = 512;

unsigned get16(const Bytes &b, size_t at) {
    return unsigned(b[at]) | unsigned(b[at + 1]) << 8;
}
void put16(Bytes &b, size_t at, unsigned v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
uint32_t get32(const Bytes &b, size_t at) {
    return get16(b, at) | uint32_t(get16(b, at + 2)) << 16;
}
void put32(Bytes &b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

struct Rng {
    std::minstd_rand gen;
    explicit Rng(unsigned seed) : gen(seed ? seed : 1) {}
    // uniform in [0, n)
    size_t below(size_t n) { return n ? size_t(gen()) % n : 0; }
    bool one_in(size_t n) { return below(n) == 0; }
    uint8_t byte() { return uint8_t(gen()); }
    template <class T, size_t N>
    T pick(const T (&from)[N]) {
        return from[below(N)];
    }
};

// What the reader will take from the header.
struct Geometry {
    int width, height, ps, blocking;
    bool raw;
    size_t tile;  // tile_ptr, clamped to the input
};

Geometry geometry(const Bytes &b) {
    Geometry g;
    g.height = int(int16_t(get16(b, kOffTileHeight)));
    g.width = int(int16_t(get16(b, kOffTileWidth)));
    g.ps = get16(b, kOffPicFormat) & 1 ? 4 : 3;
    g.raw = get16(b, kOffPicStorage) & 2;
    g.blocking = int(int16_t(get16(b, kOffBlocking)));
    g.tile = std::min<size_t>(get32(b, kOffTilePtr), b.size());
    return g;
}

bool accepted_header(const Bytes &b) {
    if (b.size() < kTileTableEnd || get32(b, 0) != 59520) return false;
    const Geometry g = geometry(b);
    const unsigned storage = get16(b, kOffPicStorage);
    return (storage & ~2u) == 0 && g.width > 0 && g.height > 0 && (g.raw || g.blocking > 0);
}

// A fresh header the reader accepts: a small picture, its tile data right
// after the tile table, the rest of the input kept as tile data.
void make_header(Bytes &b, Rng &r) {
    Bytes h(kTileTableEnd, 0);
    put32(h, 0, 59520);
    put16(h, 4, 1);
    const char *label = "Kestrelix: gamma 1.000000";
    memcpy(&h[kOffLabel], label, strlen(label));
    const int width = 1 + int(r.below(r.one_in(4) ? 600 : 40));
    const int height = 1 + int(r.below(r.one_in(4) ? 200 : 12));
    put16(h, 416, unsigned(height));
    put16(h, 418, unsigned(width));
    put16(h, kOffTileHeight, unsigned(height));
    put16(h, kOffTileWidth, unsigned(width));
    put16(h, kOffPicFormat, r.one_in(2) ? 15 : 14);
    put16(h, kOffPicStorage, r.one_in(5) ? 2 : 0);
    const unsigned blockings[] = {64, 64, 128, 1024, 8192, 100, 3};
    put16(h, kOffBlocking, r.pick(blockings));
    put16(h, 430, 1);
    put32(h, kOffTilePtr, uint32_t(kTileTableEnd));
    if (b.size() > kTileTableEnd) h.insert(h.end(), b.begin() + long(kTileTableEnd), b.end());
    b.swap(h);
}

// ---- the packets of the tile data

struct Packet {
    size_t at, len;  // head (after any bytes the block rule drops) and the whole packet
    int kind;
};

// Head and body lengths of a packet of kind and count for pixels of ps samples.
size_t body_len(int kind, int count, int ps, size_t after_head, int blocking) {
    switch (kind) {
        case 0:
            return blocking > 0 ? (after_head / size_t(blocking) + 1) * size_t(blocking) - after_head : 0;
        case 1:
            return size_t(count) * size_t(ps);
        case 2:
            return size_t(count) * size_t(ps + 1);
        case 3:
            return 1 + size_t(count) * size_t(ps - 1);
        default:
            return 1 + size_t(count) * size_t(ps);
    }
}

// The packets as the reader walks them, up to the first invalid one or the
// end of the input; bytes the block rule drops before a head belong to no packet.
std::vector<Packet> packets(const Bytes &b, const Geometry &g) {
    std::vector<Packet> out;
    if (g.raw || g.blocking < 1) return out;
    const size_t block = size_t(g.blocking);
    size_t pos = g.tile;
    while (pos + 2 <= b.size() && out.size() < 4096) {
        // a head byte that is the last of its block is dropped
        if ((pos + 1) % block == 0) {
            ++pos;
            continue;
        }
        if ((pos + 2) % block == 0) {
            pos += 2;
            continue;
        }
        const int kind = b[pos + 1] >> 4;
        if (kind > 4) break;
        const int count = (b[pos] | (b[pos + 1] & 0x0F) << 8) + 1;
        const size_t len = 2 + body_len(kind, count, g.ps, pos + 2, g.blocking);
        out.push_back({pos, std::min(len, b.size() - pos), kind});
        pos += len;
    }
    return out;
}

// A packet of kind with a count that mostly fits the picture, and a body
// of pixels that repeat now and then.
Bytes new_packet(const Geometry &g, Rng &r, int kind) {
    int count;
    if (r.one_in(8))
        count = 1 + int(r.below(4096));
    else if (r.one_in(3))
        count = 1;
    else
        count = 1 + int(r.below(size_t(std::max(1, std::min(g.width, 300)))));
    if ((kind == 2 || kind == 4) && count > g.width && !r.one_in(4)) count = std::max(1, g.width);
    Bytes p = {uint8_t((count - 1) & 0xFF), uint8_t(kind << 4 | ((count - 1) >> 8 & 0x0F))};
    if (kind == 0) return p;
    const size_t len = body_len(kind, count, g.ps, 0, g.blocking);
    p.resize(2 + len);
    const uint8_t base = r.byte();
    for (size_t i = 2; i < p.size(); ++i) p[i] = r.one_in(4) ? r.byte() : uint8_t(base + i % 7);
    if (kind == 2 || kind == 4) {
        // repeat bytes: small ones, and the largest, so that entries add up to the width
        const size_t entry = kind == 2 ? size_t(g.ps + 1) : size_t(g.ps);
        const size_t first = kind == 4 ? 3 : 2;
        for (size_t e = first; e < p.size(); e += entry)
            p[e] = r.one_in(4) ? 255 : r.one_in(2) ? 0 : uint8_t(r.below(8));
    }
    return p;
}

int random_kind(Rng &r) {
    // plain dumps and runs the most, as files hold them; skips the least
    const int kinds[] = {1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 0};
    return r.pick(kinds);
}

// The place of a packet boundary (or the end of the packets) to insert at.
size_t insertion_point(const Geometry &g, const std::vector<Packet> &ps, Rng &r) {
    if (ps.empty()) return g.tile;
    const size_t i = r.below(ps.size() + 1);
    return i == ps.size() ? ps.back().at + ps.back().len : ps[i].at;
}

void insert(Bytes &b, size_t at, const Bytes &what) {
    b.insert(b.begin() + long(std::min(at, b.size())), what.begin(), what.end());
}

bool mutate_packets(Bytes &b, Rng &r) {
    const Geometry g = geometry(b);
    const std::vector<Packet> ps = packets(b, g);
    const size_t block = size_t(std::max(1, g.blocking));
    switch (r.below(10)) {
        case 0:
        case 1: {  // a new packet
            insert(b, insertion_point(g, ps, r), new_packet(g, r, random_kind(r)));
            return true;
        }
        case 2: {  // drop a packet
            if (ps.empty()) return false;
            const Packet &p = ps[r.below(ps.size())];
            b.erase(b.begin() + long(p.at), b.begin() + long(p.at + p.len));
            return true;
        }
        case 3: {  // copy a packet elsewhere, or right after itself
            if (ps.empty()) return false;
            const Packet &p = ps[r.below(ps.size())];
            const Bytes copy(b.begin() + long(p.at), b.begin() + long(p.at + p.len));
            insert(b, r.one_in(2) ? p.at + p.len : insertion_point(g, ps, r), copy);
            return true;
        }
        case 4: {  // another kind or count in a head, the body left as it is
            if (ps.empty()) return false;
            const Packet &p = ps[r.below(ps.size())];
            if (r.one_in(2)) {
                b[p.at + 1] = uint8_t((b[p.at + 1] & 0x0F) | random_kind(r) << 4);
            } else {
                const int count =
                    r.one_in(4) ? int(r.below(4096)) : int(r.below(size_t(std::max(1, g.width))));
                b[p.at] = uint8_t(count & 0xFF);
                b[p.at + 1] = uint8_t((b[p.at + 1] & 0xF0) | (count >> 8 & 0x0F));
            }
            return true;
        }
        case 5: {  // the writer's padding: zeros to the next boundary
            const size_t at = insertion_point(g, ps, r);
            insert(b, at, Bytes((block - at % block) % block, 0));
            return true;
        }
        case 6: {  // a head whose first or second byte is the last of its block
            const size_t at = insertion_point(g, ps, r);
            const size_t to_edge = (block - at % block) % block;
            const size_t drop = 1 + r.below(2);  // bytes of the head before the boundary
            if (to_edge < drop || block < 3) return false;
            Bytes fill(to_edge - drop, 0);
            // a head in the last bytes of a block is dropped, whatever its bytes
            for (size_t i = 0; i < drop; ++i) fill.push_back(r.one_in(2) ? 0 : r.byte());
            insert(b, at, fill);
            return true;
        }
        case 7: {  // mutate a body in place
            if (ps.empty()) return false;
            const Packet &p = ps[r.below(ps.size())];
            if (p.len <= 2) return false;
            const size_t n = p.len - 2;
            LLVMFuzzerMutate(&b[p.at + 2], n, n);
            return true;
        }
        case 8: {  // swap two packets
            if (ps.size() < 2) return false;
            const size_t i = r.below(ps.size() - 1);
            const Packet &a = ps[i], &c = ps[i + 1];
            if (a.at + a.len != c.at) return false;
            std::rotate(b.begin() + long(a.at), b.begin() + long(c.at), b.begin() + long(c.at + c.len));
            return true;
        }
        default: {  // cut the file: at a packet boundary, or inside a packet
            if (ps.empty() || b.size() <= g.tile) return false;
            const Packet &p = ps[r.below(ps.size())];
            b.resize(r.one_in(2) ? p.at : p.at + 1 + r.below(p.len));
            return true;
        }
    }
}

void set_label_gamma(Bytes &b, Rng &r) {
    const char *labels[] = {"Kestrelix: gamma 2.200000",
                            "Kestrelix: gamma 0.454545",
                            "Kestrelix: gamma 1e-42",
                            "Kestrelix: gamma 3e38",
                            "Kestrelix: gamma nan",
                            "Kestrelix: gamma -1",
                            "Kestrelix gamma 2.2",
                            "Kestrelix",
                            ""};
    const char *label = r.pick(labels);
    std::fill(b.begin() + long(kOffLabel), b.begin() + long(kOffLabel + kLabelLen), uint8_t(0));
    memcpy(&b[kOffLabel], label, strlen(label));
}

void mutate_header(Bytes &b, Rng &r) {
    const Geometry g = geometry(b);
    switch (r.below(9)) {
        case 0: {  // width: around what the packets make, or far off
            const int w = r.one_in(3) ? 1 + int(r.below(32767)) : std::max(1, g.width + int(r.below(9)) - 4);
            put16(b, kOffTileWidth, unsigned(w));
            return;
        }
        case 1: {
            const int h = r.one_in(3) ? 1 + int(r.below(32767)) : std::max(1, g.height + int(r.below(9)) - 4);
            put16(b, kOffTileHeight, unsigned(h));
            return;
        }
        case 2:
            put16(b, kOffPicFormat, get16(b, kOffPicFormat) ^ 1);
            return;
        case 3:
            put16(b, kOffPicStorage, get16(b, kOffPicStorage) ^ 2);
            return;
        case 4: {
            const unsigned blockings[] = {64, 65, 128, 1000, 1024, 4096, 8192, 32767, 3, 16};
            put16(b, kOffBlocking, r.pick(blockings));
            return;
        }
        case 5: {  // the tile data elsewhere: on a boundary, or anywhere in the input
            const size_t block = size_t(std::max(1, g.blocking));
            size_t at = r.one_in(2) ? (b.size() / 2) / block * block : kTileTableEnd + r.below(b.size());
            if (at < kTileTableEnd) at = kTileTableEnd;
            put32(b, kOffTilePtr, uint32_t(at));
            return;
        }
        case 6:
            put16(b, r.one_in(2) ? kOffXOffset : kOffYOffset, unsigned(int(r.below(64)) - 32) & 0xFFFF);
            return;
        case 7:
            b[kLongFileFlag] = b[kLongFileFlag] ? 0 : 1;
            return;
        default:
            set_label_gamma(b, r);
            return;
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned seed) {
    Rng r(seed);
    if (r.one_in(4)) return LLVMFuzzerMutate(data, size, max_size);
    Bytes b(data, data + size);
    if (!accepted_header(b)) {
        make_header(b, r);
    } else if (r.one_in(6)) {
        mutate_header(b, r);
    } else {
        // a few packet changes at once now and then, as a byte mutator stacks its own
        const int times = r.one_in(4) ? 2 + int(r.below(3)) : 1;
        bool changed = false;
        for (int i = 0; i < times; ++i) changed |= mutate_packets(b, r);
        if (!changed) return LLVMFuzzerMutate(data, size, max_size);
    }
    if (b.size() > max_size) b.resize(max_size);
    if (!b.empty()) memcpy(data, b.data(), b.size());
    return b.size();
}
