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
 * Writing: fill an image_info from KX_new_info(), pass it to KX_open_write,
 * hand over every scanline in the order the format's orientation asks for
 * (TAV_find(key)->orientation), then KX_close. Single-threaded, like the
 * plug-ins and the host tables behind it. */
#ifndef KX_HOST_H
#define KX_HOST_H

#include "kx_error.h"
#include "kx_fmt.h"
#include "kx_tav.h"

KX_BEGIN_C

/** A loaded plug-in and the descriptor it published. */
typedef struct kx_plugin {
    const char *path;            /* the shared object it was loaded from */
    const char *program;
    const char *version;
    const char *type;
    const char *key;
    const char *extension;       /* published by imageInit */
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
int KX_init(void);
/** Loads every plug-in of dir (reports and skips what is not one); returns how many loaded. */
int KX_load_plugins(const char *dir);
/** Forgets the loaded plug-ins (their shared objects stay mapped). */
void KX_unload_plugins(void);
/** The plug-ins directory KX_init uses: $KX_PLUGIN_DIR, else ../plug-ins beside the program. */
const char *KX_plugin_dir(void);
/** Number of loaded plug-ins, and the i-th of them. */
int KX_plugin_count(void);
const kx_plugin *KX_plugin_at(int i);
/** The plug-in registered for a key ("pxr") or an extension (".pic"), null if none. */
const kx_plugin *KX_find_plugin(const char *key_or_ext);
/** The plug-in for a file name: by its extension (after the last '.'). */
const kx_plugin *KX_plugin_for_name(const char *name);
/** (Re)opens the message catalog: $KX_MSG_CAT, else the one beside the install. */
void KX_open_catalog(void);

/** A fresh image_info with the host's initial values (8-bit rgb, no matte). Free with ERR_free. */
image_info *KX_new_info(void);
/** Opens name for reading through the plug-in of key (null: by extension).
 *  handle_extra: frame number or -1. Null on failure (reported, tav__err set). */
image_object *KX_open_read(const char *name, const char *key, kx_int32 handle_extra);
/** Opens name for writing an image described by info (copied). Null on failure. */
image_object *KX_open_write(const char *name, const char *key, kx_int32 handle_extra, const image_info *info);
/** Reads scanline y into the object's channel rows. 0 or a negative status. */
kx_int32 KX_read_scan(image_object *object, kx_int32 y, kx_byte ***rows);
/** Writes scanline y from one row pointer per channel. 0 or a negative status. */
kx_int32 KX_write_scan(image_object *object, kx_int32 y, void **rows);
/** Closes the file (the object is gone afterwards unless -6 is returned, in which
 *  case the host releases it itself). 1 or -6. */
kx_int32 KX_close(image_object *object);
/** Gives up an open object without finishing it (a failed conversion). */
void KX_abandon(image_object *object);

KX_END_C

#endif
