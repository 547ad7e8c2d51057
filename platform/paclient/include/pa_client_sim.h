/*
 * Test-control surface of the port-arbitration stand-in. Never used by the product.
 *
 * Every pa_client_open() and pa_client_bind() call is recorded, with its records as bytes, and
 * answered with the next code queued by the test (0 when none is queued). Every open makes a
 * client, whatever code it returns; the client handle is stored for the caller only with code 0.
 * The connection and error callbacks of a client run only when a test triggers them; they are
 * posted to the client's event manager and run from its dispatch.
 */
#ifndef ORBIN_PLATFORM_PA_CLIENT_SIM_H
#define ORBIN_PLATFORM_PA_CLIENT_SIM_H

#include "pa_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pa_sim_open {
    uint32_t client_id;
    uint32_t flags;
    evm_t *evm;
    pa_client_hdl_t client; /* the client made by the call */
    uint32_t code;          /* what the call returned */
} pa_sim_open_t;

typedef struct pa_sim_bind {
    pa_client_hdl_t handle;
    uint32_t mode;
    uint32_t count;
    const uint8_t *records; /* count * PA_BIND_REC_SIZE bytes (none when records was NULL) */
    size_t records_size;
    uint32_t code;
} pa_sim_bind_t;

typedef void (*pa_sim_open_visit_fn)(const pa_sim_open_t *call, void *ctx);
typedef void (*pa_sim_bind_visit_fn)(const pa_sim_bind_t *call, void *ctx);

/* Forgets recorded calls, queued codes and untriggered callbacks; no client is the latest
 * afterwards. Clients stay valid (their handles may still be held). */
void pa_sim_reset(void);
/* Queues the code that the next pa_client_open() / pa_client_bind() call returns. */
void pa_sim_answer_open(uint32_t code);
void pa_sim_answer_bind(uint32_t code);
/* Calls visit for every recorded call, oldest first; pointers are valid during the visit only.
 * The visitor must not call the library. */
void pa_sim_visit_opens(pa_sim_open_visit_fn visit, void *ctx);
void pa_sim_visit_binds(pa_sim_bind_visit_fn visit, void *ctx);
/* The client made by the latest pa_client_open() since the last reset, or NULL. */
pa_client_hdl_t pa_sim_latest_client(void);
/* Posts the client's connection callback with (handle, status), or its error callback with
 * (handle, error), to the client's event manager. 0, or -ENOENT for an unknown client. */
PLATFORM_NODISCARD int pa_sim_connect(pa_client_hdl_t client, pa_client_hdl_t handle, uint32_t status);
PLATFORM_NODISCARD int pa_sim_error(pa_client_hdl_t client, pa_client_hdl_t handle, int error);

#ifdef __cplusplus
}
#endif

#endif
