/*
 * Port-arbitration client library of the platform: a client opens one connection with the
 * port-arbitration service and asks it to deliver flows (transport and network protocol, local
 * and remote port, VRF) to an application with a given flow type.
 *
 * pa_client_open() hands the library an event manager; the connection callback (status
 * PA_CONN_OPEN or PA_CONN_CLOSED) and the error callback are delivered through it, on the
 * thread that dispatches it.
 */
#ifndef ORBIN_PLATFORM_PA_CLIENT_H
#define ORBIN_PLATFORM_PA_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "evm.h"
#include "kerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pa_client *pa_client_hdl_t;

enum { PA_CONN_OPEN = 0, PA_CONN_CLOSED = 1 };

/* Operations of a bind record. */
enum { PA_BIND_OP_BIND = 1, PA_BIND_OP_UNBIND = 2 };

/* Modes of pa_client_bind(). */
enum { PA_BIND_MODE_RECORDS = 0, PA_BIND_MODE_REPLAY_DONE = 4 };

/* Returned for records or results missing while count is not 0. */
#define PA_ERR_INVALID_ARG 0x22e80400u

#define PA_BIND_REC_SIZE 104
#define PA_BIND_RESULT_SIZE 16

/* One flow to bind or unbind, in native byte order; unused bytes are zero. */
typedef struct pa_bind_rec {
    uint32_t op; /* PA_BIND_OP_* */
    uint32_t vrf_id;
    uint32_t match_flags;
    uint8_t l3proto;
    uint8_t l4proto;
    uint8_t reserved0[38]; /* 14..51 */
    uint16_t lport;
    uint16_t rport;
    uint16_t client_id;
    uint8_t reserved1[10]; /* 58..67 */
    uint8_t rank;
    uint8_t reserved2[7]; /* 69..75 */
    int32_t ifindex;
    uint8_t reserved3[16]; /* 80..95 */
    uint32_t flow_type;
    uint8_t reserved4[4]; /* 100..103 */
} pa_bind_rec_t;

/* What the library reports per record; the caller need not read it. */
typedef struct pa_bind_result {
    uint32_t code;
    uint8_t reserved[12];
} pa_bind_result_t;

typedef void (*pa_connect_cb_t)(pa_client_hdl_t handle, uint32_t status);
typedef void (*pa_error_cb_t)(pa_client_hdl_t handle, int error);

/* Opens a client connection; the callbacks come through evm. The library may store the
 * client handle in *handle at once (or later through the connection callback) and an event
 * value in *event. Returns a platform error code. */
PLATFORM_NODISCARD uint32_t pa_client_open(uint32_t client_id, uint32_t flags, evm_t *evm, pa_connect_cb_t connect_cb,
                                           pa_error_cb_t error_cb, pa_client_hdl_t *handle, uint32_t *event);

/* Sends count records (count * PA_BIND_REC_SIZE bytes) in the given mode and fills count
 * results (count * PA_BIND_RESULT_SIZE bytes). Returns a platform error code. */
PLATFORM_NODISCARD uint32_t pa_client_bind(pa_client_hdl_t handle, uint32_t mode, uint32_t count,
                                           const pa_bind_rec_t *records, pa_bind_result_t *results);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(pa_bind_rec_t) == PA_BIND_REC_SIZE && sizeof(pa_bind_result_t) == PA_BIND_RESULT_SIZE,
              "bind record layout");
static_assert(offsetof(pa_bind_rec_t, l3proto) == 12 && offsetof(pa_bind_rec_t, lport) == 52 &&
                  offsetof(pa_bind_rec_t, client_id) == 56 && offsetof(pa_bind_rec_t, rank) == 68 &&
                  offsetof(pa_bind_rec_t, ifindex) == 76 && offsetof(pa_bind_rec_t, flow_type) == 96,
              "bind record layout");
#else
_Static_assert(sizeof(pa_bind_rec_t) == PA_BIND_REC_SIZE, "bind record layout");
#endif

#endif
