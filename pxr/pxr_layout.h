// On-disk layout of a Pixar picture file: header offsets, field values,
// packet kinds and heads, the block size, and the field helpers (from a
// header read into memory; to the writer's stream one byte at a time).
// Header fields are little-endian whatever the machine; 12-bit samples are
// the one big-endian datum and are handled by the encoder itself.
#ifndef PXR_LAYOUT_H
#define PXR_LAYOUT_H

#include <cstdint>
#include <cstdio>

namespace pxr {

// ---- header area: offsets and widths in bytes
inline constexpr long kOffMagic = 0;       // u32, kMagic
inline constexpr long kOffPicVersion = 4;  // u16, 1
inline constexpr long kOffLabel = 6;       // 246 bytes: "Kestrelix: gamma %f", zero-filled
inline constexpr int kLabelLen = 246;
inline constexpr long kOffHdrSpare = 252;   // u32, 0
inline constexpr long kOffPicHeight = 416;  // u16: first of the ten 16-bit fields below
inline constexpr long kOffPicWidth = 418;
inline constexpr long kOffTileHeight = 420;   // scanlines of the image, as the reader sees it
inline constexpr long kOffTileWidth = 422;    // pixels per scanline, as the reader sees it
inline constexpr long kOffPicFormat = 424;    // 14: rgb, 15: rgb + matte (bit 0 = matte)
inline constexpr long kOffPicStorage = 426;   // 0: 8-bit encoded, 1: 12-bit encoded, 2: 8-bit raw
inline constexpr long kOffBlocking = 428;     // block size, 8192 as written
inline constexpr long kOffReserved430 = 430;  // 1
inline constexpr long kOffXOffset = 432;      // first column
inline constexpr long kOffYOffset = 434;      // lowest scanline number
inline constexpr long kOffTilePtr = 512;      // u32: offset of the first stored scanline
inline constexpr long kOffTileLen = 516;      // u32: tile bytes, written by the close
inline constexpr long kReadHeaderEnd = 516;   // a reader reads the header up to tile_ptr's end
inline constexpr long kTileTableEnd = 520;    // a file closed without scanlines ends here
inline constexpr long kHeaderSize = 8192;     // tile data starts here as written

// ---- header values
inline constexpr uint32_t kMagic = 59520;  // 0x0000E880, stored 80 E8 00 00
// the first bytes of every Pixar picture, for telling one by its content
inline constexpr uint8_t kMagicBytes[4] = {uint8_t(kMagic), uint8_t(kMagic >> 8), uint8_t(kMagic >> 16),
                                           uint8_t(kMagic >> 24)};
inline constexpr int kPicVersion = 1;
inline constexpr int kFormatRgb = 14;
inline constexpr int kFormatRgbMatte = 15;
inline constexpr int kFormatMatteBit = 0x1;
inline constexpr int kStorage8Bit = 0;
inline constexpr int kStorage12Bit = 1;
inline constexpr int kStorageRawBit = 0x2;  // the only bit a reader accepts
inline constexpr int kReserved430 = 1;
inline constexpr int kMaxDimension = 32767;  // the largest side: 16-bit fields are read back signed

// What a pic_storage value says: raw scanlines (bit 1; else packet-encoded),
// 12-bit samples (bit 0, what kStorage12Bit sets; else 8-bit).
constexpr bool storage_is_raw(int storage) {
    return (storage & kStorageRawBit) != 0;
}
constexpr bool storage_is_12bit(int storage) {
    return (storage & kStorage12Bit) != 0;
}

// ---- blocks and packets
inline constexpr long kBlockSize = 8192;      // the writer's blocking
inline constexpr int kMaxPacketCount = 4096;  // count is 12 bits plus one
inline constexpr int kMaxRepeat = 255;        // a run entry yields repeat + 1 pixels
inline constexpr int kMaxPixelSize = 4;       // r, g, b, matte

// The kind of a packet, the top four bits of its head; kinds 5 to 15 (a
// second head byte above 0x4F) are invalid.
enum PacketKind : int {
    kSkip = 0,           // no body; data resumes at the next block boundary
    kDump = 1,           // count pixels verbatim
    kRun = 2,            // count entries: repeat byte, pixel
    kDumpConstLast = 3,  // a constant last channel, then count pixels without it
    kRunConstLast = 4,   // a constant last channel, then count entries: repeat byte, pixel without it
};

// ---- the packet head: the one grammar that the writer, the decoder and the
// index share. Its two bytes read little-endian make one word, count - 1 in
// the low twelve bits and the kind in the top four. Every reader takes a
// head's count and kind from here: from the word where it holds both bytes
// at once (the fast paths), from the bytes where it takes them one by one.

// Head bytes of a packet of count (1..4096) of a kind.
constexpr uint8_t head_first(int count) {
    return uint8_t((count - 1) & 0xFF);
}
constexpr uint8_t head_second(int kind, int count) {
    return uint8_t((kind << 4) | (((count - 1) >> 8) & 0x0F));
}
constexpr uint32_t head_word(uint8_t first, uint8_t second) {
    return uint32_t(first) | uint32_t(second) << 8;
}
constexpr int word_count(uint32_t head) {
    return int(head & 0xFFF) + 1;
}
constexpr int word_kind(uint32_t head) {
    return int(head >> 12);
}
// The same from the bytes, where a reader takes them one at a time.
constexpr int head_count(uint8_t first, uint8_t second) {
    return (first | ((second & 0x0F) << 8)) + 1;
}
constexpr int head_kind(uint8_t second) {
    return second >> 4;
}
// Both forms are the one grammar: the same count and kind for every second
// byte, with first bytes that set each of its bits.
constexpr bool head_forms_agree() {
    const uint8_t firsts[] = {0x00, 0x01, 0x80, 0xFF, 0x5A, 0xA5};
    for (int second = 0; second < 256; ++second)
        for (const uint8_t first : firsts) {
            const uint32_t word = head_word(first, uint8_t(second));
            if (head_count(first, uint8_t(second)) != word_count(word)) return false;
            if (head_kind(uint8_t(second)) != word_kind(word)) return false;
        }
    return true;
}
static_assert(head_forms_agree());
// The head of a run of one entry, which with dumps is what photographs are
// made of (and all the writer's runs are); the fast paths take these two.
inline constexpr uint32_t kOneEntryRunHead = head_word(head_first(1), head_second(kRun, 1));

// ---- I/O buffer: a fixed size measured as the best on our machines, and
// spare bytes after it for loads that run past the data
inline constexpr size_t kIoBufSize = 64 * 1024;
inline constexpr size_t kIoSlack = 64;

// ---- little-endian fields of a header read into memory
constexpr uint32_t u16le_at(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
// 16-bit fields are read back as signed two's-complement values
constexpr int s16le_at(const uint8_t *p) {
    return int(int16_t(uint16_t(u16le_at(p))));
}
constexpr uint32_t u32le_at(const uint8_t *p) {
    return u16le_at(p) | u16le_at(p + 2) << 16;
}

// ---- the writer's little-endian fields, one byte at a time through the stream buffer
inline bool put_u8(FILE *f, unsigned v) {
    return putc_unlocked(int(v & 0xFF), f) != EOF;
}
inline bool put_u16le(FILE *f, unsigned v) {
    return put_u8(f, v) && put_u8(f, v >> 8);
}
inline bool put_u32le(FILE *f, uint32_t v) {
    return put_u8(f, v) && put_u8(f, v >> 8) && put_u8(f, v >> 16) && put_u8(f, v >> 24);
}

}  // namespace pxr

#endif
