// Asynchronous client API of liborbin_api: the process-wide client over the transport.
#include "orbin_async_api.h"

#include <cstdlib>

#include "orbin_api_comms.h"
#include "orbin_assert.h"
#include "orbin_util.h"

namespace
{

// One client per process; both records are zero at load.
orbin_client_t g_client;
orbin_comms_end_point_t g_end_point;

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

// The record of the last received message, released once the next one has been decoded (or
// the connection has closed). A large exchange needs its decoded strings and whatever the
// application makes of them, blocks of the message's size each; released right after the
// callback, the strings would lie free beside the application's copy, and once that goes
// too, glibc finds more than its trim threshold free at the top of the heap and gives it back
// to the kernel, so that the next exchange takes (and faults in) fresh pages again. Kept like
// this, the previous strings make room for the application's copy of the next ones.
orbin_msg_t *g_last_received = nullptr;

void release_received()
{
    if (!g_last_received)
        return;
    orbin_gpb_free_contents(g_last_received);
    free(g_last_received);
    g_last_received = nullptr;
}

void keep_received(orbin_msg_t *msg)
{
    release_received();
    g_last_received = msg;
}

} // namespace

extern "C" {

uint32_t orbin_init_async(const orbin_init_params_t *params)
{
    if (params == NULL)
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
    return orbin_comms_disconnect(&g_end_point);
}

uint32_t orbin_send_msg_async(const orbin_msg_t *msg)
{
    if (msg->msg_type != ORBIN_MSG_TYPE_REQ)
        return ORBIN_ERR_INVALID_MSG;
    uint8_t *buf = NULL;
    size_t len = 0;
    uint32_t rc = orbin_gpb_serialize_msg(msg, &buf, &len);
    if (rc != 0)
        return rc;
    auto *req_ctx = static_cast<orbin_req_ctx_t *>(util_infalloc(sizeof(orbin_req_ctx_t), NULL));
    req_ctx->request_id = msg->req.request_id;
    rc = orbin_comms_send(&g_end_point, &buf, &len, req_ctx);
    if (rc != 0)
        free(req_ctx); // no send status will come for it
    free(buf);         // NULL when the transport took it
    return rc;
}

void orbin_api_init_cb(uint32_t status, void *ctx)
{
    notify(static_cast<orbin_client_t *>(ctx), INIT_STATUS, status);
}

void orbin_api_connected_cb(uint32_t status, void *ctx)
{
    notify(static_cast<orbin_client_t *>(ctx), CONNECT, status);
}

void orbin_api_closed_cb(uint32_t status, void *ctx)
{
    release_received();
    notify(static_cast<orbin_client_t *>(ctx), DISCONNECT, status);
}

void orbin_api_send_cb(uint32_t status, void *ctx, void *req_ctx)
{
    ORBIN_ASSERT(req_ctx != NULL);
    if (status != 0)
        respond_status(static_cast<orbin_client_t *>(ctx), SEND_FAILED,
                       static_cast<orbin_req_ctx_t *>(req_ctx)->request_id, status);
    free(req_ctx);
}

void orbin_api_msg_cb(const uint8_t *data, size_t len, void *ctx)
{
    auto *client = static_cast<orbin_client_t *>(ctx);
    auto *msg = static_cast<orbin_msg_t *>(util_infalloc(sizeof(orbin_msg_t), NULL));
    uint32_t rc = orbin_gpb_deserialize_msg(data, len, msg);
    keep_received(msg);
    if (rc != 0)
        respond_status(client, ERROR_RESP, UINT64_MAX, rc);
    else
        orbin_api_handle_msg(client, msg);
}

void orbin_api_handle_msg(orbin_client_t *client, const orbin_msg_t *msg)
{
    // A client has no use for a request (a server never sends one); anything else is not a
    // message of this protocol.
    if (msg->msg_type == ORBIN_MSG_TYPE_RESP)
        respond(client, &msg->resp);
}

} // extern "C"
