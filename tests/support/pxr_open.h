// A Pixar picture opened for reading through the host, closed (and the
// close checked) at the end of its scope; scanlines come back interleaved
// so that tests compare them with the pixels a file was built from.
#ifndef PXR_OPEN_H
#define PXR_OPEN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_host.h"
#include "pxr.h"
#include "pxr_fixture.h"

namespace pxrfix {

struct Open {
    image_object *obj = nullptr;
    // bits: the sample width asked for (KX_open_read_bits), 0 the host's
    explicit Open(const std::string &p, int bits = 0) : obj(KX_open_read_bits(p.c_str(), "pxr", -1, bits)) {}
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;
    ~Open() {
        if (obj) {
            EXPECT_EQ(KX_close(obj), 1);
        }
    }
    // The plug-in's state, for the tests of the offset index it builds.
    pxr_state *st() const { return *obj->data; }
    int y_top() const { return obj->info->image_window.y_max; }
    // Scanline y, interleaved again from the rows; nullopt on failure. The
    // plug-in's own answer: KX_read_scan asks a failed first request again.
    std::optional<Bytes> scan(int y) const {
        kx_byte **rows = nullptr;
        if (obj->scan_func(st(), y, &rows) != 0) return std::nullopt;
        const image_info *ii = obj->info;
        const int w = ii->image_window.x_max - ii->image_window.x_min + 1;
        const int ps = ii->chan_count + ii->matte_count + ii->aux_count;
        Bytes out(size_t(w) * size_t(ps));
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ps; ++c) out[size_t(x * ps + c)] = rows[c][x];
        return out;
    }
    // The k-th stored scanline under the host's orientation 2 for "pxr".
    std::optional<Bytes> stored(int k) const { return scan(y_top() - k); }
    // The same of a 12-bit file: rows of uint16_t samples.
    std::optional<std::vector<uint16_t>> stored16(int k) const {
        kx_byte **rows = nullptr;
        if (obj->scan_func(st(), y_top() - k, &rows) != 0) return std::nullopt;
        const image_info *ii = obj->info;
        const int w = ii->image_window.x_max - ii->image_window.x_min + 1;
        const int ps = ii->chan_count + ii->matte_count + ii->aux_count;
        std::vector<uint16_t> out(size_t(w) * size_t(ps));
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ps; ++c)
                out[size_t(x * ps + c)] = reinterpret_cast<const uint16_t *>(rows[c])[x];
        return out;
    }
};

}  // namespace pxrfix

#endif
