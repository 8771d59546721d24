// The host's table of named resolutions, walked with FMT_init/FMT_info.
#include <cstring>

#include "kx_fmt.h"

namespace {

// Real video and film formats; FMT_find looks for a key's prefix first,
// then for "pixar", then for any name.
const resolution_entry kBuiltin[] = {
    {"ntsc", 720, 486, 1.3333334f},         {"pal", 720, 576, 1.3333334f},
    {"vga", 640, 480, 1.3333334f},          {"hd720", 1280, 720, 1.7777778f},
    {"hd1080", 1920, 1080, 1.7777778f},     {"pxr_video", 640, 486, 1.3333334f},
    {"pxr_film", 2048, 1080, 1.8962963f},   {"pixar_vga", 640, 480, 1.3333334f},
    {"pixar_film", 1828, 1332, 1.3723724f}, {"academy_2k", 1828, 1332, 1.3723724f},
    {"full_ap_2k", 2048, 1556, 1.3161954f}, {"dci_2k", 2048, 1080, 1.8962963f},
    {"dci_4k", 4096, 2160, 1.8962963f},     {"uhd", 3840, 2160, 1.7777778f},
};

const resolution_entry *g_table = kBuiltin;
size_t g_count = sizeof kBuiltin / sizeof kBuiltin[0];
size_t g_next = 0;

}  // namespace

extern "C" {

void FMT_init(nl_catd) {
    g_next = 0;
}

const resolution_entry *FMT_info(void) {
    if (g_next >= g_count) return nullptr;
    return &g_table[g_next++];
}

const resolution_entry *FMT_find(const char *key, kx_int32 width, kx_int32 height) {
    if (!key) key = "";
    const size_t key_len = strlen(key);
    // the same size often has several names: the format's own wins, then ours
    for (int pass = 1; pass <= 3; ++pass) {
        for (size_t i = 0; i < g_count; ++i) {
            const resolution_entry &e = g_table[i];
            if (e.width != width || e.height != height || !e.name) continue;
            if (pass == 1 && strncmp(e.name, key, key_len) != 0) continue;
            if (pass == 2 && strncmp(e.name, "pixar", 5) != 0) continue;
            return &e;
        }
    }
    return nullptr;
}

void FMT_set_table(const resolution_entry *entries, size_t count) {
    if (entries) {
        g_table = entries;
        g_count = count;
    } else {
        g_table = kBuiltin;
        g_count = sizeof kBuiltin / sizeof kBuiltin[0];
    }
    g_next = 0;
}

}  // extern "C"
