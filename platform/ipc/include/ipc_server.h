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
#include "kerrno.h"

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
PLATFORM_NODISCARD uint32_t ipc_server_open(evm_t *evm, const char *service, uint32_t ha_role,
                                            const ipc_server_callbacks_t *cbs, void *ctx, ipc_server_t **server);
/* What one client may cost the server. Defaults below; ipc_server_set_limits changes them. */
typedef struct ipc_server_limits {
    uint32_t max_connections;  /* connections above it are accepted and closed at once */
    uint32_t frame_timeout_ms; /* a connection that holds part of a message and gets no byte
                                  more of it for this long (at most twice as long) is closed */
    uint64_t output_limit;     /* a connection is not read while more than this many bytes wait
                                  to be written to it, until half of them are written */
} ipc_server_limits_t;
#define IPC_SERVER_DEFAULT_MAX_CONNECTIONS 1024u
#define IPC_SERVER_DEFAULT_FRAME_TIMEOUT_MS 10000u
#define IPC_SERVER_DEFAULT_OUTPUT_LIMIT (4u * 1024u * 1024u)

/* Listening goes on while the process is out of descriptors: the server stops watching the
 * listener then, and watches it again once one of its connections has closed. A connection's
 * read area exists only while part of a message waits in it. */

/* 0, or IPC_ERR_INVALID (no server or limits, a frame time-out of 0). */
PLATFORM_NODISCARD uint32_t ipc_server_set_limits(ipc_server_t *server, const ipc_server_limits_t *limits);
/* Queues a copy of the bytes as one message to conn. 0 or IPC_ERR_NO_CONN / IPC_ERR_INVALID. */
PLATFORM_NODISCARD uint32_t ipc_server_send(ipc_server_t *server, ipc_server_conn_t conn, const void *data, size_t len);
/* The same without a copy: takes buf (from malloc) in every case and frees it once written. */
PLATFORM_NODISCARD uint32_t ipc_server_send_buffer(ipc_server_t *server, ipc_server_conn_t conn, void *buf, size_t len);
/* Closes conn once the messages queued for it are written (nothing more is read meanwhile);
 * one that writes nothing for the drain time-out (IPC_DEFAULT_DRAIN_TIMEOUT_MS, as a client
 * connection's) ends at once. No closed callback follows. */
PLATFORM_NODISCARD uint32_t ipc_server_close_conn(ipc_server_t *server, ipc_server_conn_t conn);
/* Closes every connection and the listener, and removes the registration and the socket. */
void ipc_server_close(ipc_server_t *server);

#ifdef __cplusplus
}
#endif

#endif
