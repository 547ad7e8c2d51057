/*
 * Asynchronous IPC library of the platform stand-in (client side).
 *
 * A process initialises the library once with ipc_init_v2, then opens connections to
 * services with ipc_connect_v2, using the end-point description that the service directory
 * (zarq.h) gives for the service. Everything that happens on a connection is reported as an
 * event record to the connection's event callback, always from the dispatch of the event
 * manager named in the connection parameters, never from a thread of the library's own:
 *
 *   IPC_EVENT_CONNECTED     (0)  the connection attempt finished (status 0: open)
 *   IPC_EVENT_MSG           (4)  a message arrived; its bytes through ipc_get_buffer_datap,
 *                                valid during the callback only
 *   IPC_EVENT_CLOSED        (8)  the connection is gone; its handle is dead after the callback
 *   IPC_EVENT_SEND_STATUS  (10)  a send finished; the sender's memory may be released now
 *   IPC_EVENT_ALLOC_REQ    (15)  the application provides memory for a message above the MTU
 *   IPC_EVENT_RELEASE_REQ  (16)  the application takes back memory it provided
 *
 * Memory for received messages: one that fits the connection's 64 KiB read area is copied out
 * of it, into memory that the application provides (15, 16) when it is above the MTU. A larger
 * one is read straight into memory that the connection keeps for such messages and reuses for
 * the next one: the application provides it (15) when the connection needs more, and takes it
 * back (16) when the connection needs more again or closes. Messages above 4 MiB are read into
 * memory of their own, provided and taken back around each one.
 *
 * Wire: one Unix stream socket per connection; one frame per message: the length as 4 bytes
 * little-endian, then the bytes. Messages up to the connection's MTU are sent from an IPC
 * buffer (ipc_get_buffer_v2 + ipc_send_v2), larger ones from the caller's memory as a vector
 * (ipc_sendv_v2). Either way the memory must stay untouched until the send status event.
 *
 * One thread: every call of liborbin_api and of the event manager, except evm_post(), is made
 * on the thread that dispatches the event manager given to orbin_init_async(), and every
 * callback runs on that thread, inside evm_dispatch(). Nothing takes a lock. (For this
 * library on its own: every call is made on the thread that dispatches the event managers
 * involved.) An event manager must outlive the connections that use it (a connection is gone
 * once its IPC_EVENT_CLOSED, or its failed IPC_EVENT_CONNECTED, has been delivered).
 */
#ifndef ORBIN_PLATFORM_IPC_H
#define ORBIN_PLATFORM_IPC_H

#include <stddef.h>
#include <stdint.h>

#include "evm.h"
#include "kerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (platform error codes, 0 is success). */
#define IPC_ERR_INVALID 0x875A8200u      /* an argument or record is malformed */
#define IPC_ERR_NOT_INIT 0x875A8400u     /* ipc_init_v2 has not been called */
#define IPC_ERR_NO_CONN 0x875A8600u      /* unknown connection handle, or the connection is closing */
#define IPC_ERR_NO_BUFFER 0x875A8800u    /* unknown buffer handle, or no memory for a buffer */
#define IPC_ERR_CONN_REFUSED 0x875A8A00u /* nobody accepts connections at the end point */
#define IPC_ERR_PEER_CLOSED 0x875A8C00u  /* the peer closed the connection or broke the framing */
#define IPC_ERR_AGAIN 0x875A8E00u        /* the call could not be done now: repeat it */
#define IPC_ERR_CLOSED 0x875A9000u       /* a send was not done: its connection closed first */

/* The largest message of the stand-in (frames announcing more break the connection). */
#define IPC_MAX_MSG_SIZE (64u * 1024u * 1024u)
/* MTU of new connections unless ipc_sim_set_mtu says otherwise: small, so that ordinary
 * traffic uses both send paths. */
#define IPC_DEFAULT_MTU 1024u
/* Send queue limit of a connection unless ipc_sim_set_send_queue_limit says otherwise: the
 * unsent messages of a connection take at most this many bytes, each counted with 256 bytes
 * for its records (see ipc_send_v2). */
#define IPC_DEFAULT_SEND_QUEUE_LIMIT (8u * 1024u * 1024u)
/* How long a graceful disconnect may go without writing a byte before it ends as an abort,
 * unless ipc_sim_set_drain_timeout says otherwise. */
#define IPC_DEFAULT_DRAIN_TIMEOUT_MS 5000u
/* The most buffers (ipc_send_v2) or segments (ipc_sendv_v2) in one message. */
#define IPC_MAX_SEGMENTS 16u

typedef uint64_t ipc_conn_hdl_t; /* 0 is never a connection */
typedef uint64_t ipc_buf_hdl_t;  /* 0 is never a buffer */

/* Resource profile of an application, nine 32-bit words whose meaning belongs to the
 * platform; the stand-in requires one to be given and reads nothing from it. */
typedef struct ipc_app_profile {
    uint32_t value[9];
} ipc_app_profile_t;

/* ipc_init_v2 */
typedef struct ipc_init_params {
    ipc_app_profile_t *app_profile; /* 0 */
    uint32_t flags;                 /* 8: 0 */
    uint32_t version;               /* 12: 1 */
    evm_t *evm;                     /* 16: event manager of the library's own work */
    uint16_t app_tag;               /* 24: the application's platform tag */
} ipc_init_params_t;

/* Event callback of a connection. The application stores its result for the event through
 * result (0: handled), which is preset to IPC_EVENT_UNHANDLED; the stand-in counts the events
 * left unhandled (ipc_sim.h). reserved is preset to 0 and not read. */
#define IPC_EVENT_UNHANDLED 0xFFFFFFFFu
typedef void (*ipc_event_cb_t)(ipc_conn_hdl_t conn_hdl, uint32_t status, void *event, void *ctx, uint32_t *result,
                               uint32_t *reserved);

/* ipc_connect_v2 */
typedef struct ipc_conn_params {
    uint64_t flags;                 /* 0: 0 */
    uint64_t instance;              /* 8: all ones: any instance of the service */
    char service_name[256];         /* 16 */
    void *ctx;                      /* 272: handed to event_cb */
    ipc_event_cb_t event_cb;        /* 280 */
    evm_t *evm;                     /* 288: every event of the connection comes from its dispatch */
    uint32_t conn_class;            /* 296 */
    uint32_t reserved0;             /* 300 */
    ipc_app_profile_t *app_profile; /* 304 */
    uint32_t reserved1;             /* 312: 0 */
    uint16_t app_tag;               /* 316 */
} ipc_conn_params_t;

/* ipc_send_v2: one descriptor per IPC buffer; the buffers of one call make one message. */
#define IPC_SEND_DESC_BUFFER 1u
typedef struct ipc_send_desc {
    uint32_t kind; /* 0: IPC_SEND_DESC_BUFFER */
    uint32_t reserved;
    ipc_buf_hdl_t buf_hdl; /* 8 */
    uint32_t len;          /* 16: bytes of the buffer to send */
    uint32_t reserved2;
} ipc_send_desc_t;

/* ipc_sendv_v2: one segment of the caller's memory. */
typedef struct ipc_iovec {
    const void *base;
    uint64_t len;
} ipc_iovec_t;

/* Event records; every one begins with the type. */
enum ipc_event_type {
    IPC_EVENT_CONNECTED = 0,
    IPC_EVENT_MSG = 4,
    IPC_EVENT_CLOSED = 8,
    IPC_EVENT_SEND_STATUS = 10,
    IPC_EVENT_ALLOC_REQ = 15,
    IPC_EVENT_RELEASE_REQ = 16,
};

typedef struct ipc_event {
    uint32_t type;
} ipc_event_t;

typedef struct ipc_event_connected {
    uint32_t type; /* 0 */
    uint32_t reserved0;
    uint64_t instance;      /* 8: as in the connection parameters */
    char service_name[256]; /* 16 */
    uint8_t reserved1[24];  /* 272 */
    ipc_conn_hdl_t con_hdl; /* 296 */
    uint32_t status;        /* 304 */
    uint32_t reserved2;
} ipc_event_connected_t;

typedef struct ipc_event_msg {
    uint32_t type; /* 4 */
    uint32_t reserved;
    ipc_conn_hdl_t con_hdl; /* 8 */
    ipc_buf_hdl_t buf_hdl;  /* 16: for ipc_get_buffer_datap, during the callback */
    uint64_t len;           /* 24 */
} ipc_event_msg_t;

typedef struct ipc_event_closed {
    uint32_t type; /* 8 */
    uint32_t reserved;
    uint32_t status; /* 8: 0 after ipc_disconnect_v2, else why the connection ended */
    uint32_t reserved2;
    ipc_conn_hdl_t con_hdl; /* 16 */
} ipc_event_closed_t;

typedef struct ipc_event_send_status {
    uint32_t type; /* 10 */
    uint32_t reserved;
    void *send_ctx;  /* 8: as given to the send call */
    uint32_t status; /* 16 */
    uint32_t reserved2;
} ipc_event_send_status_t;

/* IPC_EVENT_ALLOC_REQ: the application stores size zero-filled bytes (or NULL) at ptr.
 * IPC_EVENT_RELEASE_REQ: the application releases ptr and stores NULL there. Memory that an
 * application leaves NULL is provided by the library itself. */
typedef struct ipc_event_mem {
    uint32_t type; /* 15 or 16 */
    uint32_t reserved;
    uint32_t size; /* 8 */
    uint32_t reserved2;
    void *ptr; /* 16 */
} ipc_event_mem_t;

/* Initialises the library for this process (again: replaces the parameters). 0 or
 * IPC_ERR_INVALID (no profile, no event manager). */
PLATFORM_NODISCARD uint32_t ipc_init_v2(const ipc_init_params_t *params);

/* Starts a connection to the end point that ep_desc describes (ep_len bytes, as the service
 * directory gave it). 0 when the attempt started; its outcome comes as IPC_EVENT_CONNECTED. */
PLATFORM_NODISCARD uint32_t ipc_connect_v2(const ipc_conn_params_t *params, const void *ep_desc, int32_t ep_len);

/* Closes a connection: mode IPC_DISCONNECT_ABORT drops unsent messages (their send status
 * reports IPC_ERR_CLOSED), IPC_DISCONNECT_GRACEFUL sends them first. IPC_EVENT_CLOSED with
 * status 0 follows. IPC_ERR_AGAIN asks the caller to repeat the call.
 * While a graceful close sends what is queued, the connection goes on reading, and messages
 * that arrive are delivered as before; another graceful call changes nothing (0), an abort
 * ends it at once. One that writes nothing for the drain time-out
 * (IPC_DEFAULT_DRAIN_TIMEOUT_MS) ends as an abort. */
#define IPC_DISCONNECT_ABORT 1u
#define IPC_DISCONNECT_GRACEFUL 2u
PLATFORM_NODISCARD uint32_t ipc_disconnect_v2(ipc_conn_hdl_t conn_hdl, uint32_t mode);

/* The largest message that ipc_send_v2 accepts on the connection. */
PLATFORM_NODISCARD uint32_t ipc_get_conn_mtu(ipc_conn_hdl_t conn_hdl, uint32_t *mtu);

/* A new IPC buffer of len bytes (at most IPC_MAX_MSG_SIZE), released with
 * ipc_release_buffer. */
PLATFORM_NODISCARD uint32_t ipc_get_buffer_v2(uint32_t len, ipc_buf_hdl_t *buf_hdl, void **datap);
/* Releases a buffer from ipc_get_buffer_v2; unsent_len tells how many of its bytes were
 * never sent (the platform accounts for them). */
PLATFORM_NODISCARD uint32_t ipc_release_buffer(uint32_t unsent_len, ipc_buf_hdl_t buf_hdl);
/* The bytes of a buffer: one from ipc_get_buffer_v2, or a received one during its event. */
PLATFORM_NODISCARD uint32_t ipc_get_buffer_datap(ipc_buf_hdl_t buf_hdl, void **datap);

/* Sends the ndescs buffers as one message (at most the MTU in all). 0 when accepted;
 * IPC_EVENT_SEND_STATUS with send_ctx follows, after which the buffers may be released.
 * IPC_ERR_AGAIN, with nothing sent, when the connection's unsent messages would go above its
 * send queue limit (IPC_DEFAULT_SEND_QUEUE_LIMIT; a message is always taken into an empty
 * queue): the peer does not read fast enough, and the call may be repeated later.
 * flags: 0. */
PLATFORM_NODISCARD uint32_t ipc_send_v2(ipc_conn_hdl_t conn_hdl, const ipc_send_desc_t *descs, uint32_t ndescs,
                                        uint32_t flags, void *send_ctx);
/* Sends iovcnt segments of the caller's memory as nmsgs (1) message, of any size up to
 * IPC_MAX_MSG_SIZE. Like ipc_send_v2 otherwise. */
PLATFORM_NODISCARD uint32_t ipc_sendv_v2(ipc_conn_hdl_t conn_hdl, const ipc_iovec_t *iov, uint32_t iovcnt,
                                         uint32_t nmsgs, uint32_t flags, void *send_ctx);

#ifdef __cplusplus
}
#endif

#endif
