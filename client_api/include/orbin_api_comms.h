/*
 * Internal steps of liborbin_api, exported but not for clients: the transport under the
 * asynchronous API (orbin_async_api.h), which makes these calls itself and keeps the one end
 * point of the process.
 *
 * Transport of liborbin_api: moves encoded messages between the library and the application
 * manager's server over the platform's asynchronous IPC.
 *
 * The server is found in the platform's service directory under the name "orbin"; one IPC
 * connection is opened to it. Each message travels as one IPC message: one that fits the
 * connection's MTU (asked again for every message) is copied into an IPC buffer, a larger
 * one is sent as a single segment straight from the buffer that the transport took. Everything is asynchronous:
 * initialisation, connection, closing and sending are started by a call and finished by one of the five callbacks of
 * the end point, which the platform libraries call from the dispatch of the end point's event manager.
 *
 * The end point has one connection: the one that opened last. Every connection attempt that
 * orbin_comms_connect started is answered by one connected_cb with its status; a failed one
 * changes nothing else, whatever connection is current. A connection that a newer one
 * replaces (connect called again before the closed event of the previous connection arrived,
 * or while it was still open, in which case it is closed now) ends unseen. Messages and send
 * statuses are delivered whichever connection they come from.
 *
 * A send that finds the connection's send queue full fails at once with the IPC library's
 * IPC_ERR_AGAIN, passed up unchanged: the server does not read fast enough.
 *
 * No locks: the calls must not run while that event manager dispatches on another thread.
 * Broken platform contracts and exhausted memory end the process through an assertion, except
 * memory for a received message, whose size the peer chooses: without it the connection
 * closes (closed_cb).
 */
#ifndef ORBIN_API_COMMS_H
#define ORBIN_API_COMMS_H

#include <stddef.h>
#include <stdint.h>

#include "evm.h"
#include "ipc.h"
#include "orbin_api_export.h"
#include "orbin_errors.h"
#include "zarq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks of the transport; ctx is the end point's context. */
typedef void (*orbin_comms_status_cb_t)(uint32_t status, void *ctx);
/* data is valid during the call only. */
typedef void (*orbin_comms_msg_cb_t)(const uint8_t *data, size_t len, void *ctx);
/* send_ctx is the one given to orbin_comms_send. */
typedef void (*orbin_comms_send_cb_t)(uint32_t status, void *ctx, void *send_ctx);

typedef struct orbin_comms_init_params {
    evm_t *evm;                           /* where both platform libraries deliver their callbacks */
    orbin_comms_status_cb_t init_cb;      /* service directory ready: (status, ctx) */
    orbin_comms_status_cb_t connected_cb; /* connection attempt finished */
    orbin_comms_status_cb_t closed_cb;    /* connection closed */
    orbin_comms_msg_cb_t msg_cb;          /* message received */
    orbin_comms_send_cb_t send_cb;        /* a send finished */
    void *ctx;                            /* handed to every callback */
} orbin_comms_init_params_t;

typedef struct orbin_comms_end_point {
    evm_t *evm;
    orbin_comms_status_cb_t init_cb;
    orbin_comms_status_cb_t connected_cb;
    orbin_comms_status_cb_t closed_cb;
    orbin_comms_msg_cb_t msg_cb;
    orbin_comms_send_cb_t send_cb;
    void *ctx;
    ipc_conn_hdl_t conn_hdl; /* 0 while there is no connection */
} orbin_comms_end_point_t;

/* One message in flight: the IPC buffer of a small send or the bytes of a large one (the
 * buffer taken by orbin_comms_send), and the caller's send context. Released, with the IPC
 * buffer or the bytes, when the send's status arrives. */
typedef struct orbin_comms_send_rec {
    ipc_buf_hdl_t buf_hdl;
    uint8_t *data;
    void *send_ctx;
} orbin_comms_send_rec_t;

/* Sets the end point up (all five callbacks required) and starts the IPC library and the
 * service directory; init_cb follows. 0, the platform's code, or ORBIN_ERR_ZARQ_INIT;
 * ORBIN_ERR_INVALID_ARG without an end point, parameters, event manager or any callback. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_init(orbin_comms_end_point_t *ep,
                                                    const orbin_comms_init_params_t *params);

/* Looks "orbin" up and starts connecting to it; connected_cb follows when 0 is returned.
 * The lookup's code or status, ORBIN_ERR_SERVICE_NOT_FOUND, ORBIN_ERR_SERVICE_BAD_ENDPOINT,
 * ORBIN_ERR_SERVICE_NOT_ACTIVE, the IPC library's code, or ORBIN_ERR_INVALID_ARG without an
 * end point. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_connect(orbin_comms_end_point_t *ep);

/* Closes the connection (closed_cb follows); ORBIN_ERR_NOT_CONNECTED without one,
 * ORBIN_ERR_INVALID_ARG without an end point. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_disconnect(orbin_comms_end_point_t *ep);

/* Sends *len bytes of *buf as one message. With a connection the transport takes the buffer
 * (stores NULL and 0 through buf and len, and frees it); send_cb follows when 0 is returned.
 * Without one: ORBIN_ERR_NOT_CONNECTED, and the buffer stays with the caller.
 * ORBIN_ERR_INVALID_ARG (the buffer stays with the caller) without an end point, buf or len,
 * or with *len bytes but no *buf. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_send(orbin_comms_end_point_t *ep, uint8_t **buf, size_t *len,
                                                    void *send_ctx);

/* The steps of the calls above. */
ORBIN_API void orbin_comms_init_end_point(orbin_comms_end_point_t *ep, const orbin_comms_init_params_t *init_params);
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_aipc_init(orbin_comms_end_point_t *ep);
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_zarq_init(orbin_comms_end_point_t *ep);
ORBIN_API void orbin_comms_zarq_init_cb(uint32_t type, void *data, void *ctx, uint32_t num_entries);
/* On 0 *end_point_desc is a copy of the service's end-point description (released with
 * free()) of *end_point_len bytes. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_zarq_lookup(const char *service_name, void **end_point_desc,
                                                           int32_t *end_point_len);
ORBIN_API uint32_t orbin_comms_aipc_get_mtu(ipc_conn_hdl_t conn_hdl);
/* Both take buf (malloc'd) and release it, at once or when the send's status arrives. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_aipc_send(orbin_comms_end_point_t *ep, uint8_t *buf, size_t len,
                                                         void *send_ctx);
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_aipc_send_large(orbin_comms_end_point_t *ep, uint8_t *buf, size_t len,
                                                               void *send_ctx);
/* Copies buf into an IPC buffer; the caller keeps buf. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_comms_aipc_send_small(orbin_comms_end_point_t *ep, const uint8_t *buf,
                                                               size_t len, void *send_ctx);

/* Event callback of the IPC connection (ctx: the end point). */
ORBIN_API void orbin_aipc_cb(ipc_conn_hdl_t conn_hdl, uint32_t status, void *event, void *ctx, uint32_t *result,
                             uint32_t *reserved);
ORBIN_API void orbin_comms_aipc_connected(orbin_comms_end_point_t *ep, ipc_conn_hdl_t conn_hdl,
                                          const ipc_event_connected_t *connected_notif);
ORBIN_API void orbin_comms_aipc_msg_received(orbin_comms_end_point_t *ep, const ipc_event_msg_t *msg_notif);
ORBIN_API void orbin_comms_aipc_conn_closed(orbin_comms_end_point_t *ep, ipc_conn_hdl_t conn_hdl,
                                            const ipc_event_closed_t *closed_notif);
ORBIN_API void orbin_comms_aipc_sendstatus(orbin_comms_end_point_t *ep, const ipc_event_send_status_t *status_notif);

#ifdef __cplusplus
}
#endif

#endif
