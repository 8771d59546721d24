// The public API for programs on the host: open a picture through the
// plug-in that matches its key or extension, move scanlines, close. Where
// several plug-ins claim a name's extension, a read tries them in turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "host_internal.h"
#include "kx_host.h"
#include "pxr_layout.h"

namespace {

const kx_plugin *g_opening = nullptr;  // the plug-in whose open is running

// Reports a failed allocation of an open; the null the caller returns.
std::nullptr_t out_of_memory() {
    ERR_report(err__malloc);
    tav__err = TAV_ENOMEM;
    return nullptr;
}

// The plug-in of key when one is given, else the first that claims the
// name's extension; null after the report that there is none.
const kx_plugin *plugin_for(const char *name, const char *key, kx_int32 status) {
    const kx_plugin *pl = key ? KX_find_plugin(key) : KX_plugin_for_name(name);
    if (!pl) {
        KX_REPORT(KX_ERROR, no_format_for_name, key ? key : name);
        tav__err = status;
    }
    return pl;
}

// A zeroed object for the plug-in pl. Its own copy of the name lies behind
// it, so that the caller's text need not outlive the open and
// tav__free_obj's one free() releases both.
image_object *new_object(const kx_plugin *pl, const char *name, char mode, kx_int32 handle_extra) {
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

// A plug-in that refused a file without a report of its own still gets
// one: what it said with its status, else that it said nothing. The
// protocol leaves exhausted memory unreported.
void report_silent_refusal(const kx_plugin *pl, const char *name, kx_int32 status) {
    if (status == TAV_ENOMEM) {
        ERR_report(err__malloc);
        return;
    }
    const char *key = pl->key ? pl->key : "";
    KX_REPORT(KX_ERROR, plugin_no_reason, pl->name && *pl->name ? pl->name : key, key, name);
}

// The plug-in's open for the object's mode; a failed one leaves its parts
// attached for the host to release. said_why, when given, tells whether a
// failed plug-in reported anything itself.
image_object *finish_open(image_object *obj, kx_int32 fallback, bool *said_why = nullptr) {
    const auto *pl = static_cast<const kx_plugin *>(obj->obj_plugin);
    tav__err = TAV_OK;
    const long reports_before = kxhost::reports_made();
    int opened;
    {
        kxhost::Opening as(pl);
        opened = (obj->obj_mode == 'r' ? pl->read_open : pl->write_open)(obj);
    }
    if (opened) {
        // noted now: the plug-in's descriptor may be forgotten while the object lives
        if (obj->obj_mode == 'r' && (pl->access & KX_ACCESS_READ_ANY_ORDER))
            obj->obj_flags |= kxhost::kObjFirstRequest;
        return obj;
    }
    // some refusals carry no status of their own; a failure never reads as success
    if (tav__err == TAV_OK) tav__err = fallback;
    const bool said = kxhost::reports_made() != reports_before;
    if (said_why) *said_why = said;
    if (!said) report_silent_refusal(pl, obj->name, tav__err);
    tav__free_obj(obj);
    return nullptr;
}

// ---- several plug-ins for one extension

// The first bytes of the formats the host knows by their content. Plug-ins
// publish no signature, but the host keeps a record of the Pixar format
// (TAV_find), whose files all begin with its magic number.
struct Signature {
    const char *key;
    const uint8_t *bytes;
    size_t size;
};
const Signature kSignatures[] = {{"pxr", pxr::kMagicBytes, sizeof pxr::kMagicBytes}};
constexpr size_t kLongestSignature = 4;

// Whether the file that pl would open for name begins with sig: at the path
// pl builds, else under $KX_IMG_DIR, as a reader looks for it. Only a
// regular file is opened, without waiting on it, and only its first bytes
// are read.
bool starts_with(const kx_plugin *pl, const char *name, kx_int32 handle_extra, const Signature &sig) {
    kxhost::Opening as(pl);  // frame numbers as pl writes them
    struct stat st;
    const char *path = tav__build_handle(nullptr, name, handle_extra);
    if (stat(path, &st) != 0) {
        path = tav__build_handle(getenv(TAV_LITERAL_HARD_ENV_IMG_DIR), name, handle_extra);
        if (stat(path, &st) != 0) return false;
    }
    if (!S_ISREG(st.st_mode)) return false;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[kLongestSignature];
    const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      pread(fd, head, sig.size, 0) == ssize_t(sig.size) &&
                      memcmp(head, sig.bytes, sig.size) == 0;
    close(fd);
    return same;
}

// The claimant whose format the file's first bytes show, null when they
// show none that the host knows.
const kx_plugin *recognised(const std::vector<const kx_plugin *> &who, const char *name,
                            kx_int32 handle_extra) {
    const int saved = errno;  // nothing of this look is the caller's business
    const kx_plugin *found = nullptr;
    for (const kx_plugin *pl : who)
        for (const Signature &sig : kSignatures)
            if (!found && pl->key && strcmp(pl->key, sig.key) == 0 &&
                starts_with(pl, name, handle_extra, sig))
                found = pl;
    errno = saved;
    return found;
}

// One claimant's failed open: its status and what it reported, held back.
struct Attempt {
    const kx_plugin *plugin;
    kx_int32 status;
    bool said_why;
    std::vector<kxhost::Report> reports;
};

// After every claimant refused the file: the reports of the one whose word
// counts, else one message that names them all. The file's own format, if
// its first bytes showed it, has the word (a damaged Pixar picture gets the
// Pixar plug-in's reason); so has exhausted memory; and a file that the
// system does not let anyone open (missing, not permitted) is that for
// every claimant, so the first that said so speaks for all.
void explain_refusals(const std::vector<Attempt> &failed, bool first_is_the_files, const char *name) {
    const Attempt *shown = nullptr;
    if (failed.back().status == TAV_ENOMEM) {
        shown = &failed.back();
    } else if (first_is_the_files) {
        shown = &failed.front();
    } else {
        bool cannot_open = true;
        for (const Attempt &a : failed) {
            if (!a.said_why) continue;
            if (a.status != TAV_EOPEN) cannot_open = false;
            if (!shown) shown = &a;
        }
        if (!cannot_open) shown = nullptr;
    }
    if (shown) {
        kxhost::HeldReports::replay(shown->reports);
        tav__err = shown->status;
        return;
    }
    std::string keys;
    for (const Attempt &a : failed) {
        if (!keys.empty()) keys += ", ";
        keys += a.plugin->key ? a.plugin->key : "";
    }
    KX_REPORT(KX_ERROR, no_claimant_reads, name, keys.c_str());
    tav__err = TAV_EOPEN;
}

// Reads name through the first of its claimants that opens it: the one its
// first bytes show, then the others in their order (kxhost::claimants).
// Each claimant's reports are held back until it is clear whose matter: a
// reader that refuses a file of another format is no failure.
image_object *open_claimed(const char *name, kx_int32 handle_extra, kx_int32 bits,
                           std::vector<const kx_plugin *> who) {
    const kx_plugin *known = recognised(who, name, handle_extra);
    if (known) {
        // tried first, the others keeping their order
        const auto at = std::find(who.begin(), who.end(), known);
        std::rotate(who.begin(), at, at + 1);
    }
    std::vector<Attempt> failed;
    for (const kx_plugin *pl : who) {
        image_object *obj = new_object(pl, name, 'r', handle_extra);
        if (!obj) return nullptr;
        obj->obj_read_bits = bits;
        Attempt a{pl, TAV_OK, false, {}};
        image_object *opened;
        {
            kxhost::HeldReports held;
            opened = finish_open(obj, TAV_EOPEN, &a.said_why);
            a.reports = held.take();
        }
        if (opened) {
            // its warnings are its own; the refusals before it were no failures
            kxhost::HeldReports::replay(a.reports);
            return opened;
        }
        a.status = tav__err;
        failed.push_back(std::move(a));
        // memory is not the file's to decide: no other claimant would fare better
        if (failed.back().status == TAV_ENOMEM) break;
    }
    explain_refusals(failed, known != nullptr, name);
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

kxhost::Opening::Opening(const kx_plugin *pl) : outer_(g_opening) {
    g_opening = pl;
}
kxhost::Opening::~Opening() {
    g_opening = outer_;
}

const kx_plugin *kxhost::opening_plugin() {
    return g_opening;
}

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
    return KX_open_read_bits(name, key, handle_extra, 0);
}

image_object *KX_open_read_bits(const char *name, const char *key, kx_int32 handle_extra, kx_int32 bits) {
    if (!name) {
        tav__err = TAV_EOPEN;
        return nullptr;
    }
    if (!key) {
        std::vector<const kx_plugin *> who = kxhost::claimants(name);
        if (who.size() > 1) return open_claimed(name, handle_extra, bits, std::move(who));
    }
    const kx_plugin *pl = plugin_for(name, key, TAV_EOPEN);
    if (!pl) return nullptr;
    image_object *obj = new_object(pl, name, 'r', handle_extra);
    if (!obj) return nullptr;
    obj->obj_read_bits = bits;
    return finish_open(obj, TAV_EOPEN);
}

image_object *KX_open_write(const char *name, const char *key, kx_int32 handle_extra,
                            const image_info *info) {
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
