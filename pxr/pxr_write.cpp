// Placeholder until the writer lands: refuses every image.
#include "GENSRC/kx_stderr.h"
#include "pxr.h"
extern "C" int TAV_pxr_w_open(image_object *) { tav__err = TAV_EFORMAT; return 0; }
