/*
 * Platform error codes: 32-bit unsigned, 0 is success.
 *
 * Python extension modules judge a code with the function that the capsule
 * KERRNO_IS_OK_CAPSULE (attribute _is_ok_api of mervo.kerrno) carries; it returns nonzero for
 * success.
 */
#ifndef ORBIN_PLATFORM_KERRNO_H
#define ORBIN_PLATFORM_KERRNO_H

#include <stdint.h>

#define KERRNO_IS_OK_CAPSULE "mervo.kerrno._is_ok_api"

typedef int (*kerrno_is_ok_fn)(uint32_t code);

/* Where mervo.kerrno finds the texts of codes: the client library's orbin_strerror, which
 * answers KERRNO_UNKNOWN_TEXT for a code it does not know. */
#define KERRNO_TEXTS_LIBRARY "liborbin_api.so"
#define KERRNO_UNKNOWN_TEXT "unknown code"

/* Marks a platform function whose result tells success from failure: a caller that drops the
 * result gets a warning, which the project's build turns into an error. In C++ it is the
 * standard attribute, so a cast to void states that a result is ignored on purpose; C has
 * only the compiler's attribute, which no cast silences. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define PLATFORM_NODISCARD [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define PLATFORM_NODISCARD __attribute__((warn_unused_result))
#else
#define PLATFORM_NODISCARD
#endif

#endif
