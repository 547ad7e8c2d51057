/*
 * Test-control surface of the socket-broker stand-in (wrapped for Python as mervo.sim.travin).
 * The product never calls these.
 *
 * The simulated broker records every library call, answers each accepted registration and
 * unregistration with a reply through the connection's event manager, and lets a test make it
 * open the connection, report claims, added and deleted sockets, and errors. Triggers act on
 * the connection made by the latest tv_client_init(); everything they deliver runs through
 * that connection's event manager, in the order triggered.
 */
#ifndef ORBIN_PLATFORM_TV_CLIENT_SIM_H
#define ORBIN_PLATFORM_TV_CLIENT_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "tv_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TV_SIM_INIT,             /* tv_client_init */
    TV_SIM_REG_SOCK_OWN,     /* tv_client_reg_sock_own */
    TV_SIM_UNREG_SOCK_OWN,   /* tv_client_unreg_sock_own */
    TV_SIM_CONFIRM_SOCK_DEL, /* tv_client_confirm_sock_del */
    TV_SIM_RESYNC_COMPLETE,  /* tv_client_notify_resync_complete */
    TV_SIM_SOCK_ADD_ANSWER,  /* not a call: the results the client gave to a socket-add notice */
    TV_SIM_KINDS
} tv_sim_kind;

/* One record. `data` holds the call's records as the library read them: the init parameters
 * (72 bytes), the batch's entries (count * 28 bytes), the confirmation's sockets (count * 42
 * bytes), or the socket-add results (count * 4 bytes). `data` stays valid until tv_sim_reset. */
typedef struct {
    tv_sim_kind kind;
    uintptr_t conn;
    uint32_t rc;      /* what the call returned */
    uint32_t count;   /* entries, sockets or results */
    int records_null; /* the call passed a NULL entry or socket pointer */
    const uint8_t *data;
    size_t size;
} tv_sim_record;

/* Closes every connection (nothing more is delivered on them, queued deliveries are dropped)
 * and forgets records, chosen codes and pending failures. */
void tv_sim_reset(void);

/* The next call of that kind returns `code` and does nothing else (no reply follows). */
void tv_sim_fail_next(tv_sim_kind kind, uint32_t code);
/* Registration replies carry `code` for the sockets of `port` (host order); protocol or
 * addr_family -1 match any. The most specific choice wins; sockets without one get 0. */
void tv_sim_set_socket_code(uint16_t port, int protocol, int addr_family, uint32_t code);

/* Triggers; each returns 0, or TV_CLIENT_ERR_BAD_HANDLE when there is no open connection. */
PLATFORM_NODISCARD uint32_t tv_sim_open(void);
/* A claim names sockets the broker owns for the client, as a real broker's does: each one
 * registered on the connection (VRF id, protocol, address family and port), accepted with code 0
 * and not unregistered since. Otherwise it returns TV_SIM_ERR_NOT_REGISTERED and delivers
 * nothing, unless `unregistered` is nonzero (a broker that claims what it was never asked for). */
#define TV_SIM_ERR_NOT_REGISTERED 0x7a560300u
PLATFORM_NODISCARD uint32_t tv_sim_claim(const tv_client_sock_info_type *socks, const uint32_t *results, uint32_t count,
                                         uint64_t flags, int unregistered);
/* 1 when the latest connection owns `sock` (as tv_sim_claim asks), else 0. */
int tv_sim_registered(const tv_client_sock_info_type *sock);
PLATFORM_NODISCARD uint32_t tv_sim_delete(const tv_client_sock_info_type *socks, uint32_t count);
PLATFORM_NODISCARD uint32_t tv_sim_sock_add(uint32_t count);
PLATFORM_NODISCARD uint32_t tv_sim_error(tv_client_error_flow_type flow, uint32_t code, const char *text);

/* Runs every queued delivery at once on the calling thread, in order, without the event manager
 * (the posted event-manager calls then find nothing left): as a broker library that hands over
 * several events in one step would. Returns how many ran. */
size_t tv_sim_deliver_now(void);

/* Deliveries queued and not yet run. */
size_t tv_sim_pending(void);
/* Handle of the latest connection, or NULL. */
tv_client_conn_h_td tv_sim_connection(void);

/* Forgets the records only; connections, chosen codes and pending failures stay. */
void tv_sim_clear_records(void);
/* Copies record i (0 is the oldest) into *out; 0, or -1 when there is no record i. */
PLATFORM_NODISCARD int tv_sim_record_at(size_t i, tv_sim_record *out);

#ifdef __cplusplus
}
#endif

#endif
