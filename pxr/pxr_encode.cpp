// Scanline encoders of the writer: interleave the host's channel rows into
// the line buffer, mark which pixels equal their right-hand neighbour, cut
// the line into dump and run packets along those marks, and gather the
// packets (with the padding the block rule asks for) into one buffer that
// goes out with one write. The pixel work is the kernels' (pix_kernels.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pix_kernels.h"
#include "pxr.h"

namespace {

using pxr::kBlockSize;

// The packets of one line as they are laid down in the line buffer (which
// holds a whole line, pxr.h), and how much of the current block is left:
// the block rule needs the position before every packet, and asking the
// stream for it each time would cost more than the packet. The packet
// functions are inlined into the line's loop and the sink is a copy local
// to it, so that the compiler keeps it in registers: the byte stores could
// alias a sink whose address were taken.
#define PXR_INLINE __attribute__((always_inline)) inline

struct Sink {
    uint8_t *p;    // next byte
    int64_t left;  // bytes up to the next block boundary, 1 to kBlockSize
};

// One packet of s bytes is about to go out: zero bytes up to the next
// boundary first when it and one spare byte do not fit into the block.
PXR_INLINE void pad_for(Sink &out, size_t s) {
    if (int64_t(s) < out.left) return;
    memset(out.p, 0, size_t(out.left));
    out.p += out.left;
    out.left = kBlockSize;
}

// The block position after s bytes; a packet longer than a block runs
// across boundaries.
PXR_INLINE void advance(Sink &out, size_t s) {
    out.left -= int64_t(s);
    if (out.left <= 0) out.left = kBlockSize - (-out.left) % kBlockSize;
}

// A run of n pixels (2 to 256): head, repeat byte, the pixel once.
template <size_t PB>
PXR_INLINE void put_run(Sink &out, const uint8_t *pixel, size_t n) {
    constexpr size_t s = 3 + PB;
    pad_for(out, s);
    out.p[0] = pxr::head_first(1);
    out.p[1] = pxr::head_second(pxr::kRun, 1);
    out.p[2] = uint8_t(n - 1);
    memcpy(out.p + 3, pixel, PB);
    out.p += s;
    advance(out, s);
}

// A dump of n pixels (up to 4096): head, then the pixels; n = 0 writes
// nothing. Between two runs of a real photograph there is a dump or not at
// random, so both take the same steps instead of a jump that would often
// be guessed wrong: the head and the first bytes are stored anyway, and
// only counted when there is a dump. Short bodies go with one fixed-size
// copy into the slack.
template <size_t PB>
PXR_INLINE void put_dump(Sink &out, const uint8_t *pixels, size_t n) {
    const size_t body = n * PB;
    const size_t s = n ? 2 + body : 0;
    pad_for(out, s);
    out.p[0] = pxr::head_first(int(n));
    out.p[1] = pxr::head_second(pxr::kDump, int(n));
    memcpy(out.p + 2, pixels, kPxrCopySlack);
    // the rest as a size of its own: g++ at -O0 cannot see the guard of a
    // difference and warns of a copy of nearly 2^64 bytes
    const size_t rest = body > kPxrCopySlack ? body - kPxrCopySlack : 0;
    if (rest) memcpy(out.p + 2 + kPxrCopySlack, pixels + kPxrCopySlack, rest);
    out.p += s;
    advance(out, s);
}

// Pixels [b, end) as dumps of at most 4096.
template <size_t PB>
PXR_INLINE void put_dumps(Sink &out, const uint8_t *line, size_t b, size_t end) {
    for (; end - b > size_t(pxr::kMaxPacketCount); b += size_t(pxr::kMaxPacketCount))
        put_dump<PB>(out, line + b * PB, size_t(pxr::kMaxPacketCount));
    put_dump<PB>(out, line + b * PB, end - b);
}

// Cuts one interleaved line of width pixels of PB bytes into packets; bit p
// of same says whether pixel p equals pixel p + 1. Pixels s .. e all equal
// (bits s .. e - 1 set, bit e clear) are runs of at most 256; when the
// runs of 256 leave pixel e alone, it starts the dump after them. A dump
// takes the pixels up to the next such stretch and never the last pixel,
// which goes on its own.
template <size_t PB>
uint8_t *cut_line(uint8_t *to, int64_t left, const uint8_t *line, const uint64_t *same, size_t width) {
    if (width == 0) return to;
    Sink out{to, left};
    const size_t last = width - 1;
    constexpr size_t kRunMax = size_t(pxr::kMaxRepeat) + 1;
    pix::BitEdges edges(same, pix::equal_words(width));
    size_t b = 0;  // the first pixel not in a packet yet
    size_t s, e;
    while (edges.next(s)) {
        if (!edges.next(e)) e = last;
        put_dumps<PB>(out, line, b, s);
        for (b = s; e - b >= kRunMax; b += kRunMax) put_run<PB>(out, line + b * PB, kRunMax);
        if (b < e) {
            put_run<PB>(out, line + b * PB, e - b + 1);
            b = e + 1;
        }
    }
    if (b <= last) {
        put_dumps<PB>(out, line, b, last);
        put_dump<PB>(out, line + last * PB, 1);
    }
    return out.p;
}

// The packets of the line from `to`, where the stream is left bytes before
// a block boundary; the end of them. pb: 3 or 4 samples of 1 or 2 bytes,
// all the writer open makes.
uint8_t *cut_any(uint8_t *to, int64_t left, const uint8_t *line, const uint64_t *same, size_t width,
                 size_t pb) {
    switch (pb) {
        case 3:
            return cut_line<3>(to, left, line, same, width);
        case 4:
            return cut_line<4>(to, left, line, same, width);
        case 6:
            return cut_line<6>(to, left, line, same, width);
        default:
            return cut_line<8>(to, left, line, same, width);
    }
}

// The packets of a line at stream position pos out through the stream. The
// open leaves the stream buffer empty at the first scanline, and the buffer
// goes out whenever it is full: one early flush where the data first reaches
// a multiple of its size keeps every later write aligned to that size in the
// file, which the page cache takes in large pieces instead of a page at a time.
bool put_line(FILE *f, int64_t pos, const uint8_t *buf, size_t n) {
    constexpr int64_t kAlign = int64_t(pxr::kIoBufSize);
    size_t first = 0;
    if (pos < kAlign && pos + int64_t(n) >= kAlign) {
        first = size_t(kAlign - pos);
        // a seek to where the stream stands writes the buffer out and, unlike
        // fflush, leaves the stream knowing its offset for the next ftello
        if (fwrite_unlocked(buf, 1, first, f) != first || fseeko(f, off_t(kAlign), SEEK_SET) != 0)
            return false;
    }
    return fwrite_unlocked(buf + first, 1, n - first, f) == n - first;
}

kx_int32 write_failed(kx_int32 y) {
    const int e = errno ? errno : EIO;
    return PXR_FAIL(TAV_EWRITE, bad_write_scan, int(y), strerror(e));
}

// The common path of both encoders; is_short selects 16-bit rows.
kx_int32 write_scanline(pxr_state *st, kx_int32 y, void *rows, bool is_short) {
    const int64_t k = TAV_stored_index(st->orientation, st->y_bottom, st->y_top, y);
    if (k != st->cur_line || k >= st->height) return PXR_FAIL(TAV_ESCAN, bad_scan, int(y));
    const int ps = st->pixel_size;
    if (!st->file || !st->line_buf || !rows || (ps != 3 && ps != 4)) return write_failed(y);

    // our own copy of the caller's row pointers; the caller's array is left alone
    const void *in[pxr::kMaxPixelSize];
    memcpy(in, rows, sizeof(void *) * size_t(ps));
    const pix::Kernels &kern = pix::kernels();
    const size_t width = size_t(st->width);
    const size_t pb = size_t(ps) * (is_short ? 2 : 1);
    const PxrWriteBuffers lay = pxr_write_buffers(width, pb);
    auto *line = static_cast<uint8_t *>(st->line_buf);
    auto *same = reinterpret_cast<uint64_t *>(line + lay.bits);  // malloc'd: aligned for words
    if (is_short)
        pix::interleave16be(kern, ps, line, reinterpret_cast<const uint16_t *const *>(in), width);
    else
        pix::interleave8(kern, ps, line, reinterpret_cast<const uint8_t *const *>(in), width);
    pix::equal_bits_for(kern, int(pb))(line, width, same);

    // once per line: the block rule counts from the true position, whatever
    // happened to the stream before this call
    errno = 0;
    const int64_t pos = int64_t(ftello(st->file));
    if (pos < 0) return write_failed(y);
    uint8_t *const buf = line + lay.out;
    const size_t n = size_t(cut_any(buf, kBlockSize - pos % kBlockSize, line, same, width, pb) - buf);
    if (!put_line(st->file, pos, buf, n)) return write_failed(y);
    // a flush of the stream buffer that failed on an earlier line marks the stream
    if (ferror_unlocked(st->file)) return write_failed(y);

    ++st->cur_line;
    return TAV_OK;
}

}  // namespace

extern "C" {

// Adjacent pixels compared one pair at a time. The encoders above compare
// through pix::equal_bits_for (base/pix) instead: one call marks every pixel
// of a line that equals its right-hand neighbour, for 8- and 12-bit samples
// alike, and each bit is what these return for that pair.
int pix_eql(const kx_byte *p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != p[n + i]) return 0;
    return 1;
}

int pix_eql_s(const uint16_t *p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != p[n + i]) return 0;
    return 1;
}

kx_int32 pxr_scan_write(pxr_state *state, kx_int32 y, void *rows) {
    return tav__err = write_scanline(state, y, rows, false);
}

kx_int32 pxr_scan_write_short(pxr_state *state, kx_int32 y, void *rows) {
    return tav__err = write_scanline(state, y, rows, true);
}

}  // extern "C"
