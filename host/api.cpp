// The public API for programs on the host: open a picture through the
// plug-in that matches its key or extension, move scanlines, close.
#include <cstdlib>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "host_internal.h"
#include "kx_host.h"

namespace {

constexpr int kError = 3;

// The plug-in for a key when one is given, else for the name's extension;
// reported when there is none.
const kx_plugin *plugin_for(const char *name, const char *key, kx_int32 status) {
    const kx_plugin *pl = key ? KX_find_plugin(key) : KX_plugin_for_name(name);
    if (!pl) {
        ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, TAV_MSG_no_format_for_name, kError,
                       err_tav_STR_no_format_for_name, key ? key : name);
        tav__err = status;
    }
    return pl;
}

// A zeroed object with its own copy of the name behind it, so that the
// caller's text need not outlive the open and tav__free_obj's one free()
// releases both.
image_object *new_object(const kx_plugin *pl, const char *name, char mode, kx_int32 handle_extra) {
    size_t len = strlen(name);
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object) + len + 1));
    if (!obj) {
        ERR_report(err__malloc);
        tav__err = TAV_ENOMEM;
        return nullptr;
    }
    char *copy = reinterpret_cast<char *>(obj + 1);
    memcpy(copy, name, len + 1);
    obj->name = copy;
    obj->key = pl->key;
    obj->obj_mode = kx_byte(mode);
    obj->obj_plugin = const_cast<kx_plugin *>(pl);
    // with a frame number the plug-in has the host build the frame's path
    obj->name_is_path = handle_extra < 0 ? 1 : 0;
    obj->handle_extra = handle_extra;
    return obj;
}

// The plug-in's open; a failed one leaves its parts attached for the host to release.
image_object *finish_open(image_object *obj, int (*open)(image_object *), kx_int32 fallback) {
    tav__err = TAV_OK;
    if (open(obj)) return obj;
    tav__free_obj(obj);
    // some refusals carry no status of their own; a failure never reads as success
    if (tav__err == TAV_OK) tav__err = fallback;
    return nullptr;
}

bool usable(const image_object *obj, char mode) {
    return obj && obj->obj_mode == mode && obj->data && obj->scan_func;
}

}  // namespace

extern "C" {

image_info *KX_new_info(void) {
    auto *ii = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
    if (!ii) {
        ERR_report(err__malloc);
        tav__err = TAV_ENOMEM;
        return nullptr;
    }
    kxhost::default_info(ii);
    // the literal is never freed: a writer's texts stay the caller's
    ii->format_type = const_cast<char *>(TAV_LITERAL_HARD_FORMAT_TYPE_RGB);
    return ii;
}

image_object *KX_open_read(const char *name, const char *key, kx_int32 handle_extra) {
    if (!name) {
        tav__err = TAV_EOPEN;
        return nullptr;
    }
    const kx_plugin *pl = plugin_for(name, key, TAV_EOPEN);
    if (!pl) return nullptr;
    image_object *obj = new_object(pl, name, 'r', handle_extra);
    if (!obj) return nullptr;
    return finish_open(obj, pl->read_open, TAV_EOPEN);
}

image_object *KX_open_write(const char *name, const char *key, kx_int32 handle_extra, const image_info *info) {
    if (!name || !info) {
        tav__err = TAV_EFORMAT;
        return nullptr;
    }
    const kx_plugin *pl = plugin_for(name, key, TAV_EFORMAT);
    if (!pl) return nullptr;
    image_object *obj = new_object(pl, name, 'w', handle_extra);
    if (!obj) return nullptr;
    auto *copy = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
    if (!copy) {
        ERR_report(err__malloc);
        tav__free_obj(obj);
        tav__err = TAV_ENOMEM;
        return nullptr;
    }
    *copy = *info;
    obj->info = copy;
    obj->image_count = 1;
    return finish_open(obj, pl->write_open, TAV_EFORMAT);
}

kx_int32 KX_read_scan(image_object *object, kx_int32 y, kx_byte ***rows) {
    if (!usable(object, 'r') || !rows) return tav__err = TAV_EREAD;
    return object->scan_func(*object->data, y, rows);
}

kx_int32 KX_write_scan(image_object *object, kx_int32 y, void **rows) {
    if (!usable(object, 'w') || !rows) return tav__err = TAV_EWRITE;
    return object->scan_func(*object->data, y, rows);
}

kx_int32 KX_close(image_object *object) {
    if (!object) return 1;
    if (!object->close_func) {
        tav__free_obj(object);
        return 1;
    }
    // On -6 the plug-in's stream is still open inside its state, which only
    // the plug-in understands: the object is left as it is (leaked) rather
    // than freed under an open stream.
    return object->close_func(object);
}

void KX_abandon(image_object *object) { (void)KX_close(object); }

}  // extern "C"
