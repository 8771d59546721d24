// gdk-pixbuf loader for Pixar picture files, so that eog, the thumbnailer
// and every GTK program show .pic files. Every pixel comes from libkxtav and
// the Pixar plug-in it loads: this file only turns the host's channel rows
// into a GdkPixbuf's straight RGB(A), and the host's reports into GErrors.
// Its own texts are messages of the host's table, reported through the host
// like the plug-in's, so that a catalog changes them too. The plug-in reads
// a seekable file by name, so the bytes that a GdkPixbufLoader is fed go to
// an unnamed temporary file first.
#define GDK_PIXBUF_ENABLE_BACKEND
#define G_LOG_DOMAIN "kestrelix"
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_collected_reports.h"
#include "kx_error.h"
#include "kx_host.h"
#include "pic_label.h"

namespace {

constexpr const char *kKey = "pxr";
// the gammas kximg accepts; a label outside them is not passed on
constexpr float kMinGamma = 0.01f;
constexpr float kMaxGamma = 100.0f;
// the option of the pixbuf that carries the label's gamma
constexpr const char *kGammaOption = "gamma";

// The host and its plug-ins are single-threaded, and gdk-pixbuf loads from
// several threads (eog decodes in worker threads): every host call of the
// process goes through this one lock. A static GMutex needs no setup.
GMutex g_host_lock;
bool g_host_started = false;
std::string g_start_reports;  // what loading the plug-ins said, for later failures

using kxreports::add_line;
using kxreports::collect;
using kxreports::Reports;

// Holds the lock for a sequence of host calls, with the host's reports sent
// to `reports` instead of stderr, for the span of the lock only.
class HostCall {
   public:
    explicit HostCall(Reports &reports) {
        g_mutex_lock(&g_host_lock);
        KX_set_report_handler(&collect, &reports);
    }
    ~HostCall() {
        KX_set_report_handler(nullptr, nullptr);
        g_mutex_unlock(&g_host_lock);
    }
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;
};

// Loads the catalog and the plug-ins once, keeping what that said for a
// later failure. Call with the lock held.
void start_host(Reports &reports) {
    if (g_host_started) return;
    g_host_started = true;
    KX_init();
    g_start_reports = reports.text();
}

// start_host, then true when the Pixar plug-in is there. Call with the lock held.
bool host_ready(Reports &reports) {
    start_host(reports);
    if (KX_find_plugin(kKey)) return true;
    reports = Reports();
    KX_REPORT(KX_ERROR, pixbuf_no_plugin, KX_plugin_dir());
    if (!g_start_reports.empty()) add_line(reports.errors, g_start_reports.c_str());
    return false;
}

// What one of our own messages says, reported by report() (KX_REPORT)
// through the host, under the lock, once the catalog is open.
template <class Report>
Reports reported(Report report) {
    Reports reports;
    HostCall call(reports);
    start_host(reports);
    reports = Reports();
    report();
    return reports;
}

// Message NAME of the table with its arguments, as reported with severity.
#define PIXAR_REPORTED(severity, NAME, ...) \
    reported([&] { KX_REPORT(severity, NAME __VA_OPT__(, ) __VA_ARGS__); })

// The GError of a failed load, with the host's words (ours among them).
void fail(GError **error, kx_int32 status, const Reports &reports) {
    const int code = status == TAV_ENOMEM                           ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                     : status == TAV_EREAD || status == TAV_EDECODE ? GDK_PIXBUF_ERROR_CORRUPT_IMAGE
                                                                    : GDK_PIXBUF_ERROR_FAILED;
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, reports.text().c_str());
}

// The warnings of a call that succeeded all the same.
void pass_on(const Reports &reports) {
    if (!reports.warnings.empty()) g_warning("%s", reports.warnings.c_str());
}

// Straight colour from associated colour c under matte a: round(c * 255 / a),
// at most 255 (a colour above its matte is not a valid associated one); 0
// where the matte is 0.
inline guchar straight(unsigned c, unsigned a) {
    if (a == 255) return guchar(c);
    if (a == 0) return 0;
    const unsigned v = (c * 255 + a / 2) / a;
    return guchar(v > 255 ? 255 : v);
}

// The shortest text of a gamma in the range that reads back as g ("2.2").
std::string gamma_text(float g) {
    char buf[32];
    for (int decimals = 0; decimals <= 12; ++decimals) {
        snprintf(buf, sizeof buf, "%.*f", decimals, double(g));
        if (strtof(buf, nullptr) == g) break;
    }
    return buf;
}

// The label's gamma as the pixbuf's "gamma" option; a value outside the
// range kximg accepts is dropped with a warning.
void set_gamma(GdkPixbuf *pixbuf, const std::string &label) {
    const float g = kxpic::recorded_gamma(label);
    if (g <= 0) return;
    if (g < kMinGamma || g > kMaxGamma) {
        pass_on(
            PIXAR_REPORTED(KX_WARNING, pixbuf_gamma_range, double(g), double(kMinGamma), double(kMaxGamma)));
        return;
    }
    gdk_pixbuf_set_option(pixbuf, kGammaOption, gamma_text(g).c_str());
}

// One open picture: the host's object, closed under the lock when it goes.
class Picture {
   public:
    ~Picture() { close(); }

    // Opens path through the Pixar plug-in and checks that it holds an
    // 8-bit picture with a window.
    bool open(const char *path, GError **error) {
        Reports reports;
        kx_int32 status = TAV_EOPEN;
        {
            HostCall call(reports);
            if (host_ready(reports)) {
                obj_ = KX_open_read(path, kKey, -1);
                status = tav__err;
                // the label is read from the file: the path is the host's to build
                if (obj_)
                    kxpic::read_label(obj_, label_);
                else if (reports.errors.empty())
                    KX_REPORT(KX_ERROR, pixbuf_cannot_open);
            }
        }
        if (!obj_) {
            fail(error, status, reports);
            return false;
        }
        pass_on(reports);
        const image_info *ii = obj_->info;
        const tav_window &w = ii->image_window;
        if (w.x_max < w.x_min || w.y_max < w.y_min || ii->chan_width != 8) {
            g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                                PIXAR_REPORTED(KX_ERROR, pixbuf_no_picture).text().c_str());
            return false;
        }
        width_ = w.x_max - w.x_min + 1;
        height_ = w.y_max - w.y_min + 1;
        matte_ = ii->matte_count > 0;
        return true;
    }

    int width() const { return width_; }
    int height() const { return height_; }

    // The whole picture as a new pixbuf, or null (and no pixbuf at all)
    // when a scanline fails.
    GdkPixbuf *decode(GError **error) {
        GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, matte_, 8, width_, height_);
        if (!pixbuf) {
            g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                                PIXAR_REPORTED(KX_ERROR, pixbuf_no_memory, width_, height_).text().c_str());
            return nullptr;
        }
        Reports reports;
        kx_int32 status = TAV_OK;
        int failed_row = -1;
        {
            HostCall call(reports);
            status = read_rows(pixbuf, reports, failed_row);
            if (status != TAV_OK && reports.errors.empty())
                KX_REPORT(KX_ERROR, pixbuf_scan_unread, failed_row);
        }
        if (status != TAV_OK) {
            g_object_unref(pixbuf);
            fail(error, status, reports);
            return nullptr;
        }
        pass_on(reports);
        set_gamma(pixbuf, label_);
        return pixbuf;
    }

    void close() {
        if (!obj_) return;
        Reports reports;
        {
            HostCall call(reports);
            KX_close(obj_);
        }
        obj_ = nullptr;
        pass_on(reports);
    }

   private:
    // Every scanline, top row first, into the pixbuf; the status of the
    // first that fails. Call with the lock held.
    kx_int32 read_rows(GdkPixbuf *pixbuf, Reports &reports, int &failed_row) {
        const image_info *ii = obj_->info;
        const tav_window &win = ii->image_window;
        guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
        const size_t stride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
        const size_t w = size_t(width_);
        for (int r = 0; r < height_; ++r) {
            const kx_int32 y = TAV_host_scanline(ii->orientation, win.y_min, win.y_max, r);
            kx_byte **rows = nullptr;
            kx_int32 rc = KX_read_scan(obj_, y, &rows);
            // The first request indexes the file: damage anywhere fails it,
            // and what the index recorded serves the next request. Asked
            // again, only a scanline really lost fails, and the report names
            // that one.
            if (rc != TAV_OK && r == 0) {
                reports = Reports();
                rc = KX_read_scan(obj_, y, &rows);
            }
            if (rc == TAV_OK && !rows) rc = TAV_EREAD;
            if (rc != TAV_OK) {
                failed_row = r;
                return rc;
            }
            guchar *out = pixels + stride * size_t(r);
            if (matte_) {
                for (size_t x = 0; x < w; ++x, out += 4) {
                    const unsigned a = rows[3][x];
                    out[0] = straight(rows[0][x], a);
                    out[1] = straight(rows[1][x], a);
                    out[2] = straight(rows[2][x], a);
                    out[3] = guchar(a);
                }
            } else {
                for (size_t x = 0; x < w; ++x, out += 3) {
                    out[0] = rows[0][x];
                    out[1] = rows[1][x];
                    out[2] = rows[2][x];
                }
            }
        }
        return TAV_OK;
    }

    image_object *obj_ = nullptr;
    std::string label_;
    int width_ = 0, height_ = 0;
    bool matte_ = false;
};

// A name by which the plug-in opens the file behind a descriptor.
std::string fd_path(int fd) {
    static const bool proc = access("/proc/self/fd", X_OK) == 0;
    char path[64];
    snprintf(path, sizeof path, "%s/%d", proc ? "/proc/self/fd" : "/dev/fd", fd);
    return path;
}

// An unnamed temporary file, open for reading and writing; -1 with errno.
int open_spool() {
    int fd = open(g_get_tmp_dir(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // a filesystem without unnamed files: one the C library removes at once
    FILE *f = tmpfile();
    if (!f) return -1;
    fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    const int saved = errno;
    fclose(f);
    errno = saved;
    return fd;
}

bool write_all(int fd, const guchar *buf, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        size -= size_t(n);
    }
    return true;
}

void spool_error(GError **error, int err) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        PIXAR_REPORTED(KX_ERROR, pixbuf_spool, g_strerror(err)).text().c_str());
}

// The whole picture of a file by its path, for the whole-file load.
GdkPixbuf *load_path(const std::string &path, GError **error) {
    Picture pic;
    if (!pic.open(path.c_str(), error)) return nullptr;
    return pic.decode(error);
}

// ---- the module's entry points

GdkPixbuf *load(FILE *f, GError **error) {
    struct stat st;
    const int fd = fileno(f);
    // a regular file is opened again by its descriptor; anything else
    // (a pipe) is copied to a file the plug-in can seek in
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return load_path(fd_path(fd), error);
    const int spool = open_spool();
    if (spool < 0) {
        spool_error(error, errno);
        return nullptr;
    }
    guchar buf[65536];
    size_t n;
    bool ok = true;
    while (ok && (n = fread(buf, 1, sizeof buf, f)) > 0) ok = write_all(spool, buf, n);
    if (!ok || ferror(f)) {
        spool_error(error, errno ? errno : EIO);
        close(spool);
        return nullptr;
    }
    GdkPixbuf *pixbuf = load_path(fd_path(spool), error);
    close(spool);
    return pixbuf;
}

// What an incremental load keeps between the calls.
struct Context {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    int spool;
};

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    const int spool = open_spool();
    if (spool < 0) {
        spool_error(error, errno);
        return nullptr;
    }
    auto *c = g_new0(Context, 1);
    *c = Context{size_func, prepared_func, updated_func, user_data, spool};
    return c;
}

gboolean load_increment(gpointer context, const guchar *buf, guint size, GError **error) {
    auto *c = static_cast<Context *>(context);
    if (write_all(c->spool, buf, size)) return TRUE;
    spool_error(error, errno ? errno : EIO);
    return FALSE;
}

// Decodes the whole file and only then hands the pixbuf over, so that a
// damaged file shows no half picture.
gboolean stop_load(gpointer context, GError **error) {
    auto *c = static_cast<Context *>(context);
    GdkPixbuf *pixbuf = nullptr;
    {
        Picture pic;
        if (pic.open(fd_path(c->spool).c_str(), error)) {
            int w = pic.width(), h = pic.height();
            // the caller may ask for another size (the loader scales
            // afterwards) or for none at all, when it only wanted the size
            if (c->size_func) c->size_func(&w, &h, c->user_data);
            if (w == 0 || h == 0)
                g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                                    PIXAR_REPORTED(KX_ERROR, pixbuf_no_size).text().c_str());
            else
                pixbuf = pic.decode(error);
        }
    }
    close(c->spool);
    const GdkPixbufModulePreparedFunc prepared = c->prepared_func;
    const GdkPixbufModuleUpdatedFunc updated = c->updated_func;
    gpointer user_data = c->user_data;
    g_free(c);
    if (!pixbuf) return FALSE;
    if (prepared) prepared(pixbuf, nullptr, user_data);
    if (updated)
        updated(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), user_data);
    g_object_unref(pixbuf);
    return TRUE;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = load;
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    // the magic 59520, least significant byte first: 80 E8 00 00 ('z': a zero byte)
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char *>("\x80\xe8zz"), const_cast<char *>("  zz"), 100}, {nullptr, nullptr, 0}};
    static const char *mime_types[] = {"image/x-pixar-pic", nullptr};
    static const char *extensions[] = {"pic", nullptr};
    info->name = const_cast<gchar *>("pixar");
    info->signature = signature;
    info->domain = const_cast<gchar *>("kestrelix");
    info->description = const_cast<gchar *>(TAV_LITERAL_HARD_PIXBUF_DESCRIPTION);
    info->mime_types = const_cast<gchar **>(mime_types);
    info->extensions = const_cast<gchar **>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("other");
}

}  // extern "C"
