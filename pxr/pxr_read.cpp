// Placeholder until the reader lands: refuses every file.
#include "GENSRC/kx_stderr.h"
#include "pxr.h"
extern "C" int TAV_pxr_r_open(image_object *) { tav__err = TAV_EFORMAT; return 0; }
