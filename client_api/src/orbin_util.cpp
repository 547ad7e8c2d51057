/*
 * Allocators that assert on a null result, a string copy built the same way, and the reporter that
 * prints a failed condition to stderr and aborts.
 */
#include "orbin_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orbin_assert.h"
#include "platform_alloc.h"

void *util_infalloc(size_t size, void * /*ctx*/)
{
    void *result = calloc_pc(1, size, __builtin_return_address(0));
    ORBIN_ASSERT(result != NULL);
    return result;
}

// The contents are indeterminate, so callers must write before reading. A size of 0 still requests
// one byte, as malloc(0) may return null and trip the assertion.
void *util_infalloc_unfilled(size_t size, void * /*ctx*/)
{
    // The platform's tagged allocator only hands out zero-filled memory.
    void *result = malloc(size ? size : 1);
    ORBIN_ASSERT(result != NULL);
    return result;
}

char *util_strdup(const char *src)
{
    if (src == NULL)
        return NULL;
    size_t size = strlen(src) + 1;
    auto *dst_str = static_cast<char *>(calloc_pc(1, size, __builtin_return_address(0)));
    ORBIN_ASSERT(dst_str != NULL);
    memcpy(dst_str, src, size);
    return dst_str;
}

void orbin_assert_fail(const char *condition, const char *file, unsigned line, const char *function)
{
    fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line, function,
            condition);
    fflush(stderr);
    abort();
}
