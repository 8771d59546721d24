/* The host library's public API for programs: load the image plug-ins, open
 * a picture through the plug-in that matches its extension or key, move it
 * one scanline at a time, close it.
 *
 *   KX_init();                                   // catalog + plug-ins
 *   image_object *in = KX_open_read("a.pic", NULL, -1);
 *   if (!in) return 1;                           // reported; tav__err says why
 *   image_info *ii = in->info;
 *   for (int y = ...; ...) {                     // any order when reading
 *       kx_byte **rows;
 *       if (KX_read_scan(in, y, &rows) != 0) ...;
 *   }
 *   KX_close(in);
 *
 * Writing: fill an image_info from KX_new_info() (for an RGB(A) picture,
 * KX_new_rgb_info() fills it), pass it to KX_open_write,
 * hand over every scanline in the order the format's orientation asks for
 * (TAV_find(key)->orientation), then KX_close. Single-threaded, like the
 * plug-ins and the host tables behind it. */
#ifndef KX_HOST_H
#define KX_HOST_H

#include "kx_error.h"
#include "kx_fmt.h"
#include "kx_tav.h"

KX_BEGIN_C

/* The bits of a plug-in's imageAccess: what the host may ask of it. */
#define KX_ACCESS_READ_STREAM 0x01     /* reads from a pipe (no seeks) */
#define KX_ACCESS_WRITE_STREAM 0x02    /* writes to a pipe (no seeks) */
#define KX_ACCESS_READ 0x04            /* reads files */
#define KX_ACCESS_WRITE 0x08           /* writes files */
#define KX_ACCESS_READ_ANY_ORDER 0x10  /* reads scanlines in any order */
#define KX_ACCESS_WRITE_ANY_ORDER 0x20 /* writes scanlines in any order */
#define KX_ACCESS_WRITE_IN_ORDER 0x40  /* writes scanlines in stored order only */
/* imageBitsPerChannel and imageBitsPerMatte: bit n - 1 set for n bits per sample (0x80: 8). */

/** A loaded plug-in and the descriptor it published. */
typedef struct kx_plugin {
    const char *path; /* the shared object it was loaded from */
    const char *program;
    const char *version;
    const char *type;
    const char *key;
    const char *extension; /* published by imageInit */
    const char *name;
    const char *format_string;
    const char *name_syntax;
    kx_int32 add_extension;
    kx_int32 usage;
    kx_int32 orientation;
    kx_int32 number_of_luts;
    kx_int32 bits_per_lut;
    kx_int32 channels;
    kx_int32 bits_per_channel;
    kx_int32 mattes;
    kx_int32 bits_per_matte;
    kx_int32 z_channels;
    kx_int32 bits_per_z_channel;
    kx_int32 supports_active_window;
    kx_int32 access;
    int (*read_open)(image_object *object);
    int (*write_open)(image_object *object);
} kx_plugin;

/** Opens the catalog and loads the plug-ins of the default directory, once.
 *  Returns the number of plug-ins loaded. */
KX_API int KX_init(void);
/** Loads every plug-in of dir (reports and skips what is not one); returns how many loaded. */
KX_API int KX_load_plugins(const char *dir);
/** Forgets the loaded plug-ins and their format records (their shared objects
 *  stay mapped, so objects opened through them still work); KX_init loads again. */
KX_API void KX_unload_plugins(void);
/** The plug-ins directory KX_init uses: $KX_PLUGIN_DIR, else <program dir>/../plug-ins,
 *  else <program dir>/../lib/kxtav/plug-ins when only that exists (an installed tool),
 *  else <dir of libkxtav>/kxtav/plug-ins (any program linking an installed library),
 *  else <dir of libkxtav>/../plug-ins (the library of a build tree, loaded by any program),
 *  else the directory the build was configured to install them in. */
KX_API const char *KX_plugin_dir(void);
/** Number of loaded plug-ins, and the i-th of them. */
KX_API int KX_plugin_count(void);
KX_API const kx_plugin *KX_plugin_at(int i);
/** The plug-in registered for a key ("pxr") or an extension (".pic"), exact match; null if none. */
KX_API const kx_plugin *KX_find_plugin(const char *key_or_ext);
/** The plug-in for a file name by its extension (from the last '.' of the file's
 *  own name): the first claimant, KX_claimant(name, 0). */
KX_API const kx_plugin *KX_plugin_for_name(const char *name);
/** The i-th plug-in (from 0) that claims the extension of name, null past the
 *  last. Two formats may share an extension (".pic"), so several plug-ins may
 *  claim one. The order: the plug-ins whose extension matches exactly, then
 *  those whose extension differs only in case, each in load order (the order
 *  of KX_plugin_at: a directory's plug-ins by file name, a later directory's
 *  after them). KX_open_read without a key tries them in this order, except
 *  that one whose format the file's first bytes show goes first; writing by
 *  name uses the first. */
KX_API const kx_plugin *KX_claimant(const char *name, int i);
/** (Re)opens the message catalog into tav__msg_cat: the file $KX_MSG_CAT names
 *  (only that one; set but empty means none), else <dir of libkxtav>/../share/kxtav/kxtav.cat,
 *  else the catalog where the installed layout puts it relative to libkxtav (from a multiarch
 *  libdir ../../share/kxtav/kxtav.cat), else <program dir>/../share/kxtav/kxtav.cat, else
 *  the file the build was configured to install. No catalog is no failure: the
 *  handle is (nl_catd)-1 and every text is its default. */
KX_API void KX_open_catalog(void);

/** Receives one report: set and number of the catalogued message, severity
 *  (KX_ERROR or KX_WARNING) and the formatted text, without the program name. */
typedef void (*kx_report_fn)(void *context, int set, int number, int severity, const char *text);
/** Sends every report of the host and its plug-ins to fn instead of stderr
 *  (null: back to stderr). An embedding program turns them into its own errors
 *  this way. The handler is process-wide, like the plug-ins: install it from
 *  the thread that makes the host calls, and keep it while they run. */
KX_API void KX_set_report_handler(kx_report_fn fn, void *context);

/** A fresh image_info with the host's initial values (8-bit rgb, chan_type 1, no matte,
 *  matte_type 1 and matte_width 8, orientation 1). Free with ERR_free. */
KX_API image_info *KX_new_info(void);
/** KX_new_info filled in for writing a width x height RGB picture: stored from
 *  (0, 0) (image and active window alike), bits per sample in colour and matte,
 *  mattes 0 (RGB) or 1 (RGBA), no auxiliary channels, gamma as given (0: the
 *  file records none) and the orientation of format key (TAV_find). Free with
 *  ERR_free; null when memory runs out (reported). */
KX_API image_info *KX_new_rgb_info(kx_int32 width, kx_int32 height, kx_int32 bits, kx_int32 mattes,
                                   kx_float32 gamma, const char *key);
/** Opens name for reading through the plug-in of key (null: by extension).
 *  handle_extra: -1 opens name as it stands; a frame number >= 0 has the plug-in
 *  build the path (tav__build_handle: the '#' of "shot.#.pic" becomes the number).
 *  A relative name that does not open is tried under $KX_IMG_DIR. The name is copied.
 *  Null on failure (reported, tav__err set, nothing left allocated); a plug-in
 *  that fails without a report of its own gets a host message naming it.
 *
 *  When several plug-ins claim the extension (KX_claimant), each is tried in
 *  turn until one opens the file, its reports held back: first the Pixar
 *  plug-in if the file begins with the Pixar magic number (the one format the
 *  host knows by its content; plug-ins publish no signature), then the others
 *  in claimant order. Nothing is reported when one opens it but that one's
 *  own warnings. When all fail, one voice is heard: the plug-in of the format
 *  that the first bytes showed; else, when out of memory, that claimant; else,
 *  when every claimant that reported said the file cannot be opened (-2:
 *  missing, not permitted), the first of them; else one message naming the
 *  file and the claimants' keys (tav__err -2). */
KX_API image_object *KX_open_read(const char *name, const char *key, kx_int32 handle_extra);
/** KX_open_read asking the plug-in for samples of bits (0: the host's 8):
 *  the image_info the reader's open starts from has chan_width and
 *  matte_width bits (tav__init_ifd). What a plug-in makes of the request is
 *  its own. The Pixar plug-in reads a 12-bit file (pic_storage 1) only when
 *  asked for 12, and then hands over two bytes a sample, uint16_t in the
 *  machine's order; it still reads an 8-bit file asked for 12, as bytes in
 *  rows two bytes a sample wide. So a caller learns the storage from the
 *  header first (tools/piclabel) and asks for 12 only for a 12-bit file. */
KX_API image_object *KX_open_read_bits(const char *name, const char *key, kx_int32 handle_extra,
                                       kx_int32 bits);
/** Opens name for writing an image described by info. The record is copied, but
 *  its texts (format_type) are the caller's and must outlive the object. Null on failure. */
KX_API image_object *KX_open_write(const char *name, const char *key, kx_int32 handle_extra,
                                   const image_info *info);
/** Reads scanline y into the object's channel rows. 0 or a negative status.
 *  A plug-in that reads in any order builds its scanline index on the first
 *  request that passes its range check, and damage anywhere in the file fails
 *  that request, even when scanline y is intact; what the index recorded then
 *  serves the next request. So the host asks a failed first request once
 *  more, the first answer unreported: a failure (reported once) is that of
 *  scanline y itself. */
KX_API kx_int32 KX_read_scan(image_object *object, kx_int32 y, kx_byte ***rows);
/** Writes scanline y from one row pointer per channel. 0 or a negative status. */
KX_API kx_int32 KX_write_scan(image_object *object, kx_int32 y, void **rows);
/** Closes the file; whatever the result, the object is gone. 1: the plug-in
 *  finished the file and released everything. A negative status (-6: finishing
 *  a written file failed, reported once, by the plug-in) means the file is
 *  incomplete: the caller removes it, or never links it into place. The host
 *  then releases what is its own (the object, its copy of the description,
 *  the labels) and keeps the plug-in's state for the life of the process: its
 *  stream is still open and its buffers allocated, which only the plug-in
 *  could release and its close does not after a failure, and the stream's
 *  buffer may lie inside the state, where the C library still flushes it at exit. */
KX_API kx_int32 KX_close(image_object *object);
/** Gives an object up before it is complete: a write that failed, or one
 *  the caller stops. KX_close with the plug-in's reports unheard and tav__err
 *  kept as it was, since the caller has reported why it gives up. The plug-in
 *  still releases its stream and buffers (and may finish the file's structure:
 *  the Pixar plug-in pads it and writes its tile length), but the scanlines
 *  not written are missing: the file is the caller's to remove. */
KX_API void KX_abandon(image_object *object);

KX_END_C

#endif
