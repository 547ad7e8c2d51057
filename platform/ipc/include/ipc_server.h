/*
 * Server side of the stand-in IPC: a service listens on a Unix socket in the platform
 * directory, registers itself with the service directory, and exchanges framed messages
 * (4-byte little-endian length, then the bytes) with each client connection. Callbacks come
 * from the dispatch of the event manager given at open.
 */
#ifndef ORBIN_PLATFORM_IPC_SERVER_H
#define ORBIN_PLATFORM_IPC_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "evm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipc_server ipc_server_t;
typedef uint64_t ipc_server_conn_t; /* 0 is never a connection */

typedef struct ipc_server_callbacks {
    void (*accepted)(ipc_server_t *server, ipc_server_conn_t conn, void *ctx); /* may be NULL */
    void (*message)(ipc_server_t *server, ipc_server_conn_t conn, const uint8_t *data, size_t len, void *ctx);
    void (*closed)(ipc_server_t *server, ipc_server_conn_t conn, void *ctx); /* may be NULL */
} ipc_server_callbacks_t;

/* Listens at <platform dir>/<service>.sock and registers service in role ha_role.
 * 0, or a ZARQ_ERR_* / IPC_ERR_* code (another live process serves the name: IPC_ERR_AGAIN). */
uint32_t ipc_server_open(evm_t *evm, const char *service, uint32_t ha_role, const ipc_server_callbacks_t *cbs,
                         void *ctx, ipc_server_t **server);
/* Queues a copy of the bytes as one message to conn. 0 or IPC_ERR_NO_CONN / IPC_ERR_INVALID. */
uint32_t ipc_server_send(ipc_server_t *server, ipc_server_conn_t conn, const void *data, size_t len);
/* The same without a copy: takes buf (from malloc) in every case and frees it once written. */
uint32_t ipc_server_send_buffer(ipc_server_t *server, ipc_server_conn_t conn, void *buf, size_t len);
/* Closes conn once the messages queued for it are written; no closed callback follows. */
uint32_t ipc_server_close_conn(ipc_server_t *server, ipc_server_conn_t conn);
/* Closes every connection and the listener, and removes the registration and the socket. */
void ipc_server_close(ipc_server_t *server);

#ifdef __cplusplus
}
#endif

#endif
