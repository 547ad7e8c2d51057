/*
 * Thin helpers over the C library: a zero-filled allocation and a string copy that refuses to
 * truncate.
 */
#include "platform_alloc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

void *calloc_pc(size_t count, size_t size, const void *caller_pc)
{
    (void)caller_pc; /* the stand-in keeps no per-caller accounts */
    return calloc(count, size);
}

int strncpy_s(char *dest, size_t destsz, const char *src, size_t count)
{
    if (dest == NULL || src == NULL || destsz == 0)
        return EINVAL;
    size_t len = strnlen(src, count);
    /* Equality is refused too, for the terminator: 4 characters need a destsz of 5. */
    if (len >= destsz) {
        dest[0] = '\0';
        return ERANGE;
    }
    memcpy(dest, src, len);
    dest[len] = '\0';
    return 0;
}
