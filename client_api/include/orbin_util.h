/*
 * Internal steps of liborbin_api, exported but not for clients: its allocation. What the library
 * hands a client to keep is released with the standard free().
 *
 * Allocation of liborbin_api. Running out of memory is not an error result in this library:
 * these routines end the process through an assertion instead. Everything they return is
 * released with the standard free().
 */
#ifndef ORBIN_UTIL_H
#define ORBIN_UTIL_H

#include <stddef.h>

#include "orbin_api_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-filled allocation of size bytes through the platform's tagged allocator, accounted to
 * the caller's code address; ctx is unused (the signature is that of wexl_alloc_fn). */
ORBIN_API void *util_infalloc(size_t size, void *ctx);

/* The same without the zero fill, for memory that its caller writes in full at once (an
 * encoded buffer, a decoded string): filling a large one twice costs as much as writing it. */
ORBIN_API void *util_infalloc_unfilled(size_t size, void *ctx);

/* Copy of a NUL-terminated string; NULL for NULL. */
ORBIN_API char *util_strdup(const char *src);

#ifdef __cplusplus
}
#endif

#endif
