// The Pixar codec's per-file state and the functions the two opens install.
// Everything here is internal to the plug-in: only pixar_plugin.cpp exports.
#ifndef PXR_H
#define PXR_H

#include <nl_types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_error.h"
#include "kx_tav.h"
#include "pxr_layout.h"

// Marks an entry of scan_offsets that the index never recorded.
inline constexpr int64_t kPxrNoOffset = -1;

// The writer's line buffer holds the interleaved line, then the line's
// neighbour bits (one per pixel), then the packets of the line on their way
// out, so that a line goes out in one write. Packets take at most
// width * (pixel_bytes + 3) bytes (a head of up to three bytes a pixel), and
// the padding in front of a packet is never longer than the packet (it pads
// only what the packet does not fit into, or one block for a packet longer
// than a block), so twice that always holds the line. Short packets are
// copied a fixed 64 bytes at a time, so the line and the packet bytes each
// have that much slack after them.
inline constexpr size_t kPxrCopySlack = 64;
struct PxrWriteBuffers {
    size_t bits;     // offset of the neighbour bits, 8-byte aligned
    size_t out;      // offset of the packet bytes
    size_t out_cap;  // their size, not counting the slack
    size_t total;    // bytes to allocate
};
inline PxrWriteBuffers pxr_write_buffers(size_t width, size_t pixel_bytes) {
    PxrWriteBuffers b;
    b.bits = (width * pixel_bytes + 7) / 8 * 8;
    b.out = b.bits + (width + 63) / 64 * 8 + kPxrCopySlack;
    b.out_cap = 2 * width * (pixel_bytes + 3);
    b.total = b.out + b.out_cap + kPxrCopySlack + 8;  // a copy starts after a head
    return b;
}

struct pxr_state {
    FILE *file;             // the open stream; stdin/stdout are never closed
    kx_int32 pixel_size;    // samples per pixel (3 or 4)
    kx_byte **row_ptrs;     // reading: one row per channel, all in the block row_ptrs[0]
    kx_int32 cur_line;      // reading: index last positioned; writing: index expected next
    kx_int32 width;         // x_max - x_min + 1
    kx_int32 height;        // y_max - y_min + 1
    kx_int32 y_top;         // y_max
    kx_int32 y_bottom;      // y_min
    void *line_buf;         // one scanline, pixels interleaved
    kx_int32 line_size;     // width * pixel_size, in samples
    kx_int32 block_size;    // reading: the file's blocking
    int64_t tile_offset;    // reading: the header's tile_ptr
    int64_t tile_length;    // writing: bytes of tile data, computed by the close
    kx_byte encoded;        // reading: scanlines are packet-encoded
    char mode;              // 'r' or 'w'
    int64_t *scan_offsets;  // reading: offset of every stored scanline, kPxrNoOffset if unrecorded
    kx_int32 orientation;   // 2: the host's highest-numbered scanline is stored first
    // ---- the plug-in's own additions
    kx_int32 sample_bytes;  // 1, or 2 for 12-bit samples
    kx_byte twelve_bit;     // reading: the file's samples are 12-bit, two bytes each (pxr_twelve.h)
    kx_byte owns_file;      // the stream was opened by path (and is closed by the close)
    // reading goes through io_buf with pread at these offsets, whatever the
    // stream's own position (pxr::Reader)
    int64_t read_pos;   // reading: where the next byte is taken from
    int64_t buf_start;  // reading: file offset of io_buf[0]
    kx_int32 buf_len;   // reading: bytes of io_buf that hold the file from buf_start
    // reading: the reader's buffer; writing: the stream's, when opened by path.
    // The slack lets wide loads run past the last buffered byte. Every load
    // and store of it is unaligned; it asks for no more alignment than the
    // host's allocator gives every block, since the state is one of those.
    alignas(std::max_align_t) uint8_t io_buf[pxr::kIoBufSize + pxr::kIoSlack];
};
// The state comes from ERR_malloc (plain malloc): a member aligned beyond
// that would be accessed misaligned, which the sanitizers' own allocator,
// aligning large blocks further, would hide.
static_assert(alignof(pxr_state) <= alignof(std::max_align_t), "pxr_state must fit the host's allocator");

extern "C" {

/// Opens a Pixar picture file for reading; 1, or 0 with the reason in tav__err.
int TAV_pxr_r_open(image_object *object);
/// Creates a Pixar picture file; 1, or 0 with the reason in tav__err.
int TAV_pxr_w_open(image_object *object);
/// 0 when the host's image can be written, else -9 (reported).
int TAV_pxr_verify(image_object *object);

/// Reader's scanline function: rows is a kx_byte *** receiving row_ptrs.
kx_int32 pxr_scan_read(pxr_state *state, kx_int32 y, void *rows);
/// Builds scan_offsets; 0, -3 or -5 (not reported).
int pxr_set_scan_fseek(pxr_state *state);
/// Writer's scanline functions: rows is the caller's array of channel rows.
kx_int32 pxr_scan_write(pxr_state *state, kx_int32 y, void *rows);
kx_int32 pxr_scan_write_short(pxr_state *state, kx_int32 y, void *rows);
/// Close of both directions: 1, or -6 when finishing a written file fails.
kx_int32 pxr_close(image_object *object);

/// 1 when the two adjacent pixels of n samples at p are equal.
int pix_eql(const kx_byte *p, int n);
int pix_eql_s(const uint16_t *p, int n);
}

/// The data cell and a state with no stream and no buffers, stored in the
/// object for either open; null when either cannot be allocated (whatever
/// was allocated stays in the object for the host to release).
pxr_state *pxr_new_state(image_object *object, char mode);

/// Closes the stream if the open opened it and frees the row storage,
/// row_ptrs, line_buf and scan_offsets (each left null); the state itself
/// stays. The close's release, and that of a failed open.
void pxr_release(pxr_state *state);

/// Reports error NAME of the message table (KX_REPORT) and is the status
/// the operation fails with: `return PXR_FAIL(TAV_EREAD, bad_read, name, why);`
#define PXR_FAIL(status, NAME, ...) (KX_REPORT(KX_ERROR, NAME, __VA_ARGS__), kx_int32(status))

/// A catalogued literal: the catalog's text, else deftext.
inline const char *pxr_literal(int number, const char *deftext) {
    return catgets(tav__msg_cat, TAV_SET_LITERALS, number, deftext);
}

#endif
