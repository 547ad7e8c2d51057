/*
 * Export control of liborbin_api. The library is built with hidden visibility; every
 * function declared with ORBIN_API is part of its ABI.
 */
#ifndef ORBIN_API_EXPORT_H
#define ORBIN_API_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ORBIN_API __attribute__((visibility("default")))
#else
#define ORBIN_API
#endif

/* Marks a function whose result tells success from failure: a caller that drops the result
 * gets a warning (an error in this project's build). In C++ it is the standard attribute, so a
 * cast to void states that a result is ignored on purpose; C has only the compiler's
 * attribute, which no cast silences. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define ORBIN_NODISCARD [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define ORBIN_NODISCARD __attribute__((warn_unused_result))
#else
#define ORBIN_NODISCARD
#endif

#endif
