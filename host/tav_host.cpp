// The host's status and catalog variables, its format records and its
// operations on image objects.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_internal.h"
#include "kx_dst.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_tav.h"

extern "C" {
kx_int32 tav__err = 0;
nl_catd tav__msg_cat = (nl_catd)-1;
}

namespace {

// The formats the host knows by key. A loaded plug-in may add its own.
const tav_format kFormats[] = {
    {"pxr", "Pixar", TAV_ORIENTATION_TOP_FIRST, 0x5C},
    {"ppm", "Portable pixmap", 1, 0},
    {"pam", "Portable arbitrary map", 1, 0},
    {"png", "Portable network graphics", 1, 0},
};
const tav_format kDefaultFormat = {"", "unknown", 1, 0};

// Used when no registered plug-in's extension matches the name.
constexpr const char *kDefaultFrameFormat = "%s.%04d%s";
// A '#' that is not the "Name.#.Ext" kind is replaced by the number alone.
constexpr const char *kBareFrameFormat = "%04d";

// Built paths, reused in turn: an open may build a second path (under
// $KX_IMG_DIR) while it still holds the first, and every path it was given
// must stay valid until the open returns.
constexpr size_t kHandles = 8;
std::string g_handles[kHandles];
size_t g_next_handle = 0;

void free_text(char *&p) {
    DST_ds_free(p);
    p = nullptr;
}

// base + frame + ext through a checked format; false when it cannot be made.
bool format_frame(std::string &out, const char *fmt, const std::string &base, int frame, const char *ext) {
    int len = snprintf(nullptr, 0, fmt, base.c_str(), frame, ext);
    if (len < 0) return false;
    const size_t at = out.size();
    out.resize(at + size_t(len));
    snprintf(out.data() + at, size_t(len) + 1, fmt, base.c_str(), frame, ext);
    return true;
}

// The plug-in whose format string numbers the frames of name: the one whose
// open is running, when it claims the name's extension (several plug-ins may
// claim it, and each reads the names it writes), else the first claimant.
const kx_plugin *frame_plugin(const char *name) {
    const std::vector<const kx_plugin *> who = kxhost::claimants(name);
    const kx_plugin *opening = kxhost::opening_plugin();
    if (opening && std::find(who.begin(), who.end(), opening) != who.end()) return opening;
    return who.empty() ? nullptr : who.front();
}

// The name with the frame number in place of its last '#'.
void put_frame(std::string &out, const char *name, const char *hash, int frame) {
    if (hash > name && hash[-1] == '.') {
        // "Name.#.Ext": the format puts the point back between base and number
        std::string base(name, size_t(hash - 1 - name));
        const kx_plugin *pl = frame_plugin(name);
        const char *fmt = pl && pl->format_string && kxhost::frame_format_fits(pl->format_string)
                              ? pl->format_string
                              : kDefaultFrameFormat;
        if (format_frame(out, fmt, base, frame, hash + 1)) return;
        format_frame(out, kDefaultFrameFormat, base, frame, hash + 1);
        return;
    }
    char num[16];
    snprintf(num, sizeof num, kBareFrameFormat, frame);
    out.append(name, size_t(hash - name));
    out += num;
    out += hash + 1;
}

}  // namespace

namespace kxhost {

void default_info(image_info *ii) {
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

}  // namespace kxhost

extern "C" {

const tav_format *TAV_find(const char *key) {
    if (!key) return &kDefaultFormat;
    if (const tav_format *loaded = kxhost::plugin_format(key)) return loaded;
    for (const tav_format &f : kFormats)
        if (strcmp(f.key, key) == 0) return &f;
    return &kDefaultFormat;
}

char *tav__build_handle(const char *directory, const char *name, kx_int32 handle_extra) {
    if (!name) name = "";
    // built aside first: directory or name may point into the previous result
    std::string out;
    if (directory && *directory && name[0] != '/') {
        out = directory;
        if (out.back() != '/') out += '/';
    }
    const char *hash = handle_extra >= 0 ? strrchr(name, '#') : nullptr;
    if (hash)
        put_frame(out, name, hash, int(handle_extra));
    else
        out += name;
    std::string &slot = g_handles[g_next_handle];
    g_next_handle = (g_next_handle + 1) % kHandles;
    slot = std::move(out);
    return slot.data();
}

void tav__init_ifd(image_object *object) {
    if (!object || !object->info) return;
    kxhost::default_info(object->info);
    // the width the caller asks the reader for; what a plug-in makes of it is its own
    if (object->obj_read_bits > 0)
        object->info->chan_width = object->info->matte_width = object->obj_read_bits;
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
    free(object);
}

}  // extern "C"
