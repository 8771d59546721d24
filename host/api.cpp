// The public API for programs on the host: open a picture through the
// plug-in that matches its key or extension, move scanlines, close.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "host_internal.h"
#include "kx_host.h"

namespace {

// Reports a failed allocation of an open; the null the caller returns.
std::nullptr_t out_of_memory() {
    ERR_report(err__malloc);
    tav__err = TAV_ENOMEM;
    return nullptr;
}

// A zeroed object for the plug-in of key when one is given, else of the
// name's extension (reported with status when there is none). Its own copy
// of the name lies behind it, so that the caller's text need not outlive the
// open and tav__free_obj's one free() releases both.
image_object *new_object(const char *name, const char *key, char mode, kx_int32 handle_extra,
                         kx_int32 status) {
    const kx_plugin *pl = key ? KX_find_plugin(key) : KX_plugin_for_name(name);
    if (!pl) {
        KX_REPORT(KX_ERROR, no_format_for_name, key ? key : name);
        tav__err = status;
        return nullptr;
    }
    size_t len = strlen(name);
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object) + len + 1));
    if (!obj) return out_of_memory();
    char *copy = reinterpret_cast<char *>(obj + 1);
    memcpy(copy, name, len + 1);
    obj->name = copy;
    obj->key = pl->key;
    obj->obj_mode = kx_byte(mode);
    obj->obj_plugin = const_cast<kx_plugin *>(pl);
    // A reader builds the path through the host, which substitutes a frame
    // number and looks for a relative name under $KX_IMG_DIR as well; a writer
    // given no frame writes exactly where it was told.
    obj->name_is_path = mode == 'w' && handle_extra < 0 ? 1 : 0;
    obj->handle_extra = handle_extra;
    return obj;
}

// The plug-in's open for the object's mode; a failed one leaves its parts
// attached for the host to release.
image_object *finish_open(image_object *obj, kx_int32 fallback) {
    const auto *pl = static_cast<const kx_plugin *>(obj->obj_plugin);
    tav__err = TAV_OK;
    if ((obj->obj_mode == 'r' ? pl->read_open : pl->write_open)(obj)) {
        // noted now: the plug-in's descriptor may be forgotten while the object lives
        if (obj->obj_mode == 'r' && (pl->access & KX_ACCESS_READ_ANY_ORDER))
            obj->obj_flags |= kxhost::kObjFirstRequest;
        return obj;
    }
    tav__free_obj(obj);
    // some refusals carry no status of their own; a failure never reads as success
    if (tav__err == TAV_OK) tav__err = fallback;
    return nullptr;
}

// The data cells of objects whose close failed. Each holds a plug-in's
// state whose stream is still open and whose buffers are still allocated:
// only the plug-in could release them, and its close releases nothing after
// a failure. The stream's buffer may lie inside the state (the Pixar
// plug-in's does), and the C library flushes every open stream at exit, so
// a state is never freed under its stream; it is kept here, reachable, for
// the life of the process.
struct Unfinished {
    pxr_state **cell;
    Unfinished *next;
};
Unfinished *g_unfinished = nullptr;

// After a failed close: releases what the host owns of the object and keeps
// the plug-in's cell.
void keep_unfinished(image_object *obj) {
    if (obj->data) {
        // without room for the note the cell is lost, which is still no free under a stream
        if (auto *node = static_cast<Unfinished *>(malloc(sizeof(Unfinished)))) {
            *node = {obj->data, g_unfinished};
            g_unfinished = node;
        }
        obj->data = nullptr;
    }
    tav__free_obj(obj);
}

bool usable(const image_object *obj, char mode) {
    return obj && obj->obj_mode == mode && obj->data && obj->scan_func;
}

}  // namespace

extern "C" {

image_info *KX_new_info(void) {
    auto *ii = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
    if (!ii) return out_of_memory();
    kxhost::default_info(ii);
    // the literal is never freed: a writer's texts stay the caller's
    ii->format_type = const_cast<char *>(TAV_LITERAL_HARD_FORMAT_TYPE_RGB);
    return ii;
}

image_info *KX_new_rgb_info(kx_int32 width, kx_int32 height, kx_int32 bits, kx_int32 mattes, kx_float32 gamma,
                            const char *key) {
    image_info *ii = KX_new_info();
    if (!ii) return nullptr;
    ii->image_width = width;
    ii->image_height = height;
    ii->image_window = {0, width - 1, 0, height - 1};
    ii->active_window = ii->image_window;
    ii->gamma = gamma;
    ii->chan_count = 3;
    ii->chan_type = 1;
    ii->chan_width = bits;
    ii->matte_count = mattes;
    ii->matte_type = 1;
    ii->matte_width = bits;
    ii->aux_count = 0;
    // the writer takes host scanline numbers in the order the format stores them
    ii->orientation = TAV_find(key)->orientation;
    return ii;
}

image_object *KX_open_read(const char *name, const char *key, kx_int32 handle_extra) {
    if (!name) {
        tav__err = TAV_EOPEN;
        return nullptr;
    }
    image_object *obj = new_object(name, key, 'r', handle_extra, TAV_EOPEN);
    if (!obj) return nullptr;
    return finish_open(obj, TAV_EOPEN);
}

image_object *KX_open_write(const char *name, const char *key, kx_int32 handle_extra,
                            const image_info *info) {
    if (!name || !info) {
        tav__err = TAV_EFORMAT;
        return nullptr;
    }
    image_object *obj = new_object(name, key, 'w', handle_extra, TAV_EFORMAT);
    if (!obj) return nullptr;
    auto *copy = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
    if (!copy) {
        tav__free_obj(obj);
        return out_of_memory();
    }
    *copy = *info;
    obj->info = copy;
    obj->image_count = 1;
    return finish_open(obj, TAV_EFORMAT);
}

kx_int32 KX_read_scan(image_object *object, kx_int32 y, kx_byte ***rows) {
    if (!usable(object, 'r') || !rows) return tav__err = TAV_EREAD;
    if (object->obj_flags & kxhost::kObjFirstRequest) {
        // The first request that passes the range check builds the reader's
        // index, and damage anywhere in the file fails it, even when this
        // scanline is intact; what the index recorded serves the next
        // request. So that a failure names the scanline really lost, that
        // first answer is not passed on when it is a failure: asked again,
        // the plug-in answers from its index.
        kx_int32 first;
        {
            kxhost::MutedReports unheard;
            first = object->scan_func(*object->data, y, rows);
        }
        if (first != TAV_ESCAN) object->obj_flags &= ~kxhost::kObjFirstRequest;
        if (first == TAV_OK) return first;
    }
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
    const kx_int32 rc = object->close_func(object);
    if (rc == 1) return 1;  // the plug-in handed the object back, released
    // reported by the plug-in, where it was found; a failure never reads as success
    const kx_int32 status = rc < 0 ? rc : TAV_EWRITE;
    if (tav__err == TAV_OK) tav__err = status;
    keep_unfinished(object);
    return status;
}

void KX_abandon(image_object *object) {
    // the caller has reported why it gives up; that the file it throws away
    // cannot be finished either is no news, and the status stays the cause's
    const kx_int32 cause = tav__err;
    {
        kxhost::MutedReports unheard;
        (void)KX_close(object);
    }
    tav__err = cause;
}

}  // extern "C"
