// The scanline offset index: one walk over the tile data, decoding no pixel,
// that records where every stored scanline starts, so that the decoder can
// go straight to any scanline afterwards.
//
// A photograph has a packet every dozen bytes, and one packet's head says
// where the next one is: walked one after the other, the walk waits on every
// head it loads. Files as we write them start a packet at every block
// boundary (padding ends each block), so the blocks of a buffer are walked
// side by side from their boundaries, each recording where its packets end
// and how many pixels they make, and the true walk then takes a block's
// record whenever it arrives exactly at that block's boundary. Anything else
// (bodies across boundaries, the last bytes of the file, packets other than
// plain dumps and runs) is walked one packet at a time through the reader,
// so the index comes out the same either way.
#include <cstdint>
#include <new>
#include <utility>

#include "pxr.h"
#include "pxr_scan.h"
#include "pxr_twelve.h"

namespace {

using pxr::Fault;
using pxr::Reader;

// Pixels produced by n run entries of entry_bytes each (a repeat byte first).
int64_t run_pixels(const uint8_t *body, int n, int entry_bytes) {
    int64_t pixels = 0;
    for (int i = 0; i < n; ++i) pixels += int64_t(body[size_t(i) * size_t(entry_bytes)]) + 1;
    return pixels;
}

// Steps over one packet through the reader, adding the pixels it makes.
Fault walk_packet(const pxr_state *st, Reader &in, const pxr::BlockEdge &edge, uint8_t *scratch,
                  int64_t &pixels) {
    const int ps = st->pixel_size;
    int n, kind;
    if (!pxr::read_head(in, edge, n, kind)) return in.fault();
    switch (kind) {
        case pxr::kSkip:
            in.seek(edge.next(in.pos()));
            return Fault::kNone;
        case pxr::kDump:
            in.skip(int64_t(n) * ps);
            pixels += n;
            return Fault::kNone;
        case pxr::kDumpConstLast:
            in.skip(int64_t(n) * (ps - 1) + 1);
            pixels += n;
            return Fault::kNone;
        case pxr::kRun:
        case pxr::kRunConstLast: {
            // more entries than pixels cannot belong to one scanline
            if (n > st->width) return Fault::kPacket;
            if (kind == pxr::kRunConstLast) in.skip(1);
            const int entry = kind == pxr::kRun ? ps + 1 : ps;
            const size_t len = size_t(n) * size_t(entry);
            const uint8_t *w = len <= pxr::kIoBufSize ? in.window(len) : nullptr;
            if (w) {
                pixels += run_pixels(w, n, entry);
                in.consume(len);
            } else {
                if (!in.read(scratch, len)) return in.fault();
                pixels += run_pixels(scratch, n, entry);
            }
            return Fault::kNone;
        }
        default:
            return Fault::kPacket;
    }
}

// ---- the walk of one block inside the buffer

// One block's walk: positions relative to the buffer, and per packet where
// it ends (low half) and the pixels made from the walk's start to its end
// (high half).
struct BlockWalk {
    enum State { kOpen, kDone, kStuck, kBad };
    uint32_t start = 0;   // where the walk began
    uint32_t pos = 0;     // where it stands
    uint32_t end = 0;     // the block's end
    uint32_t pixels = 0;  // pixels made since start
    uint32_t count = 0;   // packets recorded
    State state = kOpen;
    uint64_t *records = nullptr;

    void begin(uint32_t from, uint32_t block_end) {
        start = pos = from;
        end = block_end;
        pixels = count = 0;
        state = kOpen;
    }
    // heads in the block's last two bytes follow the block rule: the reader does that
    bool open() const { return state == kOpen && pos + 2 < end; }
    void record() { records[count++] = pos | uint64_t(pixels) << 32; }
    uint32_t made(uint32_t i) const { return uint32_t(records[i] >> 32); }
    uint32_t ends(uint32_t i) const { return uint32_t(records[i]); }
};

// The step of a plain dump or a one-entry run, the packets photographs are
// made of; false for anything else. The two alternate at random in a
// photograph, so the choice between them is a select, not a branch.
template <int PS>
inline bool plain(const uint8_t *p, uint32_t &advance, uint32_t &pixels) {
    const uint32_t head = pxr::head_word(p[0], p[1]);
    const uint32_t n = uint32_t(pxr::word_count(head));
    const uint32_t dump = pxr::word_kind(head) == pxr::kDump;
    const uint32_t run = head == pxr::kOneEntryRunHead;
    const uint32_t pick_dump = 0u - dump;
    const uint32_t run_step = 3 + PS, dump_step = 2 + n * PS;
    const uint32_t run_pixels = uint32_t(p[2]) + 1;
    advance = run_step ^ ((run_step ^ dump_step) & pick_dump);
    pixels = run_pixels ^ ((run_pixels ^ n) & pick_dump);
    return (dump | run) != 0;
}

template <int PS>
inline bool plain_step(const uint8_t *buf, BlockWalk &w) {
    uint32_t advance, pixels;
    if (!plain<PS>(buf + w.pos, advance, pixels)) return false;
    w.pos += advance;
    w.pixels += pixels;
    w.record();
    return true;
}

// Every other packet whose bytes lie in the buffer (valid bytes of it);
// else the walk stops, stuck (for the reader to go on) or at a bad packet.
template <int PS>
void other_step(const uint8_t *buf, uint32_t valid, uint32_t width, BlockWalk &w) {
    const uint8_t *p = buf + w.pos;
    const int n = pxr::head_count(p[0], p[1]);
    switch (pxr::head_kind(p[1])) {
        case pxr::kSkip:
            w.pos = w.end;  // the next boundary, which is this block's end
            w.state = BlockWalk::kDone;
            return;
        case pxr::kDumpConstLast:
            w.pos += 3 + uint32_t(n) * (PS - 1);
            w.pixels += uint32_t(n);
            w.record();
            return;
        case pxr::kRun:
        case pxr::kRunConstLast: {
            if (uint32_t(n) > width) {
                w.state = BlockWalk::kBad;
                return;
            }
            const bool const_last = pxr::head_kind(p[1]) == pxr::kRunConstLast;
            const uint32_t body = w.pos + 2 + (const_last ? 1 : 0);
            const uint32_t entry = const_last ? PS : PS + 1;
            if (body + uint32_t(n) * entry > valid) {
                w.state = BlockWalk::kStuck;
                return;
            }
            w.pixels += uint32_t(run_pixels(buf + body, n, int(entry)));
            w.pos = body + uint32_t(n) * entry;
            w.record();
            return;
        }
        case pxr::kDump:  // taken by plain_step
        default:
            w.state = BlockWalk::kBad;
            return;
    }
}

template <int PS>
void finish_walk(const uint8_t *buf, uint32_t valid, uint32_t width, BlockWalk &w) {
    while (w.open())
        if (!plain_step<PS>(buf, w)) other_step<PS>(buf, valid, width, w);
    if (w.state != BlockWalk::kOpen) return;
    // a head in the block's last two bytes is dropped: the walk resumes at the boundary
    if (w.pos < w.end) w.pos = w.end;
    w.state = BlockWalk::kDone;
}

// The lockstep walk keeps a block's walk as one word, position in the low half and
// pixels in the high half (the layout of its records), so that a packet's
// step is one addition and its record one store. A packet's step comes from
// its head bytes p0 (count, low bits), p1 (kind, count high bits) and p2
// (a run's repeat byte) as base[p1] + p0 * by_p0[p1] + p2 * by_p2[p1]; a
// packet other than a plain one gets a step with bit kBadBit or above set,
// which a walk is never given.
constexpr int kBadBit = 55;

struct StepTable {
    uint64_t base[256], by_p0[256], by_p2[256];
};

template <int PS>
constexpr StepTable make_steps() {
    StepTable table{};
    constexpr uint64_t kPixel = uint64_t(1) << 32, kBad = uint64_t(1) << kBadBit;
    for (int b = 0; b < 256; ++b) {
        if (pxr::head_kind(uint8_t(b)) == pxr::kDump) {
            // count = p0 + the count of a head whose first byte is 0:
            // 2 + count * PS bytes, count pixels
            const uint64_t high = uint64_t(pxr::head_count(0, uint8_t(b)));
            table.base[b] = (2 + high * PS) | high * kPixel;
            table.by_p0[b] = PS | kPixel;
        } else if (pxr::head_word(pxr::head_first(1), uint8_t(b)) == pxr::kOneEntryRunHead) {
            // one entry when p0 is 0, a count of 1 (any other p0 adds kBad):
            // 3 + PS bytes, p2 + 1 pixels
            static_assert(pxr::head_first(1) == 0);
            table.base[b] = (3 + PS) | kPixel;
            table.by_p0[b] = kBad;
            table.by_p2[b] = kPixel;
        } else {
            table.base[b] = kBad;
        }
    }
    return table;
}
template <int PS>
inline constexpr StepTable kSteps = make_steps<PS>();

// Several walks a step, so that the loads of their heads overlap, until
// one of them closes or meets a packet other than a plain one, which is
// left for other_step.
template <int PS, size_t... I>
void lockstep(const uint8_t *buf, BlockWalk *const *slot, std::index_sequence<I...>) {
    constexpr size_t N = sizeof...(I);
    const StepTable &table = kSteps<PS>;
    uint64_t packed[N] = {(slot[I]->pos | uint64_t(slot[I]->pixels) << 32)...};
    uint64_t *rec[N] = {(slot[I]->records + slot[I]->count)...};
    const uint32_t last[N] = {(slot[I]->end - 2)...};
    size_t steps = 0;
    while (((uint32_t(packed[I]) < last[I]) && ...)) {
        uint64_t step[N];
        ((step[I] =
              [&](const uint8_t *p) {
                  const unsigned p1 = p[1];
                  return table.base[p1] + p[0] * table.by_p0[p1] + p[2] * table.by_p2[p1];
              }(buf + uint32_t(packed[I]))),
         ...);
        if (((step[I] | ...) >> kBadBit) != 0) break;
        ((packed[I] += step[I], rec[I][steps] = packed[I]), ...);
        ++steps;
    }
    ((slot[I]->pos = uint32_t(packed[I]), slot[I]->pixels = uint32_t(packed[I] >> 32),
      slot[I]->count += uint32_t(steps)),
     ...);
}

// Walks every block to its end, up to eight at a time (the last ones two
// at a time): a walk that closes makes room for the next one.
template <int PS>
void walk_side_by_side(const uint8_t *buf, uint32_t valid, uint32_t width, BlockWalk *walks, int n) {
    BlockWalk *slot[8];
    int live = 0, next = 0;
    auto refill = [&] {
        int kept = 0;
        for (int s = 0; s < live; ++s) {
            if (slot[s]->open())
                slot[kept++] = slot[s];
            else
                finish_walk<PS>(buf, valid, width, *slot[s]);
        }
        live = kept;
        while (live < 8 && next < n) {
            BlockWalk *w = &walks[next++];
            if (w->open())
                slot[live++] = w;
            else
                finish_walk<PS>(buf, valid, width, *w);
        }
    };
    refill();
    while (live >= 2) {
        if (live == 8)
            lockstep<PS>(buf, slot, std::make_index_sequence<8>());
        else if (live >= 4)
            lockstep<PS>(buf, slot, std::make_index_sequence<4>());
        else
            lockstep<PS>(buf, slot, std::make_index_sequence<2>());
        // the packets that stopped the lockstep
        for (int i = 0; i < live; ++i)
            if (slot[i]->open() && !plain_step<PS>(buf, *slot[i]))
                other_step<PS>(buf, valid, width, *slot[i]);
        refill();
    }
    for (int i = 0; i < live; ++i) finish_walk<PS>(buf, valid, width, *slot[i]);
}

// ---- the index build

// A packet takes five bytes at least, so a block records at most this many.
size_t records_per_walk(const pxr_state *st) {
    return size_t(st->block_size) / 5 + 2;
}

// Blocks walked side by side in one buffer: a whole one must fit into the buffer with
// room for more, and be long enough to hold packets.
int walks_for(const pxr_state *st) {
    if (st->pixel_size != 3 && st->pixel_size != 4) return 0;
    if (st->block_size < 64 || size_t(st->block_size) > pxr::kIoBufSize / 2) return 0;
    return int(pxr::kIoBufSize / size_t(st->block_size));
}

class IndexWalk {
   public:
    IndexWalk(pxr_state *st, int64_t *offsets, uint8_t *scratch)
        : st_(st), offsets_(offsets), scratch_(scratch), edge_(st->block_size) {}

    IndexWalk(const IndexWalk &) = delete;
    IndexWalk &operator=(const IndexWalk &) = delete;
    ~IndexWalk() {
        if (single_memory_) ERR_free(single_memory_);
        if (walks_memory_) ERR_free(walks_memory_);
    }

    // Entries 1 .. height-1 of the index, as far as the walk gets. The
    // first buffer is walked one block at a time: a small file would pay
    // more for the records of the blocks walked side by side than they save it.
    Fault run(Reader &in) {
        if (st_->encoded && walks_for(st_) > 0 && worth_blocks(in) && make_single_walk()) {
            if (st_->pixel_size == 3) return walk_all<3>(in, &single_walk_);
            return walk_all<4>(in, &single_walk_);
        }
        while (k_ < size_t(st_->height)) {
            const Fault why = packet(in);
            if (why != Fault::kNone) return why;
        }
        return Fault::kNone;
    }

   private:
    static constexpr size_t kSingleWalkBytes = pxr::kIoBufSize;
    static constexpr size_t kReadAlign = 4096;

    template <int PS>
    Fault walk_all(Reader &in, BlockWalk *single) {
        const Fault why = walk<PS>(in, single, 1, in.pos() + int64_t(kSingleWalkBytes));
        if (why != Fault::kNone || k_ == size_t(st_->height)) return why;
        if (make_block_walks()) return walk<PS>(in, walks_, max_walks_, INT64_MAX);
        return walk<PS>(in, single, 1, INT64_MAX);
    }

    // Whether the tile data fills more than two blocks: in less, every
    // packet goes through the reader's rules anyway.
    bool worth_blocks(Reader &in) {
        const int64_t block = st_->block_size, pos = in.pos();
        size_t len;
        in.load(pos - pos % block, size_t(3 * block), len);
        return len >= size_t(3 * block);
    }

    // The records of the walk a block at a time.
    bool make_single_walk() {
        single_memory_ = ERR_malloc(records_per_walk(st_) * sizeof(uint64_t));
        single_walk_.records = static_cast<uint64_t *>(single_memory_);
        return single_memory_ != nullptr;
    }

    // The walks and their records for the rest of a larger file; false
    // when they cannot be had (the walk then goes on a block at a time).
    bool make_block_walks() {
        const int n = walks_for(st_);
        walks_memory_ =
            ERR_malloc(size_t(n) * (sizeof(BlockWalk) + records_per_walk(st_) * sizeof(uint64_t)));
        if (!walks_memory_) return false;
        walks_ = static_cast<BlockWalk *>(walks_memory_);
        for (int j = 0; j < n; ++j) new (walks_ + j) BlockWalk();
        auto *records = reinterpret_cast<uint64_t *>(walks_ + n);
        for (int j = 0; j < n; ++j) walks_[j].records = records + size_t(j) * records_per_walk(st_);
        max_walks_ = n;
        return true;
    }

    // One packet through the reader.
    Fault packet(Reader &in) {
        int64_t pixels = carry_;
        const Fault why = walk_packet(st_, in, edge_, scratch_, pixels);
        if (why != Fault::kNone) return why;
        carry_ = pixels;
        if (carry_ >= st_->width) end_scanline(in.pos());
        return Fault::kNone;
    }

    void end_scanline(int64_t at) {
        offsets_[k_++] = at;
        carry_ = 0;
    }

    // Records the scanlines that end among a block walk's packets, the walk
    // having arrived with carry_ pixels of the scanline made: each ends after
    // the first packet that brings the count to the width. False once the
    // index is full.
    bool end_scanlines_in(const BlockWalk &w, int64_t base) {
        uint32_t from = 0, before = 0;  // pixels made before the current scanline's first packet
        while (from < w.count) {
            const int64_t need = int64_t(st_->width) - carry_ + before;
            if (int64_t(w.made(w.count - 1)) < need) break;
            // the first i >= from with made(i) >= need; made only grows
            uint32_t lo = from, hi = w.count - 1;
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (int64_t(w.made(mid)) >= need)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            end_scanline(base + w.ends(lo));
            if (k_ == size_t(st_->height)) return false;
            before = w.made(lo);
            from = lo + 1;
        }
        carry_ += int64_t(w.count ? w.made(w.count - 1) : 0) - before;
        return true;
    }

    // Walks from the reader's position until the index is full or the walk
    // has passed until, max_walks blocks of the buffer at a time.
    template <int PS>
    Fault walk(Reader &in, BlockWalk *walks, int max_walks, int64_t until) {
        const int64_t block = st_->block_size;
        const uint32_t width = uint32_t(st_->width);
        bool walk_ahead = true;  // whether walking blocks ahead paid off in the last buffer
        int64_t pos = in.pos();
        while (k_ < size_t(st_->height) && pos < until) {
            // the buffer starts at the page of the walk's position, no earlier
            // than its block: a walk that jumps over long bodies then copies
            // no more of the file than it must. Positions in it count from
            // there; block j ends at (j + 1) * block - lead.
            const int64_t base = pos - pos % block;
            const int64_t page = pos - pos % int64_t(kReadAlign);
            const int64_t from = page > base ? page : base;
            const uint32_t lead = uint32_t(from - base);
            size_t len;
            const uint8_t *buf = in.load(from, size_t(max_walks) * size_t(block) - lead, len);
            const int whole = int((int64_t(len) + lead) / block);
            const int blocks = whole < max_walks ? whole : max_walks;
            auto block_end = [&](int j) { return uint32_t((j + 1) * block) - lead; };
            if (blocks == 0 || pos - base + 2 >= block) {
                // the end of the file, or a head at a block's end: the reader's
                // rules, packet by packet to the block's end
                in.seek(pos);
                do {
                    const Fault why = packet(in);
                    if (why != Fault::kNone) return why;
                } while (k_ < size_t(st_->height) && in.pos() < base + block);
                pos = in.pos();
                continue;
            }
            const uint32_t entry = uint32_t(pos - from);
            if (walk_ahead) {
                // the first block from where the walk stands, the others from their boundaries
                walks[0].begin(entry, block_end(0));
                for (int j = 1; j < blocks; ++j) walks[j].begin(block_end(j - 1), block_end(j));
                walk_side_by_side<PS>(buf, uint32_t(len), width, walks, blocks);
            }
            int hits = 0, misses = 0;
            uint32_t at = entry;
            bool stuck = false;
            for (int j = int((at + lead) / block); j < blocks; j = int((at + lead) / block)) {
                BlockWalk &w = walks[j];
                if (!walk_ahead || w.start != at) {
                    ++misses;
                    w.begin(at, block_end(j));
                    finish_walk<PS>(buf, uint32_t(len), width, w);
                } else {
                    hits += j != 0;
                }
                if (!end_scanlines_in(w, from)) return Fault::kNone;
                at = w.pos;
                if (w.state == BlockWalk::kBad) return Fault::kPacket;
                if (w.state == BlockWalk::kStuck) {
                    stuck = true;
                    break;
                }
            }
            walk_ahead = hits >= misses;
            pos = from + at;
            if (stuck) {
                in.seek(pos);
                const Fault why = packet(in);
                if (why != Fault::kNone) return why;
                pos = in.pos();
            }
        }
        in.seek(pos);
        return Fault::kNone;
    }

    pxr_state *st_;
    int64_t *offsets_;
    uint8_t *scratch_;
    pxr::BlockEdge edge_;
    size_t k_ = 1;
    int64_t carry_ = 0;  // pixels made of the scanline being walked
    void *single_memory_ = nullptr;
    BlockWalk single_walk_;
    void *walks_memory_ = nullptr;
    BlockWalk *walks_ = nullptr;
    int max_walks_ = 0;
};

}  // namespace

Fault pxr::build_index(pxr_state *st) {
    const size_t height = size_t(st->height > 0 ? st->height : 0);
    // the open refused sizes that overflow, so these products are exact
    const size_t scratch_len = size_t(st->width) * size_t(st->pixel_size + 1);
    auto *scratch = static_cast<uint8_t *>(ERR_malloc(scratch_len));
    auto *offsets = static_cast<int64_t *>(ERR_malloc((height ? height : 1) * sizeof(int64_t)));
    if (!scratch || !offsets) {
        if (scratch) ERR_free(scratch);
        if (offsets) ERR_free(offsets);
        return Fault::kNoMemory;
    }
    for (size_t k = 0; k < height; ++k) offsets[k] = kPxrNoOffset;
    st->scan_offsets = offsets;  // from here on it stays, whatever the walk finds

    Reader in(st);
    in.seek(st->tile_offset);
    Fault why = Fault::kNone;
    if (height > 0) {
        offsets[0] = st->tile_offset;
        if (!st->encoded) {
            // raw scanlines have one length; the file's length is the decoder's business
            for (size_t k = 1; k < height; ++k) offsets[k] = st->tile_offset + int64_t(k) * st->line_size;
        } else if (st->twelve_bit) {
            why = pxr::index_12bit(st, offsets, in);
        } else {
            IndexWalk walk(st, offsets, scratch);
            why = walk.run(in);
        }
    }
    ERR_free(scratch);
    // a reader in storage order starts at the first scanline
    if (why == Fault::kNone) in.seek(st->tile_offset);
    return why;
}

extern "C" int pxr_set_scan_fseek(pxr_state *st) {
    const Fault why = pxr::build_index(st);
    return tav__err = why == Fault::kNone ? TAV_OK : why == Fault::kNoMemory ? TAV_ENOMEM : TAV_EREAD;
}
