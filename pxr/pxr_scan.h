// The reading side's view of the file: a reader over a buffer the plug-in
// owns (io_buf of the state), filled with pread at offsets it tracks itself,
// so that nothing depends on where the stream's own position or buffer
// stand (nothing is read through the stream: the open reads the header with
// pread too). The block rule needs the position after every head byte, and
// a scanline found through the index often lies in the bytes already
// buffered: both come for free here. Shared by the index and the decoder;
// internal to the plug-in.
//
// The copy out of the page cache is kept on purpose: windows of a few
// megabytes mapped read-only instead (with or without populating them) made
// the whole decode of a photograph no faster and of a 4096-square one
// slower, as faulting the pages in and unmapping them cost more than the
// copy; and a mapping turns a file cut short by another process into a
// SIGBUS, where pread reports the end of the file.
#ifndef PXR_SCAN_H
#define PXR_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pxr.h"
#include "pxr_header.h"

namespace pxr {

// Why reading the tile data stopped, returned by the index and the decoder
// alike; the scanline function turns it into one report and status.
enum class Fault {
    kNone,
    kSystem,     // errno says it
    kEof,        // the file ended inside the data
    kPacket,     // an invalid packet kind
    kUnindexed,  // the index never reached the scanline
    kNoMemory,   // the index could not be allocated
    kDecode,     // the packets hold more pixels than the scanline
};

// A reader of the open file at explicit offsets. It works on copies of the
// state's buffer bookkeeping and puts them back when it goes, so that the
// next scanline request finds what this one buffered.
class Reader {
   public:
    explicit Reader(pxr_state *st)
        : st_(st),
          fd_(fileno(st->file)),
          buf_(st->io_buf),
          start_(st->buf_start),
          len_(size_t(st->buf_len)),
          pos_(st->read_pos) {}
    ~Reader() {
        st_->buf_start = start_;
        st_->buf_len = kx_int32(len_);
        st_->read_pos = pos_;
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    int64_t pos() const { return pos_; }
    // why the last get, read or window failed
    Fault fault() const { return fault_; }

    // Moves to an absolute offset; nothing is read until bytes are wanted.
    // end, when known, is where the bytes wanted from there end: moving
    // backwards, the buffer is then filled so that it ends there, and the
    // scanlines before it are buffered too.
    void seek(int64_t off, int64_t end = -1) {
        pos_ = off;
        end_hint_ = end;
        exact_ = false;
    }
    // The same for a scanline read out of order: a refill then reads the
    // bytes up to end and a little more for the decoder's look-ahead, not a
    // whole buffer, as the scanlines around it will not be wanted next.
    void seek_alone(int64_t off, int64_t end) {
        seek(off, end);
        exact_ = end > off;
    }
    void skip(int64_t n) { pos_ += n; }

    // The bytes buffered from the position on; at() is valid for that many.
    size_t buffered() const {
        const uint64_t off = uint64_t(pos_ - start_);
        return off < len_ ? len_ - size_t(off) : 0;
    }
    const uint8_t *at() const { return buffered() ? buf_ + (pos_ - start_) : buf_; }

    // One byte, or -1 at the end of the file or on an error.
    int get() {
        if (buffered() == 0 && !fill(1)) return -1;
        return buf_[pos_++ - start_];
    }

    // The next n bytes (n at most kIoBufSize) in the buffer, refilled when
    // they are not all there; null at the end of the file or on an error.
    // consume() moves past what was used.
    const uint8_t *window(size_t n) {
        if (buffered() < n && !fill(n)) return nullptr;
        return at();
    }
    void consume(size_t n) { pos_ += int64_t(n); }

    // n bytes into dst: what is buffered, the rest straight from the file
    // when it is more than the buffer holds.
    bool read(void *dst, size_t n) {
        auto *out = static_cast<uint8_t *>(dst);
        const size_t got = buffered() < n ? buffered() : n;
        if (got) memcpy(out, at(), got);
        pos_ += int64_t(got);
        if (got == n) return true;
        if (n - got < kIoBufSize) {
            if (!fill(n - got)) return false;
            memcpy(out + got, at(), n - got);
            pos_ += int64_t(n - got);
            return true;
        }
        const size_t direct = pread_full(out + got, n - got, pos_, n - got);
        pos_ += int64_t(direct);
        return direct == n - got;
    }

    // The file from the absolute offset from on, as buffered: what the
    // buffer holds when that is at least want bytes or all there is (the
    // buffer reaches the end of the file), else the buffer filled afresh
    // from there. The bytes from there in len.
    const uint8_t *load(int64_t from, size_t want, size_t &len) {
        const bool inside = from >= start_ && from < start_ + int64_t(len_);
        const size_t have = inside ? size_t(start_ + int64_t(len_) - from) : 0;
        if (!inside || (have < want && len_ == kIoBufSize)) {
            start_ = from;
            len_ = pread_full(buf_, kIoBufSize, from, 1);
            len = len_;
            return buf_;
        }
        len = have;
        return buf_ + (from - start_);
    }

    // Makes at least need bytes (need <= kIoBufSize) buffered from the
    // position on; false at the end of the file or on an error.
    bool fill(size_t need) {
        int64_t from = pos_;
        const int64_t end = end_hint_ > pos_ ? end_hint_ : pos_ + int64_t(need);
        if (pos_ < start_ && end - int64_t(kIoBufSize) > 0) {
            // moving backwards: keep what lies before the wanted bytes
            const int64_t back = end - int64_t(kIoBufSize);
            from = back < pos_ ? back : pos_;
        } else if (pos_ < start_) {
            from = 0;
        }
        size_t n = kIoBufSize;
        if (exact_) {
            from = pos_;
            const uint64_t span = uint64_t(end - pos_) + kAloneAhead;
            n = span < n ? size_t(span) : n;
            n = need > n ? need : n;
            exact_ = false;
        }
        end_hint_ = -1;
        start_ = from;
        len_ = pread_full(buf_, n, from, size_t(pos_ - from) + need);
        if (buffered() >= need) return true;
        return false;
    }

   private:
    // Bytes read past a lone scanline's end: the decoder's fast loop wants
    // that many ahead of a packet head, and the next scanline's first
    // packets often come with them.
    static constexpr size_t kAloneAhead = 256;

    // Up to n bytes at off, and at least want of them unless the file ends
    // first or reading fails, which fault_ then tells apart. A read that
    // brings enough is not followed by one that would find the end.
    size_t pread_full(uint8_t *dst, size_t n, int64_t off, size_t want) {
        bool ended;
        const size_t got = pxr::pread_full(fd_, dst, n, off, want, ended);
        if (got < want) fault_ = ended ? Fault::kEof : Fault::kSystem;
        return got;
    }

    pxr_state *st_;
    int fd_;
    uint8_t *buf_;
    int64_t start_;
    size_t len_;
    int64_t pos_;
    int64_t end_hint_ = -1;
    bool exact_ = false;  // the next fill reads only up to end_hint_ (seek_alone)
    Fault fault_ = Fault::kSystem;
};

// Whether a position is a block boundary; blocking is a power of two as
// written, where this is a mask instead of a division.
class BlockEdge {
   public:
    explicit BlockEdge(int32_t block) : block_(block), mask_((block & (block - 1)) == 0 ? block - 1 : -1) {}
    bool at(int64_t pos) const { return mask_ >= 0 ? (pos & mask_) == 0 : pos % block_ == 0; }
    // whether a head at pos would have a byte in the last byte of its block
    bool splits_head(int64_t pos) const { return (mask_ >= 0 ? (pos + 2) & mask_ : (pos + 2) % block_) < 2; }
    int64_t next(int64_t pos) const { return (pos / block_ + 1) * block_; }

   private:
    int64_t block_;
    int64_t mask_;
};

// Reads a packet head under the block rule: a head byte that was the last
// byte of its block is dropped with what was read of the head, and the head
// is read afresh at the boundary. False at the end of the file.
inline bool read_head(Reader &in, const BlockEdge &edge, int &count, int &kind) {
    if (in.buffered() >= 2 && !edge.splits_head(in.pos())) {
        const uint8_t *p = in.at();
        count = head_count(p[0], p[1]);
        kind = head_kind(p[1]);
        in.consume(2);
        return true;
    }
    for (;;) {
        int first = in.get();
        if (first < 0) return false;
        if (edge.at(in.pos())) continue;
        int second = in.get();
        if (second < 0) return false;
        if (edge.at(in.pos())) continue;
        count = head_count(uint8_t(first), uint8_t(second));
        kind = head_kind(uint8_t(second));
        return true;
    }
}

/// Builds the state's scan_offsets (entries the walk never reached stay
/// kPxrNoOffset); reports nothing, the caller does.
Fault build_index(pxr_state *st);

}  // namespace pxr

#endif
