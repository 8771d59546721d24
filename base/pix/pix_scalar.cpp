// The reference table: one pixel a step, as plainly as the layouts allow
// (pix_impl.h). Every wide kernel is tested against it, and it is all that a
// portable build runs.
#include "pix_impl.h"

namespace pix::impl {

const Kernels kScalar = {
    Level::kScalar,
    {interleave8_ref<3>, interleave8_ref<4>},
    {interleave16be_ref<3>, interleave16be_ref<4>},
    {split8_ref<2>, split8_ref<3>, split8_ref<4>},
    {equal_bits_ref<3>, equal_bits_ref<4>, equal_bits_ref<6>, equal_bits_ref<8>},
};

}  // namespace pix::impl
