// The reading side's view of the stream: a cursor that knows its file
// position without asking the C library (the block rule needs the position
// after every head byte), steps over short stretches inside the stdio buffer
// (glibc's fseek makes a system call even then) and lends the buffered bytes
// of a whole packet body when they are there. Shared by the index and the
// decoder; internal to the plug-in.
#ifndef PXR_SCAN_H
#define PXR_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pxr.h"

namespace pxr {

// Why reading the tile data stopped, returned by the index and the decoder
// alike; the scanline function turns it into one report and status.
enum class Fault {
    kNone,
    kSystem,     // the C library's errno says it
    kEof,        // the file ended inside the data
    kPacket,     // an invalid packet kind
    kUnindexed,  // the index never reached the scanline
    kNoMemory,   // the index could not be allocated
    kDecode,     // the packets hold more pixels than the scanline
};

class Cursor {
   public:
    Cursor(FILE *f, int64_t pos) : f_(f), pos_(pos) {}

    int64_t pos() const { return pos_; }
    // why the last get, read, seek or skip failed
    Fault fault() const { return fault_; }

    // To an absolute offset: inside the bytes the buffer holds (behind the
    // cursor as well as ahead of it) by moving the read pointer, else with
    // fseeko. Scanlines read against their storage order land in the
    // buffer most of the time, and then cost no system call.
    bool seek(int64_t off) {
#if defined(__GLIBC__)
        if (pos_ >= 0 && off >= 0 && f_->_IO_read_base &&
            (f_->_flags & (kInBackup | _IO_EOF_SEEN | _IO_ERR_SEEN)) == 0) {
            const int64_t lo = pos_ - (f_->_IO_read_ptr - f_->_IO_read_base);
            const int64_t hi = pos_ + (f_->_IO_read_end - f_->_IO_read_ptr);
            if (off >= lo && off <= hi) {
                f_->_IO_read_ptr = f_->_IO_read_base + (off - lo);
                pos_ = off;
                return true;
            }
        }
#endif
        if (off < 0 || fseeko(f_, off_t(off), SEEK_SET) != 0) {
            pos_ = -1;
            fault_ = Fault::kSystem;
            return false;
        }
        pos_ = off;
        return true;
    }

    // One byte, or -1 at the end of the file or on an error.
    int get() {
        int c = getc_unlocked(f_);
        if (c == EOF) {
            note_failure();
            return -1;
        }
        ++pos_;
        return c;
    }

    bool read(void *dst, size_t n) {
        size_t got = n ? fread(dst, 1, n, f_) : 0;
        pos_ += int64_t(got);
        if (got == n) return true;
        note_failure();
        return false;
    }

    // Moves forward n bytes. Inside the buffer (and up to one refill) this
    // is pointer arithmetic; longer strides and the end of the file seek, so
    // that a stride past the end succeeds as a seek would.
    bool skip(int64_t n) {
#if defined(__GLIBC__)
        if (n <= int64_t(kIoBufSize)) {
            for (;;) {
                ptrdiff_t avail = f_->_IO_read_end - f_->_IO_read_ptr;
                if (avail >= n) {
                    f_->_IO_read_ptr += n;
                    pos_ += n;
                    return true;
                }
                if (avail > 0) {
                    f_->_IO_read_ptr += avail;
                    pos_ += avail;
                    n -= avail;
                }
                if (getc_unlocked(f_) == EOF) break;  // refills, unless at the end
                ++pos_;
                if (--n == 0) return true;
            }
            if (ferror(f_)) {
                pos_ = -1;
                fault_ = Fault::kSystem;
                return false;
            }
        }
#endif
        return seek(pos_ + n);
    }

    // The next n bytes straight from the stream buffer when all of them are
    // there (null otherwise); consume() moves past what was used.
    const uint8_t *window(size_t n) const {
#if defined(__GLIBC__)
        if (size_t(f_->_IO_read_end - f_->_IO_read_ptr) >= n)
            return reinterpret_cast<const uint8_t *>(f_->_IO_read_ptr);
#else
        (void)n;
#endif
        return nullptr;
    }
    void consume(size_t n) {
#if defined(__GLIBC__)
        f_->_IO_read_ptr += n;
        pos_ += int64_t(n);
#else
        (void)n;
#endif
    }

   private:
#if defined(__GLIBC__)
    // glibc's mark of a stream reading from its ungetc area, where the read
    // pointers do not cover file bytes (never the case here; checked anyway)
    static constexpr int kInBackup = 0x100;
#endif
    void note_failure() {
        fault_ = ferror(f_) ? Fault::kSystem : Fault::kEof;
    }

    FILE *f_;
    int64_t pos_;
    Fault fault_ = Fault::kSystem;
};

// Whether a position is a block boundary; blocking is a power of two as
// written, where this is a mask instead of a division.
class BlockEdge {
   public:
    explicit BlockEdge(int32_t block) : block_(block), mask_((block & (block - 1)) == 0 ? block - 1 : -1) {}
    bool at(int64_t pos) const { return mask_ >= 0 ? (pos & mask_) == 0 : pos % block_ == 0; }
    int64_t next(int64_t pos) const { return (pos / block_ + 1) * block_; }

   private:
    int64_t block_;
    int64_t mask_;
};

// Reads a packet head under the block rule: a head byte that was the last
// byte of its block is dropped with what was read of the head, and the head
// is read afresh at the boundary. False at the end of the file.
inline bool read_head(Cursor &c, const BlockEdge &edge, int &count, int &kind) {
    for (;;) {
        int first = c.get();
        if (first < 0) return false;
        if (edge.at(c.pos())) continue;
        int second = c.get();
        if (second < 0) return false;
        if (edge.at(c.pos())) continue;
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
