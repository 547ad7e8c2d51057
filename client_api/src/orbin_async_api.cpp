// Asynchronous client API of liborbin_api: the process-wide client over the transport.
#include "orbin_async_api.h"

#include <cstdlib>

#include "orbin_api_comms.h"
#include "orbin_assert.h"
#include "orbin_gpb_memory.h"
#include "orbin_message_memory.h"
#include "orbin_util.h"

namespace
{

// One client per process; both records are zero at load.
orbin_client_t g_client;
orbin_comms_end_point_t g_end_point;

// A request in flight: from its hand-over to the transport until its answer, its failed send
// status, or the end of the connection. Those whose send succeeded wait, oldest first, in
// g_awaiting for their answers.
struct ReqCtx {
    uint64_t request_id;
    ReqCtx *next;
};
ReqCtx *g_awaiting;
ReqCtx **g_awaiting_tail = &g_awaiting;
// The application asked for the end of the current connection (orbin_disconnect_async).
bool g_disconnect_asked;

void await_answer(ReqCtx *req)
{
    req->next = nullptr;
    *g_awaiting_tail = req;
    g_awaiting_tail = &req->next;
}

// Drops the oldest request waiting for request_id's answer; false when none waits.
bool answered(uint64_t request_id)
{
    for (ReqCtx **link = &g_awaiting; *link != nullptr; link = &(*link)->next) {
        ReqCtx *req = *link;
        if (req->request_id != request_id)
            continue;
        *link = req->next;
        if (g_awaiting_tail == &req->next)
            g_awaiting_tail = link;
        free(req);
        return true;
    }
    return false;
}

void notify(const orbin_client_t *client, uint32_t type, uint32_t status)
{
    if (!client->params.notif_cb)
        return;
    orbin_notif_t notif = {type, status};
    client->params.notif_cb(&notif, client->params.notif_ctx);
}

void respond(const orbin_client_t *client, const orbin_resp_t *resp)
{
    if (client->params.resp_cb)
        client->params.resp_cb(resp, client->params.resp_ctx);
}

// A response that the library makes itself: no body beyond the status.
void respond_status(const orbin_client_t *client, uint32_t type, uint64_t request_id, uint32_t status)
{
    orbin_resp_t resp = {};
    resp.type = type;
    resp.request_id = request_id;
    resp.status = status;
    respond(client, &resp);
}

// The connection ended: every request still waiting ends, oldest first; with a SEND_FAILED
// response each when the application did not ask for the end (the server closed the
// connection or died), silently when it did (its DISCONNECT says that none will be
// answered). The list is taken whole first, so that requests sent from these callbacks
// (after a new connect) wait anew.
void end_awaiting(const orbin_client_t *client, bool report)
{
    ReqCtx *req = g_awaiting;
    g_awaiting = nullptr;
    g_awaiting_tail = &g_awaiting;
    while (req != nullptr) {
        ReqCtx *next = req->next;
        uint64_t request_id = req->request_id;
        free(req);
        if (report)
            respond_status(client, SEND_FAILED, request_id, ORBIN_ERR_NOT_CONNECTED);
        req = next;
    }
}

// Sends are encoded into the library's send buffer (see orbin_message_memory.h).
uint8_t *send_memory(size_t size, void *)
{
    return comms_send_memory(size);
}

// The strings of a received message, cut one after the other from the block that the delivery
// holds.
struct Strings {
    uint8_t *next;
    size_t left;
};

void *cut_string(size_t size, void *ctx)
{
    auto *strings = static_cast<Strings *>(ctx);
    if (size > strings->left)
        return NULL;
    void *s = strings->next;
    strings->next += size;
    strings->left -= size;
    return s;
}

} // namespace

extern "C" {

uint32_t orbin_init_async(const orbin_init_params_t *params)
{
    if (params == NULL || params->evm == NULL)
        return ORBIN_ERR_INVALID_ARG;
    g_client.params = *params;
    orbin_comms_init_params_t comms_params = {
        params->evm,       orbin_api_init_cb, orbin_api_connected_cb, orbin_api_closed_cb, orbin_api_msg_cb,
        orbin_api_send_cb, &g_client,
    };
    return orbin_comms_init(&g_end_point, &comms_params);
}

uint32_t orbin_connect_async(void)
{
    return orbin_comms_connect(&g_end_point);
}

uint32_t orbin_disconnect_async(void)
{
    uint32_t rc = orbin_comms_disconnect(&g_end_point);
    if (rc == 0)
        g_disconnect_asked = true;
    return rc;
}

uint32_t orbin_send_msg_async(const orbin_msg_t *msg)
{
    if (msg == NULL)
        return ORBIN_ERR_INVALID_ARG;
    if (msg->msg_type != ORBIN_MSG_TYPE_REQ)
        return ORBIN_ERR_INVALID_MSG;
    uint8_t *buf = NULL;
    size_t len = 0;
    uint32_t rc = orbin_gpb_serialize_into(msg, send_memory, NULL, &buf, &len);
    if (rc != 0)
        return rc;
    auto *req_ctx = static_cast<ReqCtx *>(util_infalloc(sizeof(ReqCtx), NULL));
    req_ctx->request_id = msg->req.request_id;
    rc = orbin_comms_send(&g_end_point, &buf, &len, req_ctx);
    if (rc != 0)
        free(req_ctx);                            // no send status will come for it
    comms_release_send_memory(&g_end_point, buf); // NULL when the transport took it
    return rc;
}

void orbin_api_init_cb(uint32_t status, void *ctx)
{
    notify(static_cast<orbin_client_t *>(ctx), INIT_STATUS, status);
}

void orbin_api_connected_cb(uint32_t status, void *ctx)
{
    if (status == 0)
        g_disconnect_asked = false; // a new connection: its end is not asked for yet
    notify(static_cast<orbin_client_t *>(ctx), CONNECT, status);
}

void orbin_api_closed_cb(uint32_t status, void *ctx)
{
    auto *client = static_cast<orbin_client_t *>(ctx);
    strings_memory_free();
    bool asked = g_disconnect_asked;
    g_disconnect_asked = false;
    end_awaiting(client, !asked);
    notify(client, DISCONNECT, status);
}

void orbin_api_send_cb(uint32_t status, void *ctx, void *req_ctx)
{
    ORBIN_ASSERT(req_ctx != NULL);
    auto *req = static_cast<ReqCtx *>(req_ctx);
    if (status == 0 && g_end_point.conn_hdl != 0) {
        await_answer(req); // the server's response follows, or the end of the connection
        return;
    }
    // Sent, but the connection ended before the status came: no answer can follow.
    if (status == 0)
        status = ORBIN_ERR_NOT_CONNECTED;
    uint64_t request_id = req->request_id;
    free(req);
    respond_status(static_cast<orbin_client_t *>(ctx), SEND_FAILED, request_id, status);
}

void orbin_api_msg_cb(const uint8_t *data, size_t len, void *ctx)
{
    auto *client = static_cast<orbin_client_t *>(ctx);
    // Each string field of the message carries a key and a length beside its bytes, where its
    // copy adds one NUL: len bytes hold every string. Without them the strings fail to decode.
    // The block is this delivery's until its callback returns, whatever that callback
    // dispatches meanwhile (see orbin_message_memory.h).
    size_t size = 0;
    uint8_t *block = strings_memory_take(len, &size);
    Strings strings = {block, size};
    orbin_msg_t msg;
    uint32_t rc = orbin_gpb_deserialize_with(data, len, &msg, cut_string, &strings);
    if (rc != 0)
        respond_status(client, ERROR_RESP, UINT64_MAX, rc);
    else
        orbin_api_handle_msg(client, &msg);
    strings_memory_release(block);
}

void orbin_api_handle_msg(orbin_client_t *client, const orbin_msg_t *msg)
{
    // A client has no use for a request (a server never sends one); anything else is not a
    // message of this protocol.
    if (client == NULL || msg == NULL)
        return;
    if (msg->msg_type != ORBIN_MSG_TYPE_RESP)
        return;
    answered(msg->resp.request_id);
    respond(client, &msg->resp);
}

} // extern "C"
