// Transport of liborbin_api over the platform's asynchronous IPC and service directory.
#include "orbin_api_comms.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "orbin_api_gpb.h"
#include "orbin_assert.h"
#include "orbin_message_memory.h"
#include "orbin_util.h"
#include "platform_alloc.h"

#ifndef FALSE
#define FALSE 0
#endif

namespace
{

// Values the platform's records carry for this library (their meaning is the platform's).
constexpr char kServiceName[] = "orbin";
constexpr uint32_t kServiceTypeIpc = 4;
constexpr uint32_t kIpcInitVersion = 1;
constexpr uint16_t kAppTag = 7924;
constexpr uint32_t kConnClass = 81;
constexpr uint32_t kSendNumMsgs = 1;

// Where the platform's records hold what this transport fills or reads. Fixed-width members
// sit at the same offsets on every target; a pointer takes the target's width, so the members
// after one are placed by the data model (the offsets written for x86-64 are checked there).
constexpr size_t kPtr = sizeof(void *);
constexpr size_t align_to(size_t offset, size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}
static_assert(sizeof(ipc_app_profile_t) == 9 * sizeof(uint32_t));
static_assert(offsetof(ipc_init_params_t, flags) == kPtr && offsetof(ipc_init_params_t, version) == kPtr + 4 &&
              offsetof(ipc_init_params_t, evm) == align_to(kPtr + 8, alignof(void *)) &&
              offsetof(ipc_init_params_t, app_tag) == offsetof(ipc_init_params_t, evm) + kPtr);
static_assert(offsetof(zarq_service_info_t, ep_desc) == 264 && offsetof(zarq_service_info_t, ep_desc_len) == 264 + kPtr &&
              offsetof(zarq_service_info_t, instance) == 296 && offsetof(zarq_service_info_t, name) == 304 &&
              offsetof(zarq_service_info_t, ha_role) == 820 && sizeof(zarq_service_info_t) == 824);
static_assert(offsetof(ipc_conn_params_t, instance) == 8 && offsetof(ipc_conn_params_t, service_name) == 16 &&
              offsetof(ipc_conn_params_t, ctx) == 272 && offsetof(ipc_conn_params_t, event_cb) == 272 + kPtr &&
              offsetof(ipc_conn_params_t, evm) == 272 + 2 * kPtr &&
              offsetof(ipc_conn_params_t, conn_class) == 272 + 3 * kPtr &&
              offsetof(ipc_conn_params_t, app_profile) == align_to(272 + 3 * kPtr + 8, alignof(void *)) &&
              offsetof(ipc_conn_params_t, reserved1) == offsetof(ipc_conn_params_t, app_profile) + kPtr &&
              offsetof(ipc_conn_params_t, app_tag) == offsetof(ipc_conn_params_t, reserved1) + 4);
static_assert(kPtr != 8 || (offsetof(ipc_init_params_t, app_tag) == 24 && offsetof(ipc_conn_params_t, app_profile) == 304 &&
                            offsetof(ipc_conn_params_t, app_tag) == 316));
static_assert(sizeof(ipc_send_desc_t) == 24 && offsetof(ipc_send_desc_t, buf_hdl) == 8 &&
              offsetof(ipc_send_desc_t, len) == 16);
static_assert(offsetof(ipc_event_connected_t, con_hdl) == 296 && offsetof(ipc_event_connected_t, status) == 304);
static_assert(offsetof(ipc_event_msg_t, buf_hdl) == 16 && offsetof(ipc_event_msg_t, len) == 24);
static_assert(offsetof(ipc_event_closed_t, status) == 8);
static_assert(offsetof(ipc_event_send_status_t, send_ctx) == 8 && offsetof(ipc_event_send_status_t, status) == 8 + kPtr);
static_assert(offsetof(ipc_event_mem_t, size) == 8 && offsetof(ipc_event_mem_t, ptr) == 16);

// Event types of the IPC library that a client connection never receives.
bool unexpected_event(uint32_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 9:
    case 11:
        return true;
    default:
        return false;
    }
}

// The directory's answer is the platform's: an entry that cannot be used is refused here,
// before anything is allocated for it.
uint32_t check_service(const zarq_service_info_t *results, uint32_t num_results)
{
    if (results == NULL || num_results == 0)
        return ORBIN_ERR_SERVICE_NOT_FOUND;
    if (results[0].ep_desc_len < 0 || (results[0].ep_desc_len > 0 && results[0].ep_desc == NULL))
        return ORBIN_ERR_SERVICE_BAD_ENDPOINT;
    if (results[0].ha_role != HAROLE_ACTIVE)
        return ORBIN_ERR_SERVICE_NOT_ACTIVE;
    return 0;
}

// A graceful close: what is queued is sent first, then the closed event comes.
[[nodiscard]] uint32_t close_connection(ipc_conn_hdl_t conn_hdl)
{
    uint32_t rc;
    do {
        rc = ipc_disconnect_v2(conn_hdl, IPC_DISCONNECT_GRACEFUL);
    } while (rc == IPC_ERR_AGAIN); // the platform asks for the call again
    return rc;
}

} // namespace

extern "C" {

uint32_t orbin_comms_init(orbin_comms_end_point_t *ep, const orbin_comms_init_params_t *params)
{
    if (ep == NULL || params == NULL || params->evm == NULL || params->init_cb == NULL ||
        params->connected_cb == NULL || params->closed_cb == NULL || params->msg_cb == NULL || params->send_cb == NULL)
        return ORBIN_ERR_INVALID_ARG;
    orbin_comms_init_end_point(ep, params);
    uint32_t rc = orbin_comms_aipc_init(ep);
    if (rc != 0)
        return rc;
    return orbin_comms_zarq_init(ep);
}

void orbin_comms_init_end_point(orbin_comms_end_point_t *ep, const orbin_comms_init_params_t *init_params)
{
    ORBIN_ASSERT(init_params->init_cb != NULL);
    ORBIN_ASSERT(init_params->connected_cb != NULL);
    ORBIN_ASSERT(init_params->closed_cb != NULL);
    ORBIN_ASSERT(init_params->msg_cb != NULL);
    ORBIN_ASSERT(init_params->send_cb != NULL);
    ep->evm = init_params->evm;
    ep->init_cb = init_params->init_cb;
    ep->connected_cb = init_params->connected_cb;
    ep->closed_cb = init_params->closed_cb;
    ep->msg_cb = init_params->msg_cb;
    ep->send_cb = init_params->send_cb;
    ep->ctx = init_params->ctx;
}

uint32_t orbin_comms_aipc_init(orbin_comms_end_point_t *ep)
{
    ipc_app_profile_t app_profile;
    orbin_ipc_app_profile_fill(&app_profile);
    ipc_init_params_t init_params;
    memset(&init_params, 0, sizeof init_params);
    init_params.app_profile = &app_profile;
    init_params.flags = 0;
    init_params.version = kIpcInitVersion;
    init_params.evm = ep->evm;
    init_params.app_tag = kAppTag;
    return ipc_init_v2(&init_params);
}

uint32_t orbin_comms_zarq_init(orbin_comms_end_point_t *ep)
{
    uint32_t rc = zarq_init_v2(ep->evm, orbin_comms_zarq_init_cb, ep);
    return rc == ZARQ_ERR_UNAVAILABLE ? ORBIN_ERR_ZARQ_INIT : rc;
}

void orbin_comms_zarq_init_cb(uint32_t type, void *data, void *ctx, uint32_t num_entries)
{
    ORBIN_ASSERT(type == ZARQ_NOTIFY_IPC_INIT_STATUS);
    ORBIN_ASSERT(num_entries == 1);
    auto *ep = static_cast<orbin_comms_end_point_t *>(ctx);
    uint32_t status;
    memcpy(&status, data, sizeof status);
    ep->init_cb(status, ep->ctx);
}

uint32_t orbin_comms_connect(orbin_comms_end_point_t *ep)
{
    if (ep == NULL)
        return ORBIN_ERR_INVALID_ARG;
    ipc_app_profile_t app_profile;
    memset(&app_profile, 0, sizeof app_profile);
    ipc_conn_params_t conn_params;
    memset(&conn_params, 0, sizeof conn_params);
    conn_params.flags = 0;
    conn_params.instance = ~uint64_t(0);
    memcpy(conn_params.service_name, kServiceName, sizeof kServiceName);
    conn_params.ctx = ep;
    conn_params.event_cb = orbin_aipc_cb;
    conn_params.evm = ep->evm;
    conn_params.conn_class = kConnClass;
    conn_params.app_profile = &app_profile;
    conn_params.reserved1 = 0;
    conn_params.app_tag = kAppTag;

    void *end_point = NULL;
    int32_t end_point_len = 0;
    uint32_t rc = orbin_comms_zarq_lookup(kServiceName, &end_point, &end_point_len);
    if (rc == 0) {
        orbin_ipc_app_profile_fill(&app_profile);
        rc = ipc_connect_v2(&conn_params, end_point, end_point_len);
    }
    free(end_point);
    return rc;
}

uint32_t orbin_comms_zarq_lookup(const char *service_name, void **end_point_desc, int32_t *end_point_len)
{
    zarq_service_info_t query;
    memset(&query, 0, sizeof query);
    query.instance = ~uint64_t(0);
    if (strncpy_s(query.name, sizeof query.name, service_name, sizeof query.name) != 0)
        return ZARQ_ERR_INVALID; // no name the directory can hold

    uint32_t service_type = kServiceTypeIpc;
    uint32_t status = 0;
    zarq_service_info_t *results = NULL;
    uint32_t num_results = 0;
    uint32_t rc = zarq_lookup_ipc_service(&service_type, &query, &status, 1, &results, &num_results);
    if (rc == 0)
        rc = status;
    if (rc == 0)
        rc = check_service(results, num_results);
    if (rc == 0) {
        void *end_point_ctx = calloc(1, size_t(results[0].ep_desc_len));
        ORBIN_ASSERT(end_point_ctx != NULL);
        memcpy(end_point_ctx, results[0].ep_desc, size_t(results[0].ep_desc_len));
        *end_point_desc = end_point_ctx;
        *end_point_len = results[0].ep_desc_len;
    }
    zarq_free_service_info(results, num_results);
    return rc;
}

uint32_t orbin_comms_disconnect(orbin_comms_end_point_t *ep)
{
    if (ep == NULL)
        return ORBIN_ERR_INVALID_ARG;
    if (ep->conn_hdl == 0)
        return ORBIN_ERR_NOT_CONNECTED;
    return close_connection(ep->conn_hdl);
}

uint32_t orbin_comms_send(orbin_comms_end_point_t *ep, uint8_t **buf, size_t *len, void *send_ctx)
{
    if (ep == NULL || buf == NULL || len == NULL || (*buf == NULL && *len != 0))
        return ORBIN_ERR_INVALID_ARG;
    if (ep->conn_hdl == 0)
        return ORBIN_ERR_NOT_CONNECTED;
    uint8_t *taken = *buf;
    size_t taken_len = *len;
    *buf = NULL;
    *len = 0;
    return orbin_comms_aipc_send(ep, taken, taken_len, send_ctx);
}

uint32_t orbin_comms_aipc_get_mtu(ipc_conn_hdl_t conn_hdl)
{
    uint32_t mtu = 0;
    if (ipc_get_conn_mtu(conn_hdl, &mtu) != 0)
        ORBIN_ASSERT(FALSE);
    return mtu;
}

uint32_t orbin_comms_aipc_send(orbin_comms_end_point_t *ep, uint8_t *buf, size_t len, void *send_ctx)
{
    if (len > orbin_comms_aipc_get_mtu(ep->conn_hdl))
        return orbin_comms_aipc_send_large(ep, buf, len, send_ctx);
    uint32_t rc = orbin_comms_aipc_send_small(ep, buf, len, send_ctx);
    comms_release_send_memory(ep, buf); // copied into the IPC buffer
    return rc;
}

uint32_t orbin_comms_aipc_send_small(orbin_comms_end_point_t *ep, const uint8_t *buf, size_t len, void *send_ctx)
{
    auto *send_rec = static_cast<orbin_comms_send_rec_t *>(util_infalloc(sizeof(orbin_comms_send_rec_t), NULL));
    void *data = NULL;
    if (ipc_get_buffer_v2(uint32_t(len), &send_rec->buf_hdl, &data) != 0)
        ORBIN_ASSERT(FALSE);
    send_rec->send_ctx = send_ctx;
    memcpy(data, buf, len);

    ipc_send_desc_t desc;
    memset(&desc, 0, sizeof desc);
    desc.kind = IPC_SEND_DESC_BUFFER;
    desc.buf_hdl = send_rec->buf_hdl;
    desc.len = uint32_t(len);
    uint32_t rc = ipc_send_v2(ep->conn_hdl, &desc, 1, 0, send_rec);
    if (rc != 0) {
        // A buffer of ours from ipc_get_buffer_v2: its release cannot fail.
        (void)ipc_release_buffer(uint32_t(len), send_rec->buf_hdl);
        free(send_rec);
    }
    return rc;
}

// The buffer itself is the segment: it belongs to the transport already (the end point's send
// buffer or memory of its own), so a copy would only cost a pass over its bytes.
uint32_t orbin_comms_aipc_send_large(orbin_comms_end_point_t *ep, uint8_t *buf, size_t len, void *send_ctx)
{
    auto *send_rec = static_cast<orbin_comms_send_rec_t *>(util_infalloc(sizeof(orbin_comms_send_rec_t), NULL));
    send_rec->data = buf;
    send_rec->send_ctx = send_ctx;

    ipc_iovec_t segment = {buf, len};
    uint32_t rc = ipc_sendv_v2(ep->conn_hdl, &segment, 1, kSendNumMsgs, 0, send_rec);
    if (rc != 0) {
        comms_release_send_memory(ep, buf);
        free(send_rec);
    }
    return rc;
}

void orbin_aipc_cb(ipc_conn_hdl_t conn_hdl, uint32_t status, void *event, void *ctx, uint32_t *result,
                   uint32_t *reserved)
{
    (void)status;
    (void)reserved;
    *result = 0;
    auto *ep = static_cast<orbin_comms_end_point_t *>(ctx);
    uint32_t type = static_cast<const ipc_event_t *>(event)->type;
    switch (type) {
    case IPC_EVENT_CONNECTED:
        orbin_comms_aipc_connected(ep, conn_hdl, static_cast<const ipc_event_connected_t *>(event));
        break;
    case IPC_EVENT_MSG:
        orbin_comms_aipc_msg_received(ep, static_cast<const ipc_event_msg_t *>(event));
        break;
    case IPC_EVENT_CLOSED:
        orbin_comms_aipc_conn_closed(ep, conn_hdl, static_cast<const ipc_event_closed_t *>(event));
        break;
    case IPC_EVENT_SEND_STATUS:
        orbin_comms_aipc_sendstatus(ep, static_cast<const ipc_event_send_status_t *>(event));
        break;
    case IPC_EVENT_ALLOC_REQ: {
        // The size comes from the peer: without memory for it the IPC library ends the
        // connection (a DISCONNECT), which is no reason to end the process.
        auto *mem = static_cast<ipc_event_mem_t *>(event);
        mem->ptr = comms_receive_memory(mem->size);
        break;
    }
    case IPC_EVENT_RELEASE_REQ: {
        auto *mem = static_cast<ipc_event_mem_t *>(event);
        comms_release_receive_memory(ep, mem->ptr);
        mem->ptr = NULL;
        break;
    }
    default:
        if (unexpected_event(type))
            ORBIN_ASSERT(FALSE);
        break; // 5, 12 to 14 and anything above 16: nothing to do
    }
}

// Events belong to a connection, and the end point has one: the one that opened last. Every
// connection attempt is answered by one connected callback with its status; a failed one
// changes nothing else, whatever connection is current. The closed event of a connection
// that another replaced (still closing when the new one opened) is not reported: the
// application has heard of the current one since.
void orbin_comms_aipc_connected(orbin_comms_end_point_t *ep, ipc_conn_hdl_t conn_hdl,
                                const ipc_event_connected_t *connected_notif)
{
    if (connected_notif->status != 0) {
        ep->connected_cb(connected_notif->status, ep->ctx);
        return;
    }
    ORBIN_ASSERT(conn_hdl == connected_notif->con_hdl);
    // One still open that the new one replaces is closed rather than left open unseen. The
    // result is not needed: a connection already closing answers 0 and one already closed
    // IPC_ERR_NO_CONN, and either way it ends without being reported.
    if (ep->conn_hdl != 0 && ep->conn_hdl != conn_hdl)
        (void)close_connection(ep->conn_hdl);
    ep->conn_hdl = conn_hdl;
    ep->connected_cb(0, ep->ctx);
}

void orbin_comms_aipc_msg_received(orbin_comms_end_point_t *ep, const ipc_event_msg_t *msg_notif)
{
    void *data = NULL;
    if (ipc_get_buffer_datap(msg_notif->buf_hdl, &data) != 0)
        return; // nothing to deliver: the message is dropped
    if constexpr (sizeof(size_t) < sizeof(msg_notif->len)) {
        if (msg_notif->len > SIZE_MAX)
            return; // longer than this target's memory: no such buffer can be in hand
    }
    ep->msg_cb(static_cast<const uint8_t *>(data), size_t(msg_notif->len), ep->ctx);
}

void orbin_comms_aipc_conn_closed(orbin_comms_end_point_t *ep, ipc_conn_hdl_t conn_hdl,
                                  const ipc_event_closed_t *closed_notif)
{
    if (conn_hdl != ep->conn_hdl)
        return; // a connection that another replaced (see orbin_comms_aipc_connected)
    ep->conn_hdl = 0;
    comms_free_memory();
    ep->closed_cb(closed_notif->status, ep->ctx);
}

void orbin_comms_aipc_sendstatus(orbin_comms_end_point_t *ep, const ipc_event_send_status_t *status_notif)
{
    auto *send_rec = static_cast<orbin_comms_send_rec_t *>(status_notif->send_ctx);
    ep->send_cb(status_notif->status, ep->ctx, send_rec->send_ctx);
    if (send_rec->buf_hdl != 0)
        (void)ipc_release_buffer(0, send_rec->buf_hdl); // ours from ipc_get_buffer_v2: cannot fail
    comms_release_send_memory(ep, send_rec->data);
    free(send_rec);
}

} // extern "C"
