// The test picture of `kximg generate`.
#ifndef KXIMG_TEST_PATTERN_H
#define KXIMG_TEST_PATTERN_H

#include <memory>

#include "img_io.h"

namespace kximg {

/// A generated test picture (gradients, flat areas and an optional matte).
std::unique_ptr<RowReader> open_test_pattern(int width, int height, bool matte);

}  // namespace kximg

#endif
