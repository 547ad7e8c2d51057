/*
 * Test-control surface of the stand-in IPC library and service directory (never called by
 * the product). Acts on the client side of the calling process: tests make the platform fail
 * a call, change the MTU, or drop a connection, and read counters of what the library did.
 * Python: mervo.sim.ipc.
 */
#ifndef ORBIN_PLATFORM_IPC_SIM_H
#define ORBIN_PLATFORM_IPC_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calls whose next outcomes a test can choose. */
typedef enum ipc_sim_call {
    IPC_SIM_INIT,             /* ipc_init_v2 returns the code */
    IPC_SIM_CONNECT,          /* ipc_connect_v2 returns the code */
    IPC_SIM_CONNECT_STATUS,   /* the attempt starts, and IPC_EVENT_CONNECTED reports the code */
    IPC_SIM_SEND,             /* ipc_send_v2 / ipc_sendv_v2 return the code, nothing is sent */
    IPC_SIM_SEND_STATUS,      /* the send is accepted, nothing is written, its status is the code */
    IPC_SIM_DISCONNECT,       /* ipc_disconnect_v2 returns the code and changes nothing */
    IPC_SIM_ZARQ_INIT,        /* zarq_init_v2 returns the code */
    IPC_SIM_ZARQ_INIT_STATUS, /* zarq_init_v2 returns 0, its notification reports the code */
    IPC_SIM_ZARQ_LOOKUP,      /* zarq_lookup_ipc_service returns the code */
    IPC_SIM_CALL_COUNT
} ipc_sim_call_t;

/* The next `times` calls of `call` end with `code` (times 0 cancels). */
void ipc_sim_fail_next(ipc_sim_call_t call, uint32_t code, uint32_t times);

/* MTU of every connection from now on (at least 1; IPC_DEFAULT_MTU at load). */
void ipc_sim_set_mtu(uint32_t mtu);
uint32_t ipc_sim_get_mtu(void);

/* Send queue limit of every connection from now on (IPC_DEFAULT_SEND_QUEUE_LIMIT at load):
 * see ipc_send_v2. */
void ipc_sim_set_send_queue_limit(uint32_t bytes);
/* How long a graceful disconnect may go without progress from now on
 * (IPC_DEFAULT_DRAIN_TIMEOUT_MS at load; at least 1): see ipc_disconnect_v2. */
void ipc_sim_set_drain_timeout(uint32_t ms);

/* Closes a client connection as if the peer had vanished: queued sends report
 * IPC_ERR_CLOSED, then IPC_EVENT_CLOSED reports status. 0 or IPC_ERR_NO_CONN. */
PLATFORM_NODISCARD uint32_t ipc_sim_drop_connection(ipc_conn_hdl_t conn_hdl, uint32_t status);

/* Handles of the client connections that exist (attempts included), oldest first; returns
 * their number, of which at most max are stored. */
size_t ipc_sim_connections(ipc_conn_hdl_t *out, size_t max);

/* What zarq_lookup_ipc_service answers for a registered service from now on: the
 * registration (at load), or, with code and status 0, a broken answer: no result at all, or
 * a first result whose end-point description has a negative length. */
typedef enum ipc_sim_lookup_answer {
    IPC_SIM_LOOKUP_REGISTRATION,
    IPC_SIM_LOOKUP_NO_RESULT,
    IPC_SIM_LOOKUP_NEGATIVE_LENGTH,
} ipc_sim_lookup_answer_t;
void ipc_sim_set_lookup_answer(ipc_sim_lookup_answer_t answer);

/* Counters since load or the last ipc_sim_reset. */
typedef struct ipc_sim_stats {
    uint64_t small_sends;       /* ipc_send_v2 calls accepted */
    uint64_t vector_sends;      /* ipc_sendv_v2 calls accepted */
    uint64_t send_statuses;     /* IPC_EVENT_SEND_STATUS events delivered */
    uint64_t messages_received; /* IPC_EVENT_MSG events delivered */
    uint64_t disconnect_calls;  /* ipc_disconnect_v2 calls, failed ones included */
    uint64_t alloc_requests;    /* IPC_EVENT_ALLOC_REQ events answered with memory */
    uint64_t release_requests;  /* IPC_EVENT_RELEASE_REQ events that released the memory */
    uint64_t unhandled_events;  /* events whose callback left its result nonzero */
    uint64_t unsent_bytes;      /* sum of ipc_release_buffer's unsent_len */
    uint64_t buffers_live;      /* IPC buffers got and not yet released (not a counter) */
} ipc_sim_stats_t;

void ipc_sim_get_stats(ipc_sim_stats_t *stats);
/* Zeroes the counters and cancels every pending failure; the MTU, the send queue limit, the
 * drain time-out and the lookup answer go back to their defaults. */
void ipc_sim_reset(void);

#ifdef __cplusplus
}
#endif

#endif
