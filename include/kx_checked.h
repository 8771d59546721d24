// Overflow-checked size arithmetic for buffers whose size comes from a file
// or a caller: a product that does not fit is refused before anything is
// allocated. Shared by the plug-in and the tool; C++ only, not installed.
#ifndef KX_CHECKED_H
#define KX_CHECKED_H

#include <cstdint>
#include <initializer_list>

namespace kx {

/// The product of the factors in out; false (out untouched) when it does not fit in 64 bits.
inline bool checked_product(std::initializer_list<uint64_t> factors, uint64_t &out) {
    uint64_t p = 1;
    for (uint64_t f : factors)
        if (__builtin_mul_overflow(p, f, &p)) return false;
    out = p;
    return true;
}

}  // namespace kx

#endif
