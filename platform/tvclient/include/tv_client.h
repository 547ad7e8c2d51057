/*
 * Socket-broker client library of the platform stand-in.
 *
 * A client opens one connection with tv_client_init() and asks the broker to give its
 * application sockets to it (tv_client_reg_sock_own) or to stop doing so
 * (tv_client_unreg_sock_own). The broker answers asynchronously: every callback of the client
 * runs through the event manager given in the init parameters, on the thread that dispatches
 * it. Records handed to a callback are valid during the callback only; records handed to a
 * library call are read during the call only.
 *
 * Ports are in network byte order in every record. Every call returns a platform error code
 * (0 is success, see kerrno.h).
 */
#ifndef ORBIN_PLATFORM_TV_CLIENT_H
#define ORBIN_PLATFORM_TV_CLIENT_H

#include <stdint.h>

#include "evm.h"
#include "kerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the stand-in's own failures. */
#define TV_CLIENT_ERR_BAD_HANDLE 0x7a560100u /* not a connection of this library */
#define TV_CLIENT_ERR_INVALID 0x7a560200u    /* a record that cannot be read */

/* Claim-response flag: the claim answers the registrations made after a connection open. */
#define TV_CLIENT_FLAG_RESYNC 1u

typedef struct tv_client_conn *tv_client_conn_h_td;

#pragma pack(push, 1)

/* One socket registration (28 bytes). */
typedef struct {
    uint32_t vrf_id;
    uint8_t protocol;    /* 17 UDP, 6 TCP */
    uint8_t addr_family; /* 2 IPv4, 10 IPv6 */
    uint32_t is_local;
    uint16_t port; /* network order */
    uint8_t reserved[16];
} tv_client_sock_reg_type;

/* One socket as the broker reports it in claims and deletions (42 bytes). */
typedef struct {
    uint32_t vrf_id;
    uint8_t protocol;
    uint8_t addr_family;
    uint16_t local_port; /* network order */
    uint8_t local_addr[16];
    uint16_t remote_port; /* network order */
    uint8_t remote_addr[16];
} tv_client_sock_info_type;

/* One entry of a registration reply (32 bytes): the socket and the broker's code for it. */
typedef struct {
    tv_client_sock_reg_type sock;
    uint32_t rc;
} tv_client_reg_reply_entry_type;

#pragma pack(pop)

/* A batch of registrations; entries may be NULL when count is 0. */
typedef struct {
    uint32_t count;
    tv_client_sock_reg_type *entries;
} tv_client_sock_reg_batch_type;

typedef uint32_t tv_client_sock_claim_resp_type;

typedef struct {
    uint32_t count;
    tv_client_sock_info_type *socks;
    tv_client_sock_claim_resp_type *results; /* one per socket */
    uint64_t flags;                          /* TV_CLIENT_FLAG_RESYNC or 0 */
} tv_client_claim_resp_info_type;

/* Acknowledgement area of a claim response; this library passes none (NULL). */
typedef struct tv_client_claim_resp_ack_info tv_client_claim_resp_ack_info_type;

typedef struct {
    uint32_t count;
    tv_client_sock_info_type *socks;
} tv_client_del_sock_info_type;

/* Confirmation of deleted sockets, given to tv_client_confirm_sock_del. */
typedef struct {
    uint32_t count;
    tv_client_sock_info_type *socks;
} tv_client_del_sock_resp_info_type;

/* Sockets added by the broker: the client fills one result per socket (0 accepts). */
typedef struct {
    uint32_t count;
} tv_client_sock_add_info_type;

typedef struct {
    uint32_t *results;
} tv_client_sock_add_resp_info_type;

typedef uint32_t tv_client_error_flow_type;

typedef struct {
    tv_client_error_flow_type flow; /* which exchange failed */
    char text[72];                  /* NUL-terminated description */
    uint32_t rc;                    /* platform error code */
} tv_client_error_info_type;

typedef struct {
    uint32_t count;
    tv_client_reg_reply_entry_type *entries;
} tv_client_reg_reply_info_type;

typedef struct {
    uint32_t count;
    tv_client_sock_reg_type *entries;
} tv_client_unreg_reply_info_type;

typedef void (*tv_client_open_cb_fn)(tv_client_conn_h_td conn);
typedef void (*tv_client_sock_add_cb_fn)(tv_client_conn_h_td conn, tv_client_sock_add_info_type *info,
                                         tv_client_sock_add_resp_info_type *resp);
typedef void (*tv_client_claim_resp_cb_fn)(tv_client_conn_h_td conn, tv_client_claim_resp_info_type *info,
                                           tv_client_claim_resp_ack_info_type *ack);
typedef void (*tv_client_sock_del_cb_fn)(tv_client_conn_h_td conn, tv_client_del_sock_info_type *info,
                                         tv_client_del_sock_resp_info_type *resp);
typedef void (*tv_client_reg_reply_cb_fn)(tv_client_conn_h_td conn, tv_client_reg_reply_info_type *info);
typedef void (*tv_client_unreg_reply_cb_fn)(tv_client_conn_h_td conn, tv_client_unreg_reply_info_type *info);
typedef void (*tv_client_error_cb_fn)(tv_client_conn_h_td conn, tv_client_error_info_type *info);

/* Init parameters (72 bytes). Every callback must be set. */
typedef struct {
    uint32_t client_id;
    uint32_t reserved;
    evm_t *evm;
    tv_client_open_cb_fn open_cb;
    tv_client_sock_add_cb_fn sock_add_cb;
    tv_client_claim_resp_cb_fn claim_resp_cb;
    tv_client_sock_del_cb_fn sock_del_cb;
    tv_client_reg_reply_cb_fn reg_reply_cb;
    tv_client_unreg_reply_cb_fn unreg_reply_cb;
    tv_client_error_cb_fn error_cb;
} tv_client_init_params_type;

/* Opens a broker connection; *conn receives its handle, which stays valid for the process.
 * open_cb follows (through the event manager) once the broker is reachable. */
PLATFORM_NODISCARD uint32_t tv_client_init(const tv_client_init_params_type *params, tv_client_conn_h_td *conn);
/* Asks for ownership of the batch's sockets; the outcome per socket comes in reg_reply_cb. */
PLATFORM_NODISCARD uint32_t tv_client_reg_sock_own(tv_client_conn_h_td conn,
                                                   const tv_client_sock_reg_batch_type *batch);
/* Gives the batch's sockets up; unreg_reply_cb follows. */
PLATFORM_NODISCARD uint32_t tv_client_unreg_sock_own(tv_client_conn_h_td conn,
                                                     const tv_client_sock_reg_batch_type *batch);
/* Confirms sockets that sock_del_cb reported deleted. */
PLATFORM_NODISCARD uint32_t tv_client_confirm_sock_del(tv_client_conn_h_td conn,
                                                       const tv_client_del_sock_resp_info_type *resp);
/* Tells the broker that the client has registered everything again after a connection open. */
PLATFORM_NODISCARD uint32_t tv_client_notify_resync_complete(tv_client_conn_h_td conn);

#ifdef __cplusplus
}
#endif

#endif
