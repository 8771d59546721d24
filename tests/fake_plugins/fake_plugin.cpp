// A stand-in image plug-in for the loader and API tests. One source, built
// several times: the compile definitions make each copy break one rule of
// the protocol (or none), or read files as another format would. The good
// copies keep a tiny picture in memory: 4 x 2 pixels, 3 channels, sample
// value y * 16 + c * 4 + x.
//
// FAKE_MAGIC "xxxx": the reader opens the file and takes only one that starts
// with those bytes, refusing the others with a report of its own, as a
// reader of a format that shares an extension with others does.
// FAKE_READ_SILENT: every read open fails, without a status or a report.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_error.h"
#include "kx_tav.h"

#ifndef FAKE_KEY
#define FAKE_KEY "fak"
#endif
#ifndef FAKE_EXT
#define FAKE_EXT ".fak"
#endif
#ifndef FAKE_FORMAT
#define FAKE_FORMAT "%s-%05d%s"
#endif
#ifndef FAKE_INIT_RESULT
#define FAKE_INIT_RESULT 1
#endif

namespace {
constexpr int kWidth = 4, kHeight = 2, kChans = 3;
}

struct pxr_state {
    kx_int32 next_line;  // writing: the scanline expected next
    kx_byte *rows[kChans];
    kx_byte store[kChans * kWidth];
};

extern "C" {

// what the last open and the writes saw, read back by the tests with dlsym
KX_EXPORT char fake_last_path[512];
KX_EXPORT kx_byte fake_last_name_is_path;
KX_EXPORT long fake_written_sum;

#if defined(FAKE_NO_VERSION)
#elif defined(FAKE_VERSION)
KX_EXPORT const char *version = FAKE_VERSION;
#else
KX_EXPORT const char *version = TAV_LITERAL_HARD_PROTOCOL_VERSION;
#endif
#if defined(FAKE_NO_TYPE)
#elif defined(FAKE_TYPE)
KX_EXPORT const char *type = FAKE_TYPE;
#else
KX_EXPORT const char *type = TAV_PLUGIN_NAME_image;
#endif
KX_EXPORT const char *program = TAV_PLUGIN_NAME_Kestrelix;
#ifdef FAKE_NULL_KEY
KX_EXPORT const char *imageKey = nullptr;
#else
KX_EXPORT const char *imageKey = FAKE_KEY;
#endif
#ifndef FAKE_NO_EXTENSION
KX_EXPORT const char *imageExtension = nullptr;
#endif
KX_EXPORT const char *imageName = "Fake " FAKE_KEY;
KX_EXPORT const char *imageFormatString = FAKE_FORMAT;
KX_EXPORT const char *imageNameSyntax = "Name.#.Ext";
KX_EXPORT kx_int32 imageAddExtension = 1;
KX_EXPORT kx_int32 imageUsage = 1;
KX_EXPORT kx_int32 imageOrientation = 3;
KX_EXPORT kx_int32 imageNumberOfChannels = kChans;
KX_EXPORT kx_int32 imageBitsPerChannel = 0x80;
KX_EXPORT kx_int32 imageNumberOfMattes = 0;
KX_EXPORT kx_int32 imageBitsPerMatte = 0;
KX_EXPORT kx_int32 imageNumberOfZChannels = 0;
KX_EXPORT kx_int32 imageBitsPerZChannel = 0;
KX_EXPORT kx_int32 imageSupportsActiveWindow = 0;
KX_EXPORT kx_int32 imageAccess = 0x11;

#ifdef FAKE_UNRESOLVED
// defined nowhere: the dynamic loader refuses the plug-in
int kx_fake_nowhere(void);
#endif

#ifndef FAKE_NO_INIT
KX_EXPORT kx_int32 imageInit(void) {
#ifndef FAKE_NO_EXTENSION
    imageExtension = FAKE_INIT_RESULT ? FAKE_EXT : nullptr;
#endif
#ifdef FAKE_UNRESOLVED
    return kx_fake_nowhere();
#else
    return FAKE_INIT_RESULT;
#endif
}
#endif

}  // extern "C"

namespace {

kx_int32 fail(kx_int32 status) {
    return tav__err = status;
}

kx_int32 scan_read(pxr_state *st, kx_int32 y, void *rows) {
    if (y < 0 || y >= kHeight) return fail(TAV_ESCAN);
    for (int c = 0; c < kChans; ++c)
        for (int x = 0; x < kWidth; ++x) st->rows[c][x] = kx_byte(y * 16 + c * 4 + x);
    *static_cast<kx_byte ***>(rows) = st->rows;
    return TAV_OK;
}

kx_int32 scan_write(pxr_state *st, kx_int32 y, void *rows) {
    if (y != st->next_line) return fail(TAV_ESCAN);
    ++st->next_line;
    auto **in = static_cast<kx_byte **>(rows);
    for (int c = 0; c < kChans; ++c)
        for (int x = 0; x < kWidth; ++x) fake_written_sum += in[c][x];
    return TAV_OK;
}

// Like a codec whose final write failed: everything stays as it is.
kx_int32 close_obj(image_object *obj) {
    if (strstr(obj->name, "badclose")) return fail(TAV_EWRITE);
    tav__free_obj(obj);
    return 1;
}

#ifdef FAKE_MAGIC
// A reader's own refusals; a stand-in has no catalogued texts of its own.
constexpr int kFakeMessage = 999;

int refuse(kx_int32 status, const char *text, const char *name) {
    ERR_report_cat(tav__msg_cat, TAV_SET_MESSAGES, kFakeMessage, KX_ERROR, text, name);
    return fail(status), 0;
}

// Whether the file at path begins with FAKE_MAGIC; false after the report why not.
bool has_magic(const char *path, const char *name) {
    FILE *f = fopen(path, "rb");
    if (!f) return refuse(TAV_EOPEN, "Fake " FAKE_KEY " cannot open %s", name);
    char head[sizeof FAKE_MAGIC - 1];
    const bool ours =
        fread(head, 1, sizeof head, f) == sizeof head && memcmp(head, FAKE_MAGIC, sizeof head) == 0;
    fclose(f);
    return ours || refuse(TAV_EREAD, "%s is not a fake " FAKE_KEY " picture", name);
}
#endif

// The common part of both opens; names containing "refuse" or "silent" fail
// after everything is attached, with and without a status of their own.
int open_obj(image_object *obj, char mode) {
    const char *path =
        obj->name_is_path ? obj->name : tav__build_handle(getenv("KX_IMG_DIR"), obj->name, obj->handle_extra);
    snprintf(fake_last_path, sizeof fake_last_path, "%s", path);
    fake_last_name_is_path = obj->name_is_path;
    obj->data = static_cast<pxr_state **>(ERR_malloc(sizeof(pxr_state *)));
    if (!obj->data) return fail(TAV_ENOMEM), 0;
    *obj->data = static_cast<pxr_state *>(ERR_malloc(sizeof(pxr_state)));
    if (!*obj->data) return fail(TAV_ENOMEM), 0;
    pxr_state *st = *obj->data;
    memset(st, 0, sizeof *st);
    for (int c = 0; c < kChans; ++c) st->rows[c] = st->store + c * kWidth;
    if (mode == 'r') {
        obj->info = static_cast<image_info *>(ERR_malloc(sizeof(image_info)));
        if (!obj->info) return fail(TAV_ENOMEM), 0;
        tav__init_ifd(obj);
        obj->info->image_window = {0, kWidth - 1, 0, kHeight - 1};
        obj->info->active_window = obj->info->image_window;
        obj->info->image_width = kWidth;
        obj->info->image_height = kHeight;
        obj->image_count = 1;
    }
    obj->scan_func = mode == 'r' ? scan_read : scan_write;
    obj->close_func = close_obj;
#ifdef FAKE_READ_SILENT
    if (mode == 'r') return 0;
#endif
#ifdef FAKE_MAGIC
    if (mode == 'r' && !has_magic(path, obj->name)) return 0;
#endif
    if (strstr(obj->name, "refuse")) return fail(TAV_EREAD), 0;
    if (strstr(obj->name, "silent")) return 0;
    return 1;
}

}  // namespace

extern "C" {

KX_EXPORT int imageReadOpen(image_object *object) {
    return open_obj(object, 'r');
}

#ifndef FAKE_NO_WRITE_OPEN
KX_EXPORT int imageWriteOpen(image_object *object) {
    return open_obj(object, 'w');
}
#endif

}  // extern "C"
