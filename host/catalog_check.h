// The structure of a binary message catalog, checked before the C library
// reads one: a damaged catalog would otherwise crash catgets.
#ifndef KX_CATALOG_CHECK_H
#define KX_CATALOG_CHECK_H

#include <cstddef>

namespace kxhost {

/// True when size bytes are a catalog that catgets can use without reading
/// outside it: the magic of this machine's byte order and a header whose
/// hash table is not empty, both tables of that size inside the file, and
/// every entry in use of either table naming a text that starts inside the
/// file and ends with a NUL before its end.
__attribute__((visibility("hidden"))) bool catalog_bytes_ok(const unsigned char *bytes, size_t size);

}  // namespace kxhost

#endif
