/**
 * orbin_api_gpb - the message record of liborbin_api and its encoding
 *
 * The message record of liborbin_api and its translation to and from encoded bytes.
 *
 * Users fill and receive one plain record, orbin_msg_t: a request or a response with flat
 * members and small type codes. orbin_gpb_serialize_msg turns it into the encoded `msg` of the
 * wire schema (wexl.h); orbin_gpb_deserialize_msg turns received bytes back into a record and
 * checks that the members its type needs are there. Both directions handle requests and
 * responses, so the same code serves a client and a server.
 */
#ifndef ORBIN_API_GPB_H
#define ORBIN_API_GPB_H

#include <stddef.h>
#include <stdint.h>

#include "orbin_api_export.h"
#include "orbin_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* orbin_msg_t.msg_type */
enum orbin_msg_type { ORBIN_MSG_TYPE_REQ = 2, ORBIN_MSG_TYPE_RESP = 3 };

/*
 * The library's request and response types, the one list of them: X(type, value, body, record,
 * py), where body names the type's member in the body union of orbin_req_t or orbin_resp_t,
 * record is that member's type, and py is 1 for a type the Python binding uses (in its
 * enumerations, sent or converted) and 0 for one it leaves out. The enumerations and the unions
 * below are expanded from these lists; what else a new type needs is listed in
 * client_api/README.md. A request and its response share the body name.
 */
/* clang-format off */
#define ORBIN_REQUEST_TYPES(X)                                                                   \
    X(CLIENT_REG_REQ, 0, client_reg, orbin_client_req_t, 1)                                      \
    X(CLIENT_UNREG_REQ, 1, client_unreg, orbin_client_req_t, 1)                                  \
    X(APP_REG_REQ, 2, app_reg, orbin_app_reg_req_t, 1)                                           \
    X(APP_UNREG_REQ, 3, app_unreg, orbin_app_req_t, 1)                                           \
    X(APP_ACTIVATE_REQ, 4, app_activate, orbin_app_req_t, 1)                                     \
    X(APP_DEACTIVATE_REQ, 5, app_deactivate, orbin_app_req_t, 1)                                 \
    X(APP_START_REQ, 6, app_start, orbin_app_req_t, 1)                                           \
    X(APP_STOP_REQ, 7, app_stop, orbin_app_req_t, 1)                                             \
    X(APP_KILL_REQ, 8, app_kill, orbin_app_req_t, 1)                                             \
    X(APP_COPY_REQ, 9, app_copy, orbin_app_copy_req_t, 1)                                        \
    X(APP_EXEC_REQ, 10, app_exec, orbin_app_exec_req_t, 1)                                       \
    X(APP_GET_INFO_REQ, 11, app_get_info, orbin_app_req_t, 1)                                    \
    X(APP_GET_STATS_REQ, 12, app_get_stats, orbin_app_req_t, 1)                                  \
    X(APP_SET_PORTS_PRIORITY_REQ, 13, app_set_ports_priority, orbin_app_set_ports_priority_req_t, 0)

/* SEND_FAILED is made by the library when sending a request failed; it never goes on the wire. */
#define ORBIN_RESPONSE_TYPES(X)                                                                  \
    X(ERROR_RESP, 0, error, orbin_status_resp_t, 1)                                              \
    X(CLIENT_REG_RESP, 1, client_reg, orbin_status_resp_t, 1)                                    \
    X(CLIENT_UNREG_RESP, 2, client_unreg, orbin_status_resp_t, 1)                                \
    X(APP_REG_RESP, 3, app_reg, orbin_status_resp_t, 1)                                          \
    X(APP_UNREG_RESP, 4, app_unreg, orbin_status_resp_t, 1)                                      \
    X(APP_ACTIVATE_RESP, 5, app_activate, orbin_status_resp_t, 1)                                \
    X(APP_DEACTIVATE_RESP, 6, app_deactivate, orbin_status_resp_t, 1)                            \
    X(APP_START_RESP, 7, app_start, orbin_status_resp_t, 1)                                      \
    X(APP_STOP_RESP, 8, app_stop, orbin_status_resp_t, 1)                                        \
    X(APP_KILL_RESP, 9, app_kill, orbin_status_resp_t, 1)                                        \
    X(APP_COPY_RESP, 10, app_copy, orbin_status_resp_t, 1)                                       \
    X(APP_EXEC_RESP, 11, app_exec, orbin_app_exec_resp_t, 1)                                     \
    X(APP_GET_INFO_RESP, 12, app_get_info, orbin_app_get_info_resp_t, 1)                         \
    X(APP_GET_STATS_RESP, 13, app_get_stats, orbin_app_get_stats_resp_t, 1)                      \
    X(APP_SET_PORTS_PRIORITY_RESP, 14, app_set_ports_priority, orbin_status_resp_t, 0)           \
    X(SEND_FAILED, 15, send_failed, orbin_status_resp_t, 1)
/* clang-format on */

#define ORBIN_TYPE_ENUMERATOR(type, value, body, record, py) type = value,
#define ORBIN_BODY_MEMBER(type, value, body, record, py) record body;

/* orbin_req_t.type; ORBIN_REQ_TYPE_COUNT is one past the last. */
enum orbin_req_type { ORBIN_REQUEST_TYPES(ORBIN_TYPE_ENUMERATOR) ORBIN_REQ_TYPE_COUNT };

/* orbin_resp_t.type; ORBIN_RESP_TYPE_COUNT is one past the last. */
enum orbin_resp_type { ORBIN_RESPONSE_TYPES(ORBIN_TYPE_ENUMERATOR) ORBIN_RESP_TYPE_COUNT };

/* orbin_notif_t.type */
enum orbin_notif_type { INIT_STATUS = 0, CONNECT = 1, DISCONNECT = 2 };

/** Notification handed to the user's notification callback: type INIT_STATUS, CONNECT or DISCONNECT. */
typedef struct orbin_notif {
    uint32_t type;
    uint32_t status; /* platform error code */
} orbin_notif_t;

/* Request bodies. Strings are NUL-terminated. */
typedef struct orbin_client_req {
    char *client_id;
} orbin_client_req_t;

typedef struct orbin_app_req {
    char *app_id;
} orbin_app_req_t;

typedef struct orbin_app_reg_req {
    char *app_id;
    char *image;
    char *run_cmd;
    char *run_opts;
} orbin_app_reg_req_t;

typedef struct orbin_app_copy_req {
    char *source_fs;
    char *source_path;
    char *dest_fs;
    char *dest_path;
} orbin_app_copy_req_t;

typedef struct orbin_app_exec_req {
    char *app_id;
    char *command;
} orbin_app_exec_req_t;

typedef struct orbin_app_set_ports_priority_req {
    char *app_id;
    uint32_t param2;
    uint32_t param3;
    char *param4;
} orbin_app_set_ports_priority_req_t;

/** A request: `type` (enum orbin_req_type, ORBIN_REQUEST_TYPES in the header) names the member of
 * the body union that holds its texts (NUL-terminated). */
typedef struct orbin_req {
    uint32_t type;       /* enum orbin_req_type */
    uint64_t request_id; /* set by the sender; its response carries the same value */
    union {              /* only the body that `type` names is meaningful */
        ORBIN_REQUEST_TYPES(ORBIN_BODY_MEMBER)
    };
} orbin_req_t;

/* Response bodies; each begins with the status, a platform error code. */
typedef struct orbin_status_resp {
    uint32_t status;
} orbin_status_resp_t;

typedef struct orbin_app_exec_resp {
    uint32_t status;
    int32_t exit_code;
    char *stdout;
    char *stderr;
} orbin_app_exec_resp_t;

typedef struct orbin_app_get_info_resp {
    uint32_t status;
    uint32_t conf_state;
    uint32_t state;
} orbin_app_get_info_resp_t;

typedef struct orbin_app_get_stats_resp {
    uint32_t status;
    char *cpu_perc;
    char *mem_usage;
    char *net_io;
    char *block_io;
    char *mem_perc;
    char *pids;
} orbin_app_get_stats_resp_t;

/** A response: `type` (enum orbin_resp_type) names the body, each of which begins with the
 * status; SEND_FAILED is the library's report of a request that could not be sent. */
typedef struct orbin_resp {
    uint32_t type;       /* enum orbin_resp_type */
    uint64_t request_id; /* of the request answered */
    union {              /* only the body that `type` names is meaningful */
        uint32_t status; /* the status that begins every body */
        ORBIN_RESPONSE_TYPES(ORBIN_BODY_MEMBER)
    };
} orbin_resp_t;

/** The message record: a request or a response (msg_type ORBIN_MSG_TYPE_REQ or _RESP). */
typedef struct orbin_msg {
    uint32_t msg_type; /* enum orbin_msg_type */
    union {
        orbin_req_t req;
        orbin_resp_t resp;
    };
} orbin_msg_t;

/**
 * Encodes a request or a response into a new buffer of exactly the encoded size, which the
 * caller releases with free(). 0, or ORBIN_ERR_INVALID_MSG (no buffer made) when msg_type or
 * the type is outside the tables (SEND_FAILED included); ORBIN_ERR_INVALID_ARG when msg, buf
 * or len is NULL. The record is only read; null strings are left out.
 */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_gpb_serialize_msg(const orbin_msg_t *msg, uint8_t **buf, size_t *len);

/**
 * Decodes len bytes into *msg, which is zero-filled first. 0; ORBIN_ERR_UNDECODABLE_MSG when
 * the bytes do not decode or name no known message (the record then owns nothing); or
 * ORBIN_ERR_INVALID_MSG when a member that the type requires is missing (the members taken
 * before it stay in the record). After 0 and after ORBIN_ERR_INVALID_MSG release the
 * record's strings with orbin_gpb_free_contents. ORBIN_ERR_INVALID_ARG when msg is NULL, or
 * buf is NULL with len nonzero (the record, if any, is then zero-filled and owns nothing).
 */
ORBIN_NODISCARD ORBIN_API uint32_t orbin_gpb_deserialize_msg(const uint8_t *buf, size_t len, orbin_msg_t *msg);

/** Frees the strings of a record filled by orbin_gpb_deserialize_msg, chosen by msg_type and
 * type; neither clears the pointers nor frees the record. NULL: nothing. */
ORBIN_API void orbin_gpb_free_contents(orbin_msg_t *msg);

/* Internal steps, exported but not for clients: the transport's use of the record.
 *
 * Fills the platform IPC's application profile, nine 32-bit words, with the library's
 * values. */
ORBIN_API void orbin_ipc_app_profile_fill(void *app_profile);

#ifdef __cplusplus
}
#endif

#endif
