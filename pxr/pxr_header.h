// What every reader of a Pixar picture's header shares with the codec's
// reader: which file a reader open of an object reads, reading it with
// pread, and what its label says of the gamma. The plug-in and
// tools/piclabel (kximg, the OpenImageIO plug-in) both link it, so that the
// two cannot come to disagree.
#ifndef PXR_HEADER_H
#define PXR_HEADER_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "GENSRC/tav_literals.h"
#include "kx_tav.h"
#include "pxr_layout.h"

namespace pxr {

/// What a label says of the picture's gamma.
struct LabelGamma {
    /// The label holds "Kestrelix: gamma %f" with a number the scan reached.
    bool scanned = false;
    /// That number, as scanned (0 when there is none).
    float number = 0;
    /// Whether the label records a gamma: a finite number above 0, all the
    /// writer ever puts there. The bare prefix, which the writer puts for a
    /// picture whose gamma nobody knows, records none. The codec's reader
    /// still takes any number the scan reaches, and 1.0 without one.
    bool recorded() const;
};

/// The gamma the label text says: text is the label field (or a copy of it),
/// up to len bytes and its first zero byte, whichever comes first; at most
/// the field's kLabelLen bytes are looked at.
LabelGamma label_gamma(const char *text, size_t len);

/// The bytes of a label field up to its first zero byte (all kLabelLen
/// when it holds none).
inline size_t label_length(const uint8_t *label) {
    return strnlen(reinterpret_cast<const char *>(label), size_t(kLabelLen));
}

/// Up to n bytes of the file at off into dst, and at least want of them
/// unless the file ends first (ended is then set) or a read fails (errno
/// says why); the count read. The descriptor's own offset does not move.
size_t pread_full(int fd, void *dst, size_t n, int64_t off, size_t want, bool &ended);

/// Whether a reader open of obj reads standard input ("/dev/stdin"): the
/// process's own stream, never opened by path and never closed.
inline bool reads_standard_input(const image_object *obj) {
    return strcmp(obj->name, TAV_LITERAL_HARD_DEV_STDIN) == 0;
}

/// Whether an open's errno says that nothing is at the path: no such file,
/// or a part of the path that is no directory.
inline bool nothing_there(int err) {
    return err == ENOENT || err == ENOTDIR;
}

/// Opens path for reading by pread without waiting on it: the open of a
/// FIFO would wait for a writer, and nothing that cannot seek can be read at
/// an offset. A file that is neither regular nor seekable (a FIFO, a socket,
/// a terminal) is refused at once: -1 with refused set and errno ESPIPE, the
/// reason a pipe on standard input gets from pread. -1 with errno from the
/// system when it cannot be opened. The descriptor it returns waits as usual.
int open_seekable(const char *path, bool &refused);

/// Gives try_open(path) the paths a reader open of obj opens, in its order,
/// until it returns true: the name as given for a path; else the name (a
/// frame's built from the pattern), then the same under $KX_IMG_DIR, where
/// an unset variable means no directory and so the same path again. False
/// when none opens, with errno from the attempt that matters: the first,
/// the name as its user gave it, unless nothing was there and the second
/// found something it could not open. Standard input is the caller's
/// (reads_standard_input).
template <class TryOpen>
bool open_reader_path(const image_object *obj, TryOpen try_open) {
    if (obj->name_is_path) return try_open(obj->name);
    if (try_open(tav__build_handle(nullptr, obj->name, obj->handle_extra))) return true;
    const int first = errno;
    if (try_open(tav__build_handle(getenv(TAV_LITERAL_HARD_ENV_IMG_DIR), obj->name, obj->handle_extra)))
        return true;
    if (!nothing_there(first) || nothing_there(errno)) errno = first;
    return false;
}

}  // namespace pxr

#endif
