// What the host library's own files share and nothing outside it sees: the
// format records of the loaded plug-ins, the initial image description,
// and where the library and the running program live.
#ifndef KX_HOST_INTERNAL_H
#define KX_HOST_INTERNAL_H

#include <string>
#include <vector>

#include "kx_host.h"
#include "kx_tav.h"

#define KX_HIDDEN __attribute__((visibility("hidden")))

namespace kxhost {

/// Bits of an image_object's obj_flags, the host's own member.
/// An any-order reader's first answered request is still to come: the one
/// that may build its index (KX_read_scan asks it twice when it fails).
constexpr kx_int32 kObjFirstRequest = 1;

/// Reports are dropped (neither recorded nor handed to a handler) while one
/// of these lives: for an answer that the host does not pass on.
class KX_HIDDEN MutedReports {
   public:
    MutedReports();
    ~MutedReports();
    MutedReports(const MutedReports &) = delete;
    MutedReports &operator=(const MutedReports &) = delete;
};

/// One report as it was made: catalogued message and formatted text.
struct KX_HIDDEN Report {
    int set;
    int number;
    int severity;
    std::string text;
};

/// Reports are kept here instead of being recorded or handed on while one
/// of these lives (the innermost, when they nest): for an answer that the
/// host passes on only when it turns out to matter. Reports dropped by
/// MutedReports are not kept.
class KX_HIDDEN HeldReports {
   public:
    HeldReports();
    ~HeldReports();
    HeldReports(const HeldReports &) = delete;
    HeldReports &operator=(const HeldReports &) = delete;
    /// The reports kept so far; holding goes on.
    std::vector<Report> take();
    /// Makes each report as if it were made now.
    static void replay(const std::vector<Report> &reports);
    void keep(int set, int number, int severity, const char *text);

   private:
    std::vector<Report> kept_;
    HeldReports *outer_;
};

/// How many reports have been made, heard or not: a change tells that
/// something was reported in between.
KX_HIDDEN long reports_made();

/// The plug-ins that claim the extension of name (from the last '.' of the
/// file's own name), in the order a read by name tries them: those whose
/// extension matches exactly, then those that differ only in case, each in
/// load order.
KX_HIDDEN std::vector<const kx_plugin *> claimants(const char *name);
/// The plug-in whose open is running (Opening), null outside one.
KX_HIDDEN const kx_plugin *opening_plugin();

/// While one lives, pl is the plug-in whose open is running: the paths
/// tav__build_handle makes then number frames as pl does.
class KX_HIDDEN Opening {
   public:
    explicit Opening(const kx_plugin *pl);
    ~Opening();
    Opening(const Opening &) = delete;
    Opening &operator=(const Opening &) = delete;

   private:
    const kx_plugin *outer_;
};

/// The format record of the loaded plug-in for key, null when none is loaded.
KX_HIDDEN const tav_format *plugin_format(const char *key);
/// The host's initial values of an image description (tav__init_ifd, KX_new_info).
KX_HIDDEN void default_info(image_info *ii);

/// Whether a catalog's text may stand for a message's default text: it must
/// consume the default's arguments, or the first of them, in their order,
/// with the same types. A catalog file can be named from the environment,
/// and a text asking for other arguments than the caller passed would read
/// (or with %n write) memory that was never given.
KX_HIDDEN bool catalog_text_fits(const char *cat_text, const char *deftext);
/// Whether a plug-in's frame format may be given a text, a number and a
/// text: exactly those three conversions, without a size or a '*', in widths
/// of at most two digits, since the name is measured and then made.
KX_HIDDEN bool frame_format_fits(const char *format);

/// Directory of the running program's executable, "" when unknown.
KX_HIDDEN std::string program_dir();
/// Directory of the shared object that holds the host library, "" when unknown.
KX_HIDDEN std::string library_dir();
/// True when path names an existing directory, or a regular file.
KX_HIDDEN bool is_directory(const std::string &path);
KX_HIDDEN bool is_regular_file(const std::string &path);

}  // namespace kxhost

#endif
