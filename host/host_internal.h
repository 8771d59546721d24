// What the host library's own files share and nothing outside it sees: the
// format records of the loaded plug-ins, the initial image description,
// and where the library and the running program live.
#ifndef KX_HOST_INTERNAL_H
#define KX_HOST_INTERNAL_H

#include <string>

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
