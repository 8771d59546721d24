// The host's status and catalog variables, its format records and its
// operations on image objects.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kx_dst.h"
#include "kx_error.h"
#include "kx_tav.h"

extern "C" {
kx_int32 tav__err = 0;
nl_catd tav__msg_cat = (nl_catd)-1;
}

namespace {

// The formats the host knows by key. A loaded plug-in may add its own.
const tav_format kFormats[] = {
    {"pxr", "Pixar", 2, 0x5C},
    {"ppm", "Portable pixmap", 1, 0},
    {"pam", "Portable arbitrary map", 1, 0},
    {"png", "Portable network graphics", 1, 0},
};
const tav_format kDefaultFormat = {"", "unknown", 1, 0};

std::string g_handle;

void free_text(char *&p) {
    DST_ds_free(p);
    p = nullptr;
}

}  // namespace

extern "C" {

const tav_format *TAV_find(const char *key) {
    if (key)
        for (const tav_format &f : kFormats)
            if (strcmp(f.key, key) == 0) return &f;
    return &kDefaultFormat;
}

char *tav__build_handle(const char *directory, const char *name, kx_int32 handle_extra) {
    g_handle.clear();
    if (directory && *directory) {
        g_handle = directory;
        if (g_handle.back() != '/') g_handle += '/';
    }
    const char *hash = handle_extra >= 0 && name ? strchr(name, '#') : nullptr;
    if (hash) {
        // a '#' stands for the frame number, at least four digits
        char num[16];
        snprintf(num, sizeof num, "%04d", int(handle_extra));
        g_handle.append(name, size_t(hash - name));
        g_handle += num;
        g_handle += hash + 1;
    } else if (name) {
        g_handle += name;
    }
    return g_handle.data();
}

void tav__init_ifd(image_object *object) {
    image_info *ii = object->info;
    if (!ii) return;
    memset(ii, 0, sizeof *ii);
    ii->info_kind = 0;
    ii->gamma = 1.0f;
    ii->aspect = 1.0f;
    ii->image_window = {0, -1, 0, -1};
    ii->active_window = {-1, -2, -1, -2};  // readers must set it, not inherit it
    ii->orientation = 1;
    ii->chan_count = 3;
    ii->chan_type = 1;
    ii->chan_width = 8;
    ii->matte_type = 1;
    ii->matte_width = 8;
    ii->aux_count = 0;
}

void tav__free_obj(image_object *object) {
    if (!object) return;
    if (object->data) {
        if (*object->data) ERR_free(*object->data);
        ERR_free(object->data);
        object->data = nullptr;
    }
    if (object->info) {
        // a reader's texts in the record are pooled; a writer's belong to the caller
        if (object->obj_mode == 'r') {
            free_text(object->info->aspect_name);
            free_text(object->info->format_type);
        }
        ERR_free(object->info);
        object->info = nullptr;
    }
    free_text(object->description);
    free_text(object->program);
    free_text(object->machine);
    free_text(object->user);
    free_text(object->date);
    free_text(object->time);
    free_text(object->filter);
    free_text(object->compression);
    free(object->obj_path);
    free(object);
}

}  // extern "C"
