/* The records that the host and an image plug-in share for one open file,
 * and the host's internal operations on them. The host owns image_object
 * and image_info; members marked "host" are the host's own and are never
 * touched by a plug-in. pxr_state is the plug-in's and opaque here. */
#ifndef KX_TAV_H
#define KX_TAV_H

#include <nl_types.h>

#include "kx_cstandard.h"

KX_BEGIN_C

/* A plug-in's per-file state; the host only carries the pointer. */
typedef struct pxr_state pxr_state;

/** Inclusive pixel coordinates of a window. */
typedef struct tav_window {
    kx_int32 x_min;
    kx_int32 x_max;
    kx_int32 y_min;
    kx_int32 y_max;
} tav_window;

/** A chromaticity as x, y, z. */
typedef struct tav_chroma {
    kx_float32 x;
    kx_float32 y;
    kx_float32 z;
} tav_chroma;

/** The host's description of one image. */
typedef struct image_info {
    kx_int32 ifd_serial; /* host */
    kx_int32 info_kind;
    kx_float32 gamma;   /* a writer given 0 records none (the Pixar label: its prefix alone) */
    kx_int32 ifd_flags; /* host */
    char *aspect_name;  /* pooled string when a reader sets it */
    kx_int32 image_width;
    kx_int32 image_height;
    kx_float32 aspect;
    tav_window image_window;
    tav_window active_window;
    kx_int32 pixel_order; /* host */
    kx_int32 orientation; /* 2: the highest-numbered scanline is stored first */
    char *format_type;    /* pooled string when a reader sets it */
    kx_int32 chan_count;
    kx_int32 chan_type;  /* 1: unsigned integer samples */
    kx_int32 chan_width; /* bits per colour sample */
    kx_int32 chan_flags; /* host */
    kx_int32 matte_count;
    kx_int32 matte_type;
    kx_int32 matte_width;
    kx_int32 matte_flags; /* host */
    kx_int32 aux_count;
    kx_int32 aux_width; /* host */
} image_info;

/* Scanline function. Reading: rows is a (kx_byte ***) that receives the
 * state's channel rows. Writing: rows is the caller's array of one row
 * pointer per channel (kx_byte * for 8-bit samples, uint16_t * for 12-bit).
 * Returns 0 or a negative status, also left in tav__err. */
typedef kx_int32 (*tav_scan_func)(pxr_state *state, kx_int32 y, void *rows);

struct image_object;
/* Close function: 1 on success, -6 when finishing a written file fails. */
typedef kx_int32 (*tav_close_func)(struct image_object *object);

/** The host's record for one open file. */
typedef struct image_object {
    pxr_state **data;      /* a one-pointer cell holding the plug-in's state */
    const char *key;       /* format key the file is opened as */
    const char *name;      /* the file name as the user gave it */
    kx_byte name_is_path;  /* 0: tav__build_handle makes the path */
    kx_byte obj_mode;      /* host: 'r' or 'w' */
    kx_int32 obj_serial;   /* host */
    kx_int32 handle_extra; /* frame number for tav__build_handle, -1 for none */
    char *description;     /* labels: pooled strings */
    char *program;
    char *machine;
    char *user;
    char *date;
    char *time;
    char *filter;
    char *compression;
    kx_int32 obj_flags; /* host */
    tav_chroma chroma_red;
    tav_chroma chroma_green;
    tav_chroma chroma_blue;
    tav_chroma chroma_white;
    kx_int32 image_count;
    image_info *info;
    void *obj_plugin; /* host: the plug-in the file was opened through */
    tav_scan_func scan_func;
    tav_close_func close_func;
    kx_int32 obj_read_bits; /* host: the sample width a reader is asked for (tav__init_ifd); 0: 8 */
} image_object;

/* The orientation of a format whose files store the highest-numbered
 * scanline first; any other value stores the lowest-numbered one first. */
#define TAV_ORIENTATION_TOP_FIRST 2

/** Where host scanline y of the window y_bottom..y_top stands among the
 *  stored scanlines (0: the first in the file); outside 0..height-1 when y
 *  is outside the window. 64-bit, so that no y can overflow it. */
static inline int64_t TAV_stored_index(kx_int32 orientation, kx_int32 y_bottom, kx_int32 y_top, kx_int32 y) {
    return orientation == TAV_ORIENTATION_TOP_FIRST ? (int64_t)y_top - y : (int64_t)y - y_bottom;
}

/** The host scanline number of stored scanline k: the inverse of TAV_stored_index. */
static inline kx_int32 TAV_host_scanline(kx_int32 orientation, kx_int32 y_bottom, kx_int32 y_top,
                                         kx_int32 k) {
    return orientation == TAV_ORIENTATION_TOP_FIRST ? y_top - k : y_bottom + k;
}

/** The host's record for a format key (the plug-in reads orientation only). */
typedef struct tav_format {
    const char *key;
    const char *name;
    kx_int32 orientation;
    kx_int32 access;
} tav_format;

/* Status of the last plug-in operation (values in GENSRC/kx_stderr.h). */
extern KX_API kx_int32 tav__err;
/* The host's message catalog, (nl_catd)-1 when none could be opened. */
extern KX_API nl_catd tav__msg_cat;

/** The host's record for a format key; never null (unknown keys get a default record). */
KX_API const tav_format *TAV_find(const char *key);
/** The path to open for a name: directory (when not null or empty, and the
 *  name not absolute) joined with the name. handle_extra -1 (any negative
 *  value) means no frame; a frame number >= 0 takes the place of the last '#'
 *  of the name: in "Name.#.Ext" through the format string of the plug-in that
 *  serves ".Ext" ("shot.#.pic", 7 -> "shot.0007.pic"; of several, the one whose
 *  open is running, else the first), else "%s.%04d%s";
 *  a '#' elsewhere becomes the number in four digits at least.
 *  The result is the host's; it stays valid for the next 7 calls, so an open
 *  that builds a second path still holds the first. */
KX_API char *tav__build_handle(const char *directory, const char *name, kx_int32 handle_extra);
/** Gives every member of the object's new image_info its initial value;
 *  chan_width and matte_width are the object's obj_read_bits when it is
 *  above 0 (a reader opened with KX_open_read_bits), else 8. */
KX_API void tav__init_ifd(image_object *object);
/** Releases the object with all it still holds: the data cell and the state
 *  in it (ERR_free), the image_info (ERR_free; for an object opened for
 *  reading, obj_mode 'r', also its pooled aspect_name and format_type), the
 *  eight pooled labels and the object itself (free). An object not made by
 *  the host must come from malloc/calloc, with info and data from ERR_malloc;
 *  its name stays the caller's. */
KX_API void tav__free_obj(image_object *object);

KX_END_C

#endif
