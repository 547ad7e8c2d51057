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

#endif
