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
 *                            or the connection ended first
 *   orbin_disconnect_async -> notification DISCONNECT (which also comes unasked when the
 *                            server side closes; a new orbin_connect_async may follow)
 *
 * Received bytes that do not decode give an ERROR_RESP response with request_id all ones
 * and status ORBIN_ERR_UNDECODABLE_MSG, or ORBIN_ERR_INVALID_MSG when a member that the
 * response needs is missing.
 *
 * Linking: cc client.c $(pkg-config --cflags --libs orbin_api). pkg-config gives
 * -lorbin_api and the event manager's library (-lplatform_evm), whose evm_create(),
 * evm_dispatch() and evm_destroy() every client calls (evm(3)); -lorbin_api alone leaves
 * them undefined.
 *
 * One client per process. There is one client state and one connection per process; a
 * second orbin_init_async replaces the parameters of the first.
 *
 * One thread: every call of liborbin_api and of the event manager, except evm_post(), is made
 * on the thread that dispatches the event manager given to orbin_init_async(), and every
 * callback runs on that thread, inside evm_dispatch(). Nothing takes a lock.
 *
 * Records and ownership. Records passed to the calls are read during the call only: the
 * caller keeps and frees its strings. Records handed to the callbacks belong to the library
 * and stay intact until the callback returns, whatever the callback does meanwhile; a
 * callback copies what it keeps (a pointer into the record is not valid after it returns).
 * Every delivered response owns its strings until its callback returns.
 *
 * What a callback may call. From inside a notification or response callback a client may
 * call orbin_send_msg_async, orbin_connect_async and orbin_disconnect_async, and dispatch
 * the event manager again (evm_dispatch), for example to wait for the answer of a follow-up
 * request: the responses and notifications of that nested dispatch are delivered as usual,
 * each with records of its own, and a DISCONNECT may come among them; the record of the
 * outer callback is unchanged when the nested dispatch returns. A callback must not call
 * orbin_init_async (it starts the transport again) or evm_destroy on the dispatching event
 * manager.
 *
 * Requests in flight when the connection ends. Each request that orbin_send_msg_async
 * accepted (result 0) gets at most one response, and exactly one unless the client itself
 * ends the connection: the server's answer, or SEND_FAILED. A request whose send fails gets
 * SEND_FAILED with the transport's code. When the server ends the connection (it closes it or
 * dies), every request still waiting for its answer gets SEND_FAILED with status
 * ORBIN_ERR_NOT_CONNECTED, oldest first, and then comes the DISCONNECT notification: so by
 * DISCONNECT every request has had its response. After orbin_disconnect_async the requests
 * still waiting when the connection has drained end without a response of their own: the
 * DISCONNECT that the client asked for says that none of them will be answered. A connection
 * that a new orbin_connect_async replaced before its end was reported (see
 * orbin_api_comms.h) ends its requests at the next DISCONNECT in the same way.
 *
 * Request ids. request_id is the caller's choice, any 64-bit value; the library neither
 * checks nor changes it, and the response carries it back. Distinct ids for the requests in
 * flight let the caller tell their responses apart; when two requests in flight share an id,
 * their SEND_FAILED responses at a disconnect go to the oldest first. 0xFFFFFFFFFFFFFFFF is
 * what an ERROR_RESP for undecodable bytes carries, so it is best left unused.
 *
 * NULL and empty strings. In a request record a NULL string member is absent: it is left
 * out of the message, and the server answers a request without a member its type requires
 * with an error (orbin-server: ERROR_RESP with ORBIN_ERR_INVALID_MSG and the request's id). An empty string ("") is present and empty. In a delivered response a
 * string member that the answer carries is never NULL ("" when empty); one that it does not
 * carry is NULL (the exec response's stdout and stderr may be absent).
 *
 * Teardown. Call orbin_disconnect_async and dispatch until the DISCONNECT notification
 * (answers that arrive while the connection drains come before it); after it nothing more
 * is delivered until a new orbin_connect_async, and the event manager may be destroyed with
 * evm_destroy. The library itself needs no release: it keeps no memory without a connection
 * beyond its few records, which live until the process ends.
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

/** The user's callbacks: each gets the record (the library's, intact until the callback
 * returns; valid during the call only) and the context given with it in
 * orbin_init_params_t. They run inside evm_dispatch on the dispatching thread; see "What a
 * callback may call" above. */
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

/** Stores the parameters (a copy: the record is read during the call only) and initialises
 * the transport, which sets up the service directory; INIT_STATUS follows when 0 is
 * returned. A second call replaces the parameters and initialises the transport again.
 * Returns 0, the IPC library's or the directory's code (ORBIN_ERR_ZARQ_INIT when the
 * directory is unavailable), or ORBIN_ERR_INVALID_ARG (nothing changed) for NULL parameters
 * or a NULL event manager. The contexts are handed back to the callbacks unchanged; the
 * event manager must outlive the client's connection. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_init_async(const orbin_init_params_t *params);

/** Looks the server up and starts connecting; CONNECT follows when 0 is returned (status 0:
 * connected). When no server is registered: the directory's own lookup status, passed up
 * unchanged (ZARQ_ERR_NOT_FOUND with the platform stand-in). From orbin_api_comms.h:
 * ORBIN_ERR_SERVICE_NOT_FOUND when the directory answers without an entry,
 * ORBIN_ERR_SERVICE_BAD_ENDPOINT when the entry's end point is unusable,
 * ORBIN_ERR_SERVICE_NOT_ACTIVE when it is not the active one. orbin_strerror() says what a
 * code means. */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_connect_async(void);

/** Closes the connection gracefully: what was sent goes out first and answers that arrive
 * meanwhile are delivered, then DISCONNECT follows; requests still waiting then get no
 * response (see "Requests in flight" above). Returns 0, the IPC library's code, or
 * ORBIN_ERR_NOT_CONNECTED without a connection (no DISCONNECT follows then). */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_disconnect_async(void);

/** Sends a request record (read during the call only; its strings stay the caller's):
 * ORBIN_ERR_INVALID_ARG for NULL, ORBIN_ERR_INVALID_MSG for anything but a request or a
 * type outside the table, ORBIN_ERR_NOT_CONNECTED without a connection, or the transport's
 * code; no response follows a nonzero result. After 0 one response with the request's
 * request_id follows: the server's answer, or SEND_FAILED when the send failed (status: the
 * transport's code) or the server ended the connection before the answer came (status
 * ORBIN_ERR_NOT_CONNECTED, delivered before the DISCONNECT notification); none when the
 * client's own orbin_disconnect_async ended the connection first. */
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
