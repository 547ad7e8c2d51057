/**
 * orbin_async_api - asynchronous client API of liborbin_api
 *
 * Asynchronous client API of liborbin_api: four calls with which a process becomes a client
 * of the application manager's server, and two callbacks through which it learns what
 * happened. A call starts an action and returns a platform error code at once; the outcome
 * comes later, from the dispatch of the event manager given to orbin_init_async:
 *
 *   orbin_init_async      -> notification INIT_STATUS
 *   orbin_connect_async   -> notification CONNECT (once INIT_STATUS reported 0)
 *   orbin_send_msg_async  -> one response with the request's request_id (after CONNECT
 *                            with status 0), or a SEND_FAILED response when sending failed
 *   orbin_disconnect_async -> notification DISCONNECT (which also comes unasked when the
 *                            server side closes; a new orbin_connect_async may follow)
 *
 * Received bytes that do not decode give an ERROR_RESP response with request_id all ones
 * and status ORBIN_ERR_UNDECODABLE_MSG, or ORBIN_ERR_INVALID_MSG when a member that the
 * response needs is missing.
 *
 * There is one client per process. The library starts no thread and takes no lock: its calls
 * must not run while that event manager dispatches on another thread. Records handed to the
 * callbacks are valid during the callback only.
 */
#ifndef ORBIN_ASYNC_API_H
#define ORBIN_ASYNC_API_H

#include <stddef.h>
#include <stdint.h>

#include "evm.h"
#include "orbin_api_export.h"
#include "orbin_api_gpb.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The user's callbacks: each gets the record (valid during the call only) and the context given
 * with it in orbin_init_params_t. */
typedef void (*orbin_notif_cb_t)(const orbin_notif_t *notif, void *ctx);
typedef void (*orbin_resp_cb_t)(const orbin_resp_t *resp, void *ctx);

/** Argument of orbin_init_async (read during the call only). */
typedef struct orbin_init_params {
    evm_t *evm;                /* every callback runs in this event manager's dispatch */
    orbin_notif_cb_t notif_cb; /* may be NULL: notifications are dropped */
    void *notif_ctx;
    orbin_resp_cb_t resp_cb; /* may be NULL: responses are dropped */
    void *resp_ctx;
} orbin_init_params_t;

/* The client state: a copy of the initialisation parameters. The library's other state (the
 * requests in flight, the memory of messages) is its own and not part of any record here. */
typedef struct orbin_client {
    orbin_init_params_t params;
} orbin_client_t;

/** Stores the parameters and initialises the transport (again, on a second call).
 * ORBIN_ERR_INVALID_ARG without parameters or without an event manager. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_init_async(const orbin_init_params_t *params);
/** Looks the server up and starts connecting. When no server is registered: the directory's own
 * lookup status, passed up unchanged (ZARQ_ERR_NOT_FOUND with the platform stand-in). From
 * orbin_api_comms.h: ORBIN_ERR_SERVICE_NOT_FOUND when the directory answers without an entry,
 * ORBIN_ERR_SERVICE_BAD_ENDPOINT when the entry's end point is unusable,
 * ORBIN_ERR_SERVICE_NOT_ACTIVE when it is not the active one. orbin_strerror() says what a
 * code means. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_connect_async(void);
/** Closes the connection; ORBIN_ERR_NOT_CONNECTED without one. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_disconnect_async(void);
/** Sends a request record (read during the call only): ORBIN_ERR_INVALID_ARG for NULL,
 * ORBIN_ERR_INVALID_MSG for anything but a request or a type outside the table,
 * ORBIN_ERR_NOT_CONNECTED without a connection, or the transport's code; no SEND_FAILED
 * response follows a nonzero result. After 0 exactly one response with the request's
 * request_id follows: the server's answer, or SEND_FAILED when the send failed (status: the
 * transport's code) or the connection ended before the answer came (status
 * ORBIN_ERR_NOT_CONNECTED, delivered before the DISCONNECT notification). */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_send_msg_async(const orbin_msg_t *msg);

/* Internal steps, exported but not for clients: the transport's callbacks (ctx: the client
 * state) and the dispatch of a decoded message. The library makes these calls itself. */
ORBIN_API void orbin_api_init_cb(uint32_t status, void *ctx);
ORBIN_API void orbin_api_connected_cb(uint32_t status, void *ctx);
ORBIN_API void orbin_api_closed_cb(uint32_t status, void *ctx);
ORBIN_API void orbin_api_msg_cb(const uint8_t *data, size_t len, void *ctx);
ORBIN_API void orbin_api_send_cb(uint32_t status, void *ctx, void *req_ctx);
ORBIN_API void orbin_api_handle_msg(orbin_client_t *client, const orbin_msg_t *msg);

#ifdef __cplusplus
}
#endif

#endif
