/**
 * orbin_strerror - error codes of liborbin_api and what they mean
 *
 * Every error code of liborbin_api in one place.
 *
 * Platform error codes (32-bit, 0 is success) are what the message model, the transport and
 * the asynchronous API return and report. The codec's own functions return small negative
 * results instead (0 is success), as wexl.h describes.
 */
#ifndef ORBIN_ERRORS_H
#define ORBIN_ERRORS_H

#include <stdint.h>

#include "orbin_api_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Message model (orbin_api_gpb.h). */
#define ORBIN_ERR_INVALID_MSG 0x4F7A8A00u     /* a type outside the tables, a required member missing */
#define ORBIN_ERR_UNDECODABLE_MSG 0x4F7A8E00u /* bytes that do not decode into a known message */

/** Asynchronous API (orbin_async_api.h). */
#define ORBIN_ERR_INVALID_ARG 0x4F7A9800u /* a required argument is missing (orbin_init_async(NULL)) */

/** Transport, reported through the asynchronous API. */
#define ORBIN_ERR_ZARQ_INIT 0x4F7A8800u     /* the service directory failed to initialise */
#define ORBIN_ERR_NOT_CONNECTED 0x4F7A9000u /* send or disconnect without a connection */
/** The service directory's first result for "orbin" is not in the active HA role: connect
 * refuses it (no connection is attempted). */
#define ORBIN_ERR_SERVICE_NOT_ACTIVE 0x4F7A9200u
/** The service directory answered the lookup of "orbin" with success but without a result. */
#define ORBIN_ERR_SERVICE_NOT_FOUND 0x4F7A9400u
/** The first result's end-point description is unusable: a negative length, or a length
 * without data. */
#define ORBIN_ERR_SERVICE_BAD_ENDPOINT 0x4F7A9600u

/** Results of the codec's decode and duplicate functions (wexl.h). */
#define WEXL_ERR_TRUNCATED (-1)       /* input ends inside a field */
#define WEXL_ERR_BAD_SKIP (-2)        /* an unknown field with wire type 3, 4, 6 or 7 */
#define WEXL_ERR_WRONG_WIRE_TYPE (-3) /* a known field with another wire type than the schema's */
#define WEXL_ERR_NO_MEMORY (-4)       /* no allocate function, or it returned NULL */
#define WEXL_ERR_REPEATED_STRING (-5) /* a string field occurs twice in one record */

/** What a code means, as one line "NAME, meaning" (for example "ZARQ_ERR_NOT_FOUND, no such
 * service is registered ..."), for every code above and those of the platform's IPC library
 * and service directory (ipc.h, zarq.h); the codec's results may be given as they are.
 * "success" for 0 and ORBIN_STRERROR_UNKNOWN for any other code. The text is static. */
#define ORBIN_STRERROR_UNKNOWN "unknown code"
ORBIN_API const char *orbin_strerror(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
