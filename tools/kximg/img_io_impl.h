// What the PNM and PNG halves of the format layer share: the per-format
// constructors that open_reader and open_writer dispatch to.
#ifndef KXIMG_IMG_IO_IMPL_H
#define KXIMG_IMG_IO_IMPL_H

#include <cstddef>
#include <cstdint>

#include "GENSRC/tav_errors.h"
#include "img_io.h"
#include "kx_checked.h"
#include "kx_error.h"
#include "kx_tav.h"

namespace kximg::detail {

/// Bytes of one stored row (width * channels * bytes per sample), or 0 after
/// a report when the size is out of range for this layer.
size_t row_bytes(const char *name, long long width, long long height, int channels, int bytes);

/// A block of ERR_malloc, freed on scope exit.
struct HostBlock {
    void *p = nullptr;
    HostBlock() = default;
    HostBlock(const HostBlock &) = delete;
    HostBlock &operator=(const HostBlock &) = delete;
    ~HostBlock() { ERR_free(p); }
    /// Allocates size bytes once; false after a report naming the file.
    bool allocate(const char *name, size_t size);
    uint8_t *bytes() const { return static_cast<uint8_t *>(p); }
};

/// Checks a writer's description; false after a report.
bool desc_writable(const char *name, const ImageDesc &desc);

// f is at its first byte (nothing consumed yet).
std::unique_ptr<RowReader> open_pnm_reader(FILE *f, const std::string &name);
std::unique_ptr<RowReader> open_png_reader(FILE *f, const std::string &name);
std::unique_ptr<RowWriter> open_pnm_writer(FILE *f, const std::string &name, bool pam, const ImageDesc &desc);
std::unique_ptr<RowWriter> open_png_writer(FILE *f, const std::string &name, const ImageDesc &desc);

}  // namespace kximg::detail

#endif
