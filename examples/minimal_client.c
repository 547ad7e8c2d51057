/*
 * A minimal liborbin_api client: initialise, connect, register as a client, print the
 * answer, disconnect. Everything happens in the callbacks, run by the event manager's
 * dispatch on this thread.
 *
 *   cc minimal_client.c $(pkg-config --cflags --libs orbin_api) -o minimal_client
 *   ORBIN_PLATFORM_DIR=... ./minimal_client     (with orbin-server running there)
 */
#include <stdio.h>

#include "evm.h"
#include "orbin_async_api.h"

static int finished;
static int failed;

static void on_notification(const orbin_notif_t *notif, void *ctx)
{
    (void)ctx;
    printf("notification %u, status 0x%08x\n", notif->type, notif->status);
    if (notif->status != 0) {
        failed = finished = 1;
    } else if (notif->type == INIT_STATUS) {
        orbin_connect_async();
    } else if (notif->type == CONNECT) {
        orbin_msg_t msg = {.msg_type = ORBIN_MSG_TYPE_REQ};
        msg.req.type = CLIENT_REG_REQ;
        msg.req.request_id = 1;
        msg.req.client_reg.client_id = "minimal-client";
        if (orbin_send_msg_async(&msg) != 0)
            failed = finished = 1;
    } else if (notif->type == DISCONNECT) {
        finished = 1;
    }
}

static void on_response(const orbin_resp_t *resp, void *ctx)
{
    (void)ctx;
    printf("response %u to request %llu, status 0x%08x\n", resp->type, (unsigned long long)resp->request_id,
           resp->client_reg.status);
    failed = resp->type != CLIENT_REG_RESP || resp->client_reg.status != 0;
    orbin_disconnect_async();
}

int main(void)
{
    evm_t *evm = evm_create();
    orbin_init_params_t params = {.evm = evm, .notif_cb = on_notification, .resp_cb = on_response};
    if (!evm || orbin_init_async(&params) != 0)
        return 1;
    for (int i = 0; i < 500 && !finished; ++i) /* at most about five seconds */
        evm_dispatch(evm, 10);
    return finished && !failed ? 0 : 1;
}
