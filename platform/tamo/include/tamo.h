/*
 * System messages of the platform: a message record describes one message of a component's
 * catalogue; tamo_errmsg() formats the record's text with the values that follow and writes the
 * line to syslog(3) as
 *
 *     %<facility>-<group>-<severity>-<mnemonic>: <text>
 *
 * The format text knows two conversions only, %s (a NUL-terminated text) and %d (an int);
 * anything else in it is printed as it stands. A record whose attributes carry TAMO_ATTR_ALARM
 * is an alarm: its first value is the alarm state (an unsigned int), and the format values come
 * after it.
 */
#ifndef ORBIN_PLATFORM_TAMO_H
#define ORBIN_PLATFORM_TAMO_H

#include <stddef.h>
#include <stdint.h>

#include "kerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One message of a catalogue; 72 bytes, constant, kept by the component for its lifetime. */
typedef struct tamo_msg_rec {
    uint64_t reserved0;
    const char *fmt; /* format text */
    uint64_t reserved1;
    const char *facility; /* e.g. "ORBIN" */
    const char *group;    /* e.g. "INFRA" */
    const char *mnemonic; /* e.g. "DOCKER_RM_FAILED" */
    uint32_t attrs;       /* severity in bits 16 to 23, TAMO_ATTR_ALARM */
    uint32_t reserved2;
    uint64_t reserved3;
    uint32_t msg_id; /* component id in the upper 16 bits, message index in the lower 16 */
    uint32_t reserved4;
} tamo_msg_rec_t;

#define TAMO_ATTR_SEVERITY_SHIFT 16
#define TAMO_ATTR_SEVERITY_MASK 0x00ff0000u
#define TAMO_ATTR_ALARM 0x80000000u

/* Formats and logs one message; the values follow the record's format text (alarm state
 * first for an alarm record). Returns 0, or -1 when rec is NULL (nothing is logged). */
PLATFORM_NODISCARD int tamo_errmsg(const tamo_msg_rec_t *rec, int severity, ...);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(tamo_msg_rec_t) == 72, "message record layout");
static_assert(offsetof(tamo_msg_rec_t, fmt) == 8 && offsetof(tamo_msg_rec_t, facility) == 24 &&
                  offsetof(tamo_msg_rec_t, group) == 32 && offsetof(tamo_msg_rec_t, mnemonic) == 40 &&
                  offsetof(tamo_msg_rec_t, attrs) == 48 && offsetof(tamo_msg_rec_t, msg_id) == 64,
              "message record layout");
#else
_Static_assert(sizeof(tamo_msg_rec_t) == 72, "message record layout");
#endif

#endif
