/* Fixed-width types and linkage helpers shared by the host, the base
 * utilities and the plug-ins. Every record that crosses the host/plug-in
 * boundary is built from these. */
#ifndef KX_CSTANDARD_H
#define KX_CSTANDARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KX_BEGIN_C extern "C" {
#define KX_END_C }
#else
#define KX_BEGIN_C
#define KX_END_C
#endif

/* Marks a name that a plug-in makes visible to the host that loads it. */
#define KX_EXPORT __attribute__((visibility("default")))
/* Marks a name of the host library's interface (docs/host_api.md): libkxtav
 * is built with hidden visibility, and exports these and nothing else. */
#define KX_API __attribute__((visibility("default")))

typedef int32_t kx_int32;
typedef uint8_t kx_byte;
typedef float kx_float32;

#endif
