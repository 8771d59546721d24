/* Opens a picture through the host's plug-ins, prints its size and reads
 * every scanline: the smallest complete program on the host API. */
#include <stdio.h>

#include "kx_host.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    KX_init();
    image_object *in = KX_open_read(argv[1], NULL, -1);
    if (!in) return 1; /* already reported; tav__err says why */
    const image_info *ii = in->info;
    const kx_int32 y_min = ii->image_window.y_min, y_max = ii->image_window.y_max;
    printf("%s: %d x %d\n", argv[1], (int)ii->image_width, (int)ii->image_height);
    /* in the order the file stores them, so that a damaged file fails at the
     * first scanline that is lost */
    for (kx_int32 k = 0; k <= y_max - y_min; ++k) {
        kx_byte **rows; /* one row of samples per channel */
        if (KX_read_scan(in, TAV_host_scanline(ii->orientation, y_min, y_max, k), &rows) != 0) {
            KX_close(in); /* reported, naming the scanline */
            return 1;
        }
    }
    return KX_close(in) == 1 ? 0 : 1;
}
