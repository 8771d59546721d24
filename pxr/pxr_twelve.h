// The reading of 12-bit files, which the reader opens only when the host
// asks for 12-bit samples (its initial chan_width 12): the writer's
// packet-encoded 16-bit words, most significant byte first, into rows of
// uint16_t. Its own functions beside the 8-bit ones, which the index and the
// decoder hand a 12-bit file to; internal to the plug-in.
#ifndef PXR_TWELVE_H
#define PXR_TWELVE_H

#include <cstdint>

#include "pxr.h"
#include "pxr_scan.h"

namespace pxr {

/// Entries 1 .. height-1 of the index of a 12-bit file into offsets, walking
/// from the reader's position (the first scanline) packet by packet. The
/// const_last kinds fail as invalid packets: their constant is one byte,
/// which no 12-bit sample is, and the writer never makes them.
Fault index_12bit(pxr_state *st, int64_t *offsets, Reader &in);

/// The scanline of a 12-bit file that starts at the reader's position into
/// the state's rows, as uint16_t samples in the machine's order.
Fault decode_12bit(pxr_state *st, Reader &in);

}  // namespace pxr

#endif
