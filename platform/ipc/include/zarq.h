/*
 * Service directory of the platform stand-in.
 *
 * A service is registered as a file named after it in the platform directory
 * ($ORBIN_PLATFORM_DIR, default ZARQ_DEFAULT_DIR), holding its IPC end point (the path of its
 * Unix socket), its HA role and the registering process:
 *
 *     socket /tmp/orbin-platform/orbin.sock
 *     role 1
 *     pid 4242
 *
 * The directory belongs to one user: it is used only when it is a real directory (not a
 * symbolic link) owned by the calling user (by root for root) and not writable by group or
 * others; otherwise every call that needs it fails with ZARQ_ERR_UNSAFE_DIR and
 * zarq_platform_dir_error() says what is wrong. Only regular files of the directory's owner are
 * read as registrations, a record whose pid is not a valid process id is ignored, and a
 * registration is written to a new file that is then renamed into place.
 *
 * Service names are 1 to 255 characters of [A-Za-z0-9_.-], not starting with a dot.
 * Clients call zarq_init_v2 once, wait for its ZARQ_NOTIFY_IPC_INIT_STATUS notification, and
 * then look services up with zarq_lookup_ipc_service.
 */
#ifndef ORBIN_PLATFORM_ZARQ_H
#define ORBIN_PLATFORM_ZARQ_H

#include <stdint.h>

#include "evm.h"
#include "kerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARQ_DEFAULT_DIR "/tmp/orbin-platform"

/* Result codes (platform error codes, 0 is success). */
#define ZARQ_ERR_INVALID 0xA1248200u     /* an argument or record is malformed */
#define ZARQ_ERR_NOT_INIT 0xA1248400u    /* zarq_init_v2 has not been called */
#define ZARQ_ERR_NOT_FOUND 0xA1248600u   /* (lookup status) no such service */
#define ZARQ_ERR_IO 0xA1248800u          /* the platform directory cannot be created or written */
#define ZARQ_ERR_UNSAFE_DIR 0xA1248A00u  /* the platform directory is not private to this user */
#define ZARQ_ERR_UNAVAILABLE 0xA124F200u /* the directory cannot be reached */

/* HA roles of a registered service. */
enum zarq_ha_role { HAROLE_NONE = 0, HAROLE_ACTIVE = 1, HAROLE_STANDBY = 2 };

/* Service types of zarq_lookup_ipc_service. */
#define ZARQ_SERVICE_IPC 4u

/* Notification types of the directory's callback. */
#define ZARQ_NOTIFY_IPC_INIT_STATUS 8u

/* ZARQ_NOTIFY_IPC_INIT_STATUS: one entry. */
typedef struct zarq_init_status {
    uint32_t status; /* 0: the directory is ready */
} zarq_init_status_t;

typedef void (*zarq_notify_cb_t)(uint32_t type, void *data, void *ctx, uint32_t num_entries);

/* A service: the query of a lookup (name and instance) and each of its results. */
typedef struct zarq_service_info {
    uint8_t reserved0[264];
    void *ep_desc;       /* 264: the end point, for ipc_connect_v2 */
    int32_t ep_desc_len; /* 272 */
    uint32_t reserved1;
    uint64_t owner_pid; /* 280: the registering process */
    uint64_t reserved2;
    uint64_t instance; /* 296: all ones in a query: any instance */
    char name[256];    /* 304 */
    uint8_t reserved3[260];
    uint32_t ha_role; /* 820: enum zarq_ha_role */
} zarq_service_info_t;

/* Starts the directory client; 0 when ZARQ_NOTIFY_IPC_INIT_STATUS will follow through cb
 * from evm's dispatch. */
PLATFORM_NODISCARD uint32_t zarq_init_v2(evm_t *evm, zarq_notify_cb_t cb, void *ctx);

/* Looks up the service named in query. On 0 the call itself worked and *status tells whether
 * the service was found (0) or not (ZARQ_ERR_NOT_FOUND); found services are returned in a
 * new array of at most max_results entries (*results, *num_results), which the caller gives
 * back with zarq_free_service_info whatever the outcome. ZARQ_ERR_UNSAFE_DIR when the platform
 * directory cannot be trusted. */
PLATFORM_NODISCARD uint32_t zarq_lookup_ipc_service(const uint32_t *service_type, const zarq_service_info_t *query,
                                                    uint32_t *status, uint32_t max_results,
                                                    zarq_service_info_t **results, uint32_t *num_results);
void zarq_free_service_info(zarq_service_info_t *results, uint32_t num_results);

/* Server side: registers a service reached at the Unix socket socket_path, in role ha_role,
 * replacing an earlier registration of the name. 0, ZARQ_ERR_INVALID, ZARQ_ERR_UNSAFE_DIR or
 * ZARQ_ERR_IO. */
PLATFORM_NODISCARD uint32_t zarq_register_ipc_service(const char *name, const char *socket_path, uint32_t ha_role);
/* Removes a registration; 0 also when there was none. */
PLATFORM_NODISCARD uint32_t zarq_unregister_ipc_service(const char *name);

/* The platform directory: $ORBIN_PLATFORM_DIR when set and not empty, else ZARQ_DEFAULT_DIR.
 * Registering creates it (mode 0700) when it is missing. */
const char *zarq_platform_dir(void);
/* Why the platform directory was last refused (ZARQ_ERR_UNSAFE_DIR, ZARQ_ERR_IO), naming it and
 * what is wrong with it; "" before any refusal. Valid until the next call of this library. */
const char *zarq_platform_dir_error(void);

#ifdef __cplusplus
}
#endif

#endif
