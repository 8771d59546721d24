// Long Pixar files from short inputs, for the reader's fuzz target and its
// seeds. The index walks the blocks of a buffer side by side only in files
// with several buffers of tile data, far longer than the search handles well
// as one input. An input whose last spare header byte (255, which the reader
// ignores) is set stands for such a file: its tile data, padded with zeros
// to the next block boundary as the writer pads, is repeated until there is
// kLongTileData of it, each copy from a boundary.
#ifndef KX_FUZZ_PXR_LONG_FILE_H
#define KX_FUZZ_PXR_LONG_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t kLongTileData = 4 * 65536 + 8192;
inline constexpr size_t kLongFileFlag = 255;

// The long file an input stands for into file; false, and file empty, when
// the input stands for itself.
inline bool pxr_long_file(const uint8_t *data, size_t size, std::vector<uint8_t> &file) {
    file.clear();
    if (size < 520 || data[kLongFileFlag] == 0) return false;
    const int blocking = int(int16_t(uint16_t(data[428] | data[429] << 8)));
    const size_t tile_ptr = size_t(data[512] | data[513] << 8 | data[514] << 16 | uint32_t(data[515]) << 24);
    if (tile_ptr >= size || blocking < 1) return false;
    const size_t block = size_t(blocking);
    file.assign(data, data + size);
    while (file.size() < tile_ptr + kLongTileData) {
        if (file.size() % block) file.resize(file.size() + block - file.size() % block, 0);
        file.insert(file.end(), data + tile_ptr, data + size);
    }
    return true;
}

#endif
