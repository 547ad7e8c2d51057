/**
 * wexl - wire messages of the orbin request protocol: schema, records and codec
 *
 * Wire messages of the orbin request protocol: schema, records and codec.
 *
 * Every message exchanged with the application manager's server is one `msg` in Protocol
 * Buffers wire format. The schema below is the only description of the 37 message types:
 * the record types, their presence bits, the exported functions and the library's codec
 * tables are all expanded from it.
 *
 * Records. Each message has a plain record `wexl_<message>`: one member per field, in
 * field-number order (u32 -> uint32_t, u64 -> uint64_t, string -> char *, message -> the
 * embedded record by value), followed by the presence set `present` (uint8_t; uint16_t in
 * wexl_req; uint32_t in wexl_resp). Bit n of `present` belongs to the n-th member, counted
 * from 0; WEXL_PRESENT_BIT(message, member) is its mask. A string is written only when its
 * bit is set and its pointer is non-null. An embedded message is written when its bit is set
 * (even if empty) or when anything inside it is present. Strings belong to the record.
 *
 * Functions, for every message M (examples: wexl_status_encode_ext, wexl_msg_decode_ext):
 *
 *   size_t  wexl_M_encode_ext(const wexl_M *rec, uint8_t *buf, size_t len,
 *                             wexl_segment_t *segs, uint32_t *num_segs);
 *       Encodes into buf (NULL and 0 for a size-only pass) and returns the full encoded
 *       size, whatever len was. Bytes are stored only below len; a string that does not end
 *       within the buffer is not copied at all. With num_segs given (capacity on entry), the
 *       segments of every message of nonzero size are listed innermost first, the whole
 *       message last; *num_segs returns their count, which exceeds the capacity when segs
 *       was too short.
 *
 *   int32_t wexl_M_decode_ext(wexl_M *rec, const uint8_t *buf, size_t len,
 *                             wexl_alloc_fn alloc, void *ctx);
 *       Clears rec (it must own no strings) and decodes into it; strings are allocated
 *       through alloc(size, ctx). Results (orbin_errors.h): 0; -1 (WEXL_ERR_TRUNCATED) input
 *       ends inside a varint, or a string or embedded message runs past the input; -2
 *       (WEXL_ERR_BAD_SKIP) an unknown field with wire type 3, 4, 6 or 7; -3
 *       (WEXL_ERR_WRONG_WIRE_TYPE) a known field with the wrong wire type; -4
 *       (WEXL_ERR_NO_MEMORY) no allocate function, or it returned NULL; -5
 *       (WEXL_ERR_REPEATED_STRING) a string field occurs twice in one record. After a
 *       failure rec may own the strings read so far: release them with wexl_M_free_ext.
 *       A later occurrence of an embedded field replaces the earlier one. When alloc is
 *       util_infalloc (whose memory goes back with the standard free) the strings of the
 *       replaced occurrence are freed; with any other allocate function the decoder cannot
 *       give them back, and they stay allocated through that allocator.
 *
 *   int32_t wexl_M_duplicate(wexl_M *dst, const wexl_M *src, wexl_alloc_fn alloc, void *ctx);
 *       Deep copy member by member into dst (which must own nothing). 0, or -4
 *       (WEXL_ERR_NO_MEMORY) when a string could not be allocated: that member is then NULL
 *       with its bit clear, and the copy goes on; release dst with wexl_M_free_ext in either
 *       case.
 *
 *   void    wexl_M_free_ext(wexl_M *rec, wexl_free_fn free_fn, void *ctx);
 *       Gives every non-null string at every depth to free_fn(ptr, ctx) and nulls it; the
 *       record itself, its integers and its bits are left as they are. A NULL free_fn
 *       releases nothing.
 *
 * Messages that hold no string at any depth (WEXL_OWNS_NOTHING below) have no allocate
 * arguments: wexl_M_decode_ext(rec, buf, len) and wexl_M_duplicate(dst, src); their
 * duplicate always returns 0 and their free_ext does nothing.
 *
 * Wire format: standard Protocol Buffers. Integers are unsigned varints (a 32-bit member
 * takes at most 5 bytes, a 64-bit one at most 10; exit_code is the pattern of a signed value
 * and is not sign-extended); strings and embedded messages are length-delimited. Fields are
 * written in field-number order, each at most once, with the shortest varints.
 */
#ifndef ORBIN_WEXL_H
#define ORBIN_WEXL_H

#include <stddef.h>
#include <stdint.h>

#include "orbin_api_export.h"
#include "orbin_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One encoded message inside the output buffer. */
typedef struct wexl_segment {
    const void *start;
    size_t length;
} wexl_segment_t;

/* Allocation pair of the decoder, the copy and the release. */
typedef void *(*wexl_alloc_fn)(size_t size, void *ctx);
typedef void (*wexl_free_fn)(void *ptr, void *ctx);

/*
 * Schema. WEXL_FIELDS_<message>(F, m) calls F(m, field number, member, kind, embedded message)
 * once per field, in field-number order; kinds are U32, U64, STR and MSG, and the last
 * argument names the embedded message of a MSG field (it is `_` otherwise). The lists are laid
 * out by hand, one field or a few short ones a line, so the formatter leaves them alone.
 */
/* clang-format off */
#define WEXL_FIELDS_status(F, m) F(m, 1, rc, U32, _)
#define WEXL_FIELDS_error_resp(F, m) F(m, 2, status, MSG, status)
#define WEXL_FIELDS_client_profile(F, m) \
    F(m, 1, param1, STR, _) F(m, 2, param2, U64, _) F(m, 3, param3, U64, _)

#define WEXL_FIELDS_CLIENT_ID(F, m) F(m, 1, client_id, STR, _)
#define WEXL_FIELDS_client_reg_req WEXL_FIELDS_CLIENT_ID
#define WEXL_FIELDS_client_unreg_req WEXL_FIELDS_CLIENT_ID
#define WEXL_FIELDS_app_reg_req(F, m) \
    F(m, 1, app_id, STR, _) F(m, 2, image, STR, _) F(m, 3, run_cmd, STR, _) F(m, 4, run_opts, STR, _)
#define WEXL_FIELDS_APP_ID(F, m) F(m, 1, app_id, STR, _)
#define WEXL_FIELDS_app_unreg_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_activate_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_deactivate_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_start_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_stop_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_kill_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_get_info_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_get_stats_req WEXL_FIELDS_APP_ID
#define WEXL_FIELDS_app_copy_req(F, m)                                                        \
    F(m, 1, source_fs, STR, _) F(m, 2, source_path, STR, _) F(m, 3, dest_fs, STR, _)        \
    F(m, 4, dest_path, STR, _)
#define WEXL_FIELDS_app_exec_req(F, m) F(m, 1, app_id, STR, _) F(m, 2, command, STR, _)
#define WEXL_FIELDS_app_set_ports_priority_req(F, m) \
    F(m, 1, app_id, STR, _) F(m, 2, param2, U32, _) F(m, 3, param3, U32, _) F(m, 4, param4, STR, _)

#define WEXL_FIELDS_STATUS_ONLY(F, m) F(m, 1, status, MSG, status)
#define WEXL_FIELDS_client_reg_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_client_unreg_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_reg_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_unreg_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_activate_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_deactivate_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_start_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_stop_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_kill_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_copy_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_set_ports_priority_resp WEXL_FIELDS_STATUS_ONLY
#define WEXL_FIELDS_app_exec_resp(F, m)                                                      \
    F(m, 1, status, MSG, status) F(m, 2, exit_code, U32, _) F(m, 3, stdout, STR, _)          \
    F(m, 4, stderr, STR, _)
#define WEXL_FIELDS_app_info(F, m) F(m, 1, conf_state, U32, _) F(m, 2, state, U32, _)
#define WEXL_FIELDS_app_get_info_resp(F, m) F(m, 1, status, MSG, status) F(m, 2, info, MSG, app_info)
#define WEXL_FIELDS_app_stats(F, m)                                                          \
    F(m, 1, cpu_perc, STR, _) F(m, 2, mem_usage, STR, _) F(m, 3, net_io, STR, _)             \
    F(m, 4, block_io, STR, _) F(m, 5, mem_perc, STR, _) F(m, 6, pids, STR, _)
#define WEXL_FIELDS_app_get_stats_resp(F, m) \
    F(m, 1, status, MSG, status) F(m, 2, stats, MSG, app_stats)
#define WEXL_FIELDS_notif(F, m) F(m, 1, type, U32, _)

/* A request body's field number is its req.type value plus 2. */
#define WEXL_FIELDS_req(F, m)                                                                \
    F(m, 1, request_id, U64, _) F(m, 2, type, U32, _)                                        \
    F(m, 3, client_reg_req, MSG, client_reg_req)                                             \
    F(m, 4, client_unreg_req, MSG, client_unreg_req)                                         \
    F(m, 5, app_reg_req, MSG, app_reg_req)                                                   \
    F(m, 6, app_unreg_req, MSG, app_unreg_req)                                               \
    F(m, 7, app_activate_req, MSG, app_activate_req)                                         \
    F(m, 8, app_deactivate_req, MSG, app_deactivate_req)                                     \
    F(m, 9, app_start_req, MSG, app_start_req)                                               \
    F(m, 10, app_stop_req, MSG, app_stop_req)                                                \
    F(m, 11, app_kill_req, MSG, app_kill_req)                                                \
    F(m, 12, app_copy_req, MSG, app_copy_req)                                                \
    F(m, 13, app_get_info_req, MSG, app_get_info_req)                                        \
    F(m, 14, app_get_stats_req, MSG, app_get_stats_req)                                      \
    F(m, 15, app_exec_req, MSG, app_exec_req)                                                \
    F(m, 16, app_set_ports_priority_req, MSG, app_set_ports_priority_req)

/* A response body's field number is its resp.type value plus 2. */
#define WEXL_FIELDS_resp(F, m)                                                               \
    F(m, 1, request_id, U64, _) F(m, 2, type, U32, _)                                        \
    F(m, 3, error_resp, MSG, error_resp)                                                     \
    F(m, 4, client_reg_resp, MSG, client_reg_resp)                                           \
    F(m, 5, client_unreg_resp, MSG, client_unreg_resp)                                       \
    F(m, 6, app_reg_resp, MSG, app_reg_resp)                                                 \
    F(m, 7, app_unreg_resp, MSG, app_unreg_resp)                                             \
    F(m, 8, app_activate_resp, MSG, app_activate_resp)                                       \
    F(m, 9, app_deactivate_resp, MSG, app_deactivate_resp)                                   \
    F(m, 10, app_start_resp, MSG, app_start_resp)                                            \
    F(m, 11, app_stop_resp, MSG, app_stop_resp)                                              \
    F(m, 12, app_kill_resp, MSG, app_kill_resp)                                              \
    F(m, 13, app_copy_resp, MSG, app_copy_resp)                                              \
    F(m, 14, app_get_info_resp, MSG, app_get_info_resp)                                      \
    F(m, 15, app_get_stats_resp, MSG, app_get_stats_resp)                                    \
    F(m, 16, app_exec_resp, MSG, app_exec_resp)                                              \
    F(m, 17, app_set_ports_priority_resp, MSG, app_set_ports_priority_resp)

/* msg.type: 1 request, 2 response. */
#define WEXL_FIELDS_msg(F, m) \
    F(m, 1, type, U32, _) F(m, 2, req, MSG, req) F(m, 3, resp, MSG, resp) F(m, 4, notif, MSG, notif)

/*
 * Every message, embedded ones before those that hold them: X(message, presence set type,
 * WEXL_OWNS_STRINGS or WEXL_OWNS_NOTHING). The library checks both against the fields when it
 * builds its tables: the smallest set with a bit per member, and strings held at some depth.
 */
#define WEXL_MESSAGES(X)                                                                     \
    X(status, uint8_t, WEXL_OWNS_NOTHING)                                                    \
    X(error_resp, uint8_t, WEXL_OWNS_NOTHING)                                                \
    X(client_profile, uint8_t, WEXL_OWNS_STRINGS)                                            \
    X(client_reg_req, uint8_t, WEXL_OWNS_STRINGS)                                            \
    X(client_unreg_req, uint8_t, WEXL_OWNS_STRINGS)                                          \
    X(app_reg_req, uint8_t, WEXL_OWNS_STRINGS)                                               \
    X(app_unreg_req, uint8_t, WEXL_OWNS_STRINGS)                                             \
    X(app_activate_req, uint8_t, WEXL_OWNS_STRINGS)                                          \
    X(app_deactivate_req, uint8_t, WEXL_OWNS_STRINGS)                                        \
    X(app_start_req, uint8_t, WEXL_OWNS_STRINGS)                                             \
    X(app_stop_req, uint8_t, WEXL_OWNS_STRINGS)                                              \
    X(app_kill_req, uint8_t, WEXL_OWNS_STRINGS)                                              \
    X(app_copy_req, uint8_t, WEXL_OWNS_STRINGS)                                              \
    X(app_get_info_req, uint8_t, WEXL_OWNS_STRINGS)                                          \
    X(app_get_stats_req, uint8_t, WEXL_OWNS_STRINGS)                                         \
    X(app_exec_req, uint8_t, WEXL_OWNS_STRINGS)                                              \
    X(app_set_ports_priority_req, uint8_t, WEXL_OWNS_STRINGS)                                \
    X(client_reg_resp, uint8_t, WEXL_OWNS_NOTHING)                                           \
    X(client_unreg_resp, uint8_t, WEXL_OWNS_NOTHING)                                         \
    X(app_reg_resp, uint8_t, WEXL_OWNS_NOTHING)                                              \
    X(app_unreg_resp, uint8_t, WEXL_OWNS_NOTHING)                                            \
    X(app_activate_resp, uint8_t, WEXL_OWNS_NOTHING)                                         \
    X(app_deactivate_resp, uint8_t, WEXL_OWNS_NOTHING)                                       \
    X(app_start_resp, uint8_t, WEXL_OWNS_NOTHING)                                            \
    X(app_stop_resp, uint8_t, WEXL_OWNS_NOTHING)                                             \
    X(app_kill_resp, uint8_t, WEXL_OWNS_NOTHING)                                             \
    X(app_copy_resp, uint8_t, WEXL_OWNS_NOTHING)                                             \
    X(app_set_ports_priority_resp, uint8_t, WEXL_OWNS_NOTHING)                               \
    X(app_exec_resp, uint8_t, WEXL_OWNS_STRINGS)                                             \
    X(app_info, uint8_t, WEXL_OWNS_NOTHING)                                                  \
    X(app_get_info_resp, uint8_t, WEXL_OWNS_NOTHING)                                         \
    X(app_stats, uint8_t, WEXL_OWNS_STRINGS)                                                 \
    X(app_get_stats_resp, uint8_t, WEXL_OWNS_STRINGS)                                        \
    X(notif, uint8_t, WEXL_OWNS_NOTHING)                                                     \
    X(req, uint16_t, WEXL_OWNS_STRINGS)                                                      \
    X(resp, uint32_t, WEXL_OWNS_STRINGS)                                                     \
    X(msg, uint8_t, WEXL_OWNS_STRINGS)
/* clang-format on */

/* Records. */
#define WEXL_MEMBER_U32(name, sub) uint32_t name;
#define WEXL_MEMBER_U64(name, sub) uint64_t name;
#define WEXL_MEMBER_STR(name, sub) char *name;
#define WEXL_MEMBER_MSG(name, sub) struct wexl_##sub name;
#define WEXL_MEMBER(m, num, name, kind, sub) WEXL_MEMBER_##kind(name, sub)
#define WEXL_DECLARE_RECORD(m, present_type, owns)                                                                     \
    typedef struct wexl_##m {                                                                                          \
        WEXL_FIELDS_##m(WEXL_MEMBER, m) present_type present;                                                          \
    } wexl_##m;
WEXL_MESSAGES(WEXL_DECLARE_RECORD)

/* Presence bits: wexl_bit_<message>_<member> is the bit number. */
#define WEXL_BIT_NAME(m, num, name, kind, sub) wexl_bit_##m##_##name,
#define WEXL_DECLARE_BITS(m, present_type, owns) enum { WEXL_FIELDS_##m(WEXL_BIT_NAME, m) };
WEXL_MESSAGES(WEXL_DECLARE_BITS)
#define WEXL_PRESENT_BIT(m, member) (1u << wexl_bit_##m##_##member)

/* Functions. */
#define WEXL_DECLARE_ENCODE(m)                                                                                         \
    ORBIN_API size_t wexl_##m##_encode_ext(const wexl_##m *rec, uint8_t *buf, size_t len, wexl_segment_t *segs,        \
                                           uint32_t *num_segs);                                                        \
    ORBIN_API void wexl_##m##_free_ext(wexl_##m *rec, wexl_free_fn free_fn, void *ctx);
#define WEXL_DECLARE_WEXL_OWNS_STRINGS(m)                                                                              \
    WEXL_DECLARE_ENCODE(m)                                                                                             \
    ORBIN_NODISCARD ORBIN_API int32_t wexl_##m##_decode_ext(wexl_##m *rec, const uint8_t *buf, size_t len,             \
                                                            wexl_alloc_fn alloc, void *ctx);                           \
    ORBIN_NODISCARD ORBIN_API int32_t wexl_##m##_duplicate(wexl_##m *dst, const wexl_##m *src, wexl_alloc_fn alloc,    \
                                                           void *ctx);
#define WEXL_DECLARE_WEXL_OWNS_NOTHING(m)                                                                              \
    WEXL_DECLARE_ENCODE(m)                                                                                             \
    ORBIN_NODISCARD ORBIN_API int32_t wexl_##m##_decode_ext(wexl_##m *rec, const uint8_t *buf, size_t len);            \
    ORBIN_NODISCARD ORBIN_API int32_t wexl_##m##_duplicate(wexl_##m *dst, const wexl_##m *src);
#define WEXL_DECLARE_FUNCTIONS(m, present_type, owns) WEXL_DECLARE_##owns(m)
WEXL_MESSAGES(WEXL_DECLARE_FUNCTIONS)

#ifdef __cplusplus
}
#endif

#endif
