/*
 * Test-control surface of the system-message stand-in: every tamo_errmsg() call is kept until
 * tamo_sim_clear(). Never used by the product.
 */
#ifndef ORBIN_PLATFORM_TAMO_SIM_H
#define ORBIN_PLATFORM_TAMO_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "tamo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A value that reached tamo_errmsg(): a text (text may be NULL when a NULL pointer came) or a
 * number (an alarm state, or the int of a %d). */
typedef struct tamo_sim_value {
    int is_text;
    const char *text;
    int64_t number;
} tamo_sim_value_t;

/* One kept call; the pointers are valid only while the visitor runs. */
typedef struct tamo_sim_call {
    const tamo_msg_rec_t *rec;
    int severity;
    const char *text; /* the formatted text */
    const char *line; /* the line written to syslog(3) */
    const tamo_sim_value_t *values;
    size_t value_count;
} tamo_sim_call_t;

typedef void (*tamo_sim_visit_fn)(const tamo_sim_call_t *call, void *ctx);

/* Calls visit for every kept call, oldest first. The visitor must not call tamo_errmsg(). */
void tamo_sim_visit(tamo_sim_visit_fn visit, void *ctx);
/* Forgets every kept call. */
void tamo_sim_clear(void);

#ifdef __cplusplus
}
#endif

#endif
