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

/* One message of a catalogue (72 bytes where pointers take 8 bytes), constant, kept by the
 * component for its lifetime. */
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

/* Layout: the 64-bit fields sit where the record gives them on every target; the pointers take
 * the target's width, so the members after them move with it. Where pointers take 8 bytes the
 * record is 72 bytes, with the attributes at 48 and the message id at 64. */
#define TAMO_REC_OFFSET(member) offsetof(tamo_msg_rec_t, member)
#define TAMO_REC_ALIGN_U64(offset) (((offset) + __alignof__(uint64_t) - 1) / __alignof__(uint64_t) * __alignof__(uint64_t))
#define TAMO_REC_LAYOUT_HOLDS                                                                                          \
    (TAMO_REC_OFFSET(fmt) == 8 && TAMO_REC_OFFSET(reserved1) == TAMO_REC_ALIGN_U64(8 + sizeof(void *)) &&            \
     TAMO_REC_OFFSET(facility) == TAMO_REC_OFFSET(reserved1) + 8 &&                                                   \
     TAMO_REC_OFFSET(group) == TAMO_REC_OFFSET(facility) + sizeof(void *) &&                                          \
     TAMO_REC_OFFSET(mnemonic) == TAMO_REC_OFFSET(group) + sizeof(void *) &&                                          \
     TAMO_REC_OFFSET(attrs) == TAMO_REC_OFFSET(mnemonic) + sizeof(void *) &&                                          \
     TAMO_REC_OFFSET(reserved3) == TAMO_REC_ALIGN_U64(TAMO_REC_OFFSET(attrs) + 8) &&                                  \
     TAMO_REC_OFFSET(msg_id) == TAMO_REC_OFFSET(reserved3) + 8 && sizeof(tamo_msg_rec_t) == TAMO_REC_OFFSET(msg_id) + 8)
#define TAMO_REC_LP64_OFFSETS_HOLD                                                                                     \
    (sizeof(void *) != 8 || (sizeof(tamo_msg_rec_t) == 72 && TAMO_REC_OFFSET(facility) == 24 &&                       \
                             TAMO_REC_OFFSET(attrs) == 48 && TAMO_REC_OFFSET(msg_id) == 64))
#ifdef __cplusplus
static_assert(TAMO_REC_LAYOUT_HOLDS && TAMO_REC_LP64_OFFSETS_HOLD, "message record layout");
#else
_Static_assert(TAMO_REC_LAYOUT_HOLDS && TAMO_REC_LP64_OFFSETS_HOLD, "message record layout");
#endif

#endif
