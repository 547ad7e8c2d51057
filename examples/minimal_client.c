/*
 * A minimal liborbin_api client: initialise, connect, register as a client, print the
 * answer, disconnect. Everything happens in the callbacks, run by the event manager's
 * dispatch on this thread. Every result is checked; a failure is printed with what it means
 * (orbin_strerror) and ends the program with status 1. A request that the library accepted
 * gets one response: the answer, or SEND_FAILED when it could not be sent or the server
 * ended the connection first (those come before the DISCONNECT notification).
 *
 *   cc minimal_client.c $(pkg-config --cflags --libs orbin_api) -o minimal_client
 *   ORBIN_PLATFORM_DIR=... ./minimal_client     (with orbin-server running there)
 */
#include <stdio.h>

#include "evm.h"
#include "orbin_async_api.h"
#include "orbin_errors.h"

static int finished;
static int failed;
static int in_flight; /* requests accepted and not yet answered */

/* Nonzero code: says what failed and what the code means, and ends the run. */
static int check(const char *what, uint32_t code)
{
    if (code != 0) {
        fprintf(stderr, "minimal_client: %s: %s (code 0x%08x)\n", what, orbin_strerror(code), code);
        failed = finished = 1;
    }
    return code == 0;
}

static void on_notification(const orbin_notif_t *notif, void *ctx)
{
    (void)ctx;
    if (notif->type == INIT_STATUS) {
        if (check("initialisation", notif->status))
            check("connect", orbin_connect_async());
    } else if (notif->type == CONNECT) {
        if (!check("connection", notif->status))
            return;
        printf("connected\n");
        orbin_msg_t msg = {.msg_type = ORBIN_MSG_TYPE_REQ};
        msg.req.type = CLIENT_REG_REQ;
        msg.req.request_id = 1;
        msg.req.client_reg.client_id = "minimal-client";
        if (check("send", orbin_send_msg_async(&msg)))
            ++in_flight;
    } else if (notif->type == DISCONNECT) {
        check("disconnection", notif->status);
        if (in_flight != 0) /* cannot happen: it disconnects after the answer, and when the server
                               ends the connection each request has had its response by now */
            failed = 1;
        finished = 1;
    }
}

static void on_response(const orbin_resp_t *resp, void *ctx)
{
    (void)ctx;
    --in_flight;
    if (resp->type == SEND_FAILED) {
        /* Not sent, or the connection ended before the answer (ORBIN_ERR_NOT_CONNECTED). */
        fprintf(stderr, "minimal_client: request %llu got no answer\n", (unsigned long long)resp->request_id);
        check("request", resp->status);
        return;
    }
    printf("response %u to request %llu, status 0x%08x\n", resp->type, (unsigned long long)resp->request_id,
           resp->status);
    if (resp->type != CLIENT_REG_RESP) {
        fprintf(stderr, "minimal_client: expected a client registration response (%u)\n", CLIENT_REG_RESP);
        failed = 1;
    }
    check("client registration", resp->status);
    check("disconnect", orbin_disconnect_async());
}

int main(void)
{
    evm_t *evm = evm_create();
    if (!evm) {
        fprintf(stderr, "minimal_client: no event manager\n");
        return 1;
    }
    orbin_init_params_t params = {.evm = evm, .notif_cb = on_notification, .resp_cb = on_response};
    if (!check("init", orbin_init_async(&params)))
        return 1;
    for (int i = 0; i < 500 && !finished; ++i) /* at most about five seconds */
        if (evm_dispatch(evm, 10) < 0)
            break; /* the event manager failed: nothing more can arrive */
    if (!finished)
        fprintf(stderr, "minimal_client: no answer from orbin-server within 5 s\n");
    else
        evm_destroy(evm); /* after DISCONNECT nothing more is delivered through it */
    return finished && !failed ? 0 : 1;
}
