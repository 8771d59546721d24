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

// The packets of one line on their way to the stream, and how much of the
// current block is left: the block rule needs the position before every
// packet, and asking the stream for it each time would cost more than the
// packet.
struct Sink {
    FILE *f;
    uint8_t *buf;
    uint8_t *p;    // next byte
    uint8_t *end;  // buf + capacity; kPxrCopySlack bytes may follow
    int64_t left;  // bytes up to the next block boundary, 1 to kBlockSize

    bool flush() {
        const size_t n = size_t(p - buf);
        p = buf;
        return n == 0 || fwrite_unlocked(buf, 1, n, f) == n;
    }
    // Room for n more bytes; a line that needs more than the buffer holds
    // (padding at many boundaries) sends what it has first.
    bool room(size_t n) { return size_t(end - p) >= n || flush(); }
};

// One packet of s bytes is about to go out: zero bytes up to the next
// boundary first when it and one spare byte do not fit into the block.
inline bool pad_for(Sink &out, size_t s) {
    if (int64_t(s) < out.left) return true;
    const size_t n = size_t(out.left);
    if (!out.room(n)) return false;
    memset(out.p, 0, n);
    out.p += n;
    out.left = kBlockSize;
    return true;
}

// The block position after s bytes that started with `left` bytes to go; a
// packet longer than a block runs across boundaries.
inline void advance(Sink &out, size_t s) {
    out.left -= int64_t(s);
    if (out.left <= 0) out.left = kBlockSize - (-out.left) % kBlockSize;
}

template <size_t PB>
inline bool put_run(Sink &out, const uint8_t *pixel, size_t n) {
    constexpr size_t s = 3 + PB;
    if (!pad_for(out, s) || !out.room(s)) return false;
    out.p[0] = pxr::head_first(1);
    out.p[1] = pxr::head_second(pxr::kRun, 1);
    out.p[2] = uint8_t(n - 1);
    memcpy(out.p + 3, pixel, PB);
    out.p += s;
    advance(out, s);
    return true;
}
template <size_t PB>
inline bool put_dump(Sink &out, const uint8_t *pixels, size_t n) {
    const size_t body = n * PB;
    const size_t s = 2 + body;
    if (!pad_for(out, s) || !out.room(s)) return false;
    out.p[0] = pxr::head_first(int(n));
    out.p[1] = pxr::head_second(pxr::kDump, int(n));
    if (body <= kPxrCopySlack)
        memcpy(out.p + 2, pixels, kPxrCopySlack);
    else
        memcpy(out.p + 2, pixels, body);
    out.p += s;
    advance(out, s);
    return true;
}
template <size_t PB>
bool cut_line(Sink &out, const uint8_t *line, const uint64_t *same, size_t width) {
    if (width == 0) return true;
    const size_t last = width - 1;
    size_t b = 0;
    while (b < last) {
        const uint8_t *at = line + b * PB;
        if (same[b / 64] >> (b % 64) & 1) {
            const size_t limit = last - b < size_t(pxr::kMaxRepeat) ? last : b + size_t(pxr::kMaxRepeat);
            const size_t n = pix::next_bit(same, b + 1, limit, false) - b + 1;
            if (!put_run<PB>(out, at, n)) return false;
            b += n;
            continue;
        }
        const size_t stop = last - b < size_t(pxr::kMaxPacketCount) ? last : b + size_t(pxr::kMaxPacketCount);
        const size_t n = pix::next_bit(same, b + 1, stop, true) - b;
        if (!put_dump<PB>(out, at, n)) return false;
        b += n;
    }
    return b > last || put_dump<PB>(out, line + last * PB, 1);
}

// pb: 3 or 4 samples of 1 or 2 bytes, all the writer open makes
bool cut_any(Sink &out, const uint8_t *line, const uint64_t *same, size_t width, size_t pb) {
    switch (pb) {
        case 3:
            return cut_line<3>(out, line, same, width);
        case 4:
            return cut_line<4>(out, line, same, width);
        case 6:
            return cut_line<6>(out, line, same, width);
        case 8:
            return cut_line<8>(out, line, same, width);
        default:
            return false;
    }
}

kx_int32 write_failed(kx_int32 y) {
    const int e = errno ? errno : EIO;
    return pxr_error(TAV_EWRITE, PXR_MSG(bad_write_scan), int(y), strerror(e));
}

// The common path of both encoders; is_short selects 16-bit rows.
kx_int32 write_scanline(pxr_state *st, kx_int32 y, void *rows, bool is_short) {
    const int64_t k = TAV_stored_index(st->orientation, st->y_bottom, st->y_top, y);
    if (k != st->cur_line || k >= st->height) return pxr_error(TAV_ESCAN, PXR_MSG(bad_scan), int(y));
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
    Sink out{st->file, buf, buf, buf + lay.out_cap, kBlockSize - pos % kBlockSize};
    if (!cut_any(out, line, same, width, pb) || !out.flush()) return write_failed(y);
    // padding lost to a failing flush marks the stream
    if (ferror_unlocked(st->file)) return write_failed(y);

    ++st->cur_line;
    return TAV_OK;
}

}  // namespace

extern "C" {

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
