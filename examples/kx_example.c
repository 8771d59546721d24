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
    printf("%s: %d x %d\n", argv[1], (int)ii->image_width, (int)ii->image_height);
    for (kx_int32 y = ii->image_window.y_min; y <= ii->image_window.y_max; ++y) {
        kx_byte **rows; /* one row of samples per channel */
        if (KX_read_scan(in, y, &rows) != 0) {
            KX_close(in);
            return 1;
        }
    }
    return KX_close(in) == 1 ? 0 : 1;
}
