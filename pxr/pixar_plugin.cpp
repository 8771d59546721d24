// The Pixar plug-in as the host sees it: the descriptor variables of the
// image plug-in protocol 2.3, imageInit and the two open entry points. This
// is the only file of the plug-in with exported names.
#include "GENSRC/kx_stderr.h"
#include "GENSRC/tav_literals.h"
#include "kx_str.h"
#include "kx_tav.h"
#include "pxr.h"

extern "C" {

KX_EXPORT const char *program = TAV_PLUGIN_NAME_Kestrelix;
KX_EXPORT const char *version = TAV_LITERAL_HARD_PROTOCOL_VERSION;
KX_EXPORT const char *type = TAV_PLUGIN_NAME_image;
KX_EXPORT const char *imageKey = "pxr";
KX_EXPORT const char *imageExtension = nullptr;  // set by imageInit
KX_EXPORT const char *imageName = "Pixar";
KX_EXPORT const char *imageFormatString = "%s.%04.4d%s";
KX_EXPORT const char *imageNameSyntax = "Name.#.Ext";
KX_EXPORT kx_int32 imageAddExtension = 1;
KX_EXPORT kx_int32 imageUsage = 1;
KX_EXPORT kx_int32 imageOrientation = TAV_ORIENTATION_TOP_FIRST;
KX_EXPORT kx_int32 imageNumberOfLuts = 0;
KX_EXPORT kx_int32 imageBitsPerLut = 0;
KX_EXPORT kx_int32 imageNumberOfChannels = 3;
KX_EXPORT kx_int32 imageBitsPerChannel = 0x80;
KX_EXPORT kx_int32 imageNumberOfMattes = 1;
KX_EXPORT kx_int32 imageBitsPerMatte = 0x80;
KX_EXPORT kx_int32 imageNumberOfZChannels = 0;
KX_EXPORT kx_int32 imageBitsPerZChannel = 0;
KX_EXPORT kx_int32 imageSupportsActiveWindow = 0;
KX_EXPORT kx_int32 imageAccess = 0x5C;

// Publishes the file-name extension: the catalog's text, interned so that
// no pointer of catgets is kept.
KX_EXPORT kx_int32 imageInit(void) {
    const char *ext = pxr_literal(TAV_LIT_PXR_PIC_extension, TAV_LITERAL_STR_PXR_PIC_extension);
    imageExtension = STR_define(ext);
    return imageExtension != nullptr ? 1 : 0;
}

KX_EXPORT int imageReadOpen(image_object *object) {
    return TAV_pxr_r_open(object);
}

KX_EXPORT int imageWriteOpen(image_object *object) {
    return TAV_pxr_w_open(object);
}

}  // extern "C"

// Identifies the protocol version in the built file; nothing reads it.
[[maybe_unused]] __attribute__((used)) static const char plugin_version[] =
    "Kestrelix Image Plug-In Protocol 2.3, $Date: 1994/05/26 18:59:04 $";
