/*
 * Allocation and string helpers of the platform stand-in.
 */
#ifndef ORBIN_PLATFORM_ALLOC_H
#define ORBIN_PLATFORM_ALLOC_H

#include <stddef.h>

#include "kerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-filled allocation tagged with the caller's code address (the platform accounts memory
 * per caller); released with free(). NULL when memory runs out or count * size overflows. */
void *calloc_pc(size_t count, size_t size, const void *caller_pc);

/* Bounded copy: copies at most count characters of src and always terminates dest.
 * Returns 0; EINVAL when dest or src is NULL or destsz is 0, ERANGE when the copy does not
 * fit destsz (dest is then set to the empty string). */
PLATFORM_NODISCARD int strncpy_s(char *dest, size_t destsz, const char *src, size_t count);

#ifdef __cplusplus
}
#endif

#endif
