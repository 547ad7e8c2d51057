/*
 * Translation between orbin_msg_t and the wire record `msg`. One table per direction lists, for
 * each library type, the code of its body on the wire and the members that travel, in the order
 * in which a received message is checked; serialize, deserialize and the release of a received
 * record all walk the same tables.
 *
 * Words: a body's "code" is the value of req.type or resp.type that names it (the library's
 * own type is its "type"); "wire type" is only ever the protobuf wire type of a field.
 */
#include "orbin_api_gpb.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "orbin_assert.h"
#include "orbin_gpb_memory.h"
#include "orbin_util.h"
#include "wexl.h"
#include "wexl_tables.h"

namespace
{

using wexl::Kind;

// Whether a received message must carry a member.
enum class Need : uint8_t { REQUIRED, OPTIONAL };

// One member of a body: where it lives in the library record and in the wire body record, and
// the presence set (in the wire body record) and bit that mark it on the wire. Its kind is U32
// or STR.
struct MemberMap {
    uint16_t lib;
    uint16_t wire;
    uint16_t present;
    uint8_t mask;
    Kind kind;
    Need need;
};

struct BodyMap {
    uint32_t lib_type;  // the library type whose position in its table this is
    uint32_t wire_code; // the value of req.type or resp.type that names the body
    // A braced list in the table, whose array lives as long as the table does.
    std::initializer_list<MemberMap> members;
};

// The schema numbers the bodies of req and resp by their codes: a body's field number is its
// code plus 2, so its field is at position code + 1 (checked for every body below).
constexpr uint32_t code_of(const wexl::FieldDesc &body)
{
    return (body.key >> 3) - 2;
}
constexpr unsigned position_of_code(uint32_t code)
{
    return code + 1;
}
constexpr const wexl::FieldDesc &body_field(const wexl::MsgDesc &holder, uint32_t code)
{
    return holder.fields[position_of_code(code)];
}
constexpr bool bodies_at_their_codes(const wexl::MsgDesc &holder)
{
    for (unsigned i = 0; i < holder.count; ++i)
        if (holder.fields[i].kind == Kind::MSG && position_of_code(code_of(holder.fields[i])) != i)
            return false;
    return true;
}
static_assert(bodies_at_their_codes(wexl::table_req) && bodies_at_their_codes(wexl::table_resp));
// req and resp have their header members at the same positions.
static_assert(WEXL_PRESENT_BIT(req, request_id) == WEXL_PRESENT_BIT(resp, request_id) &&
              WEXL_PRESENT_BIT(req, type) == WEXL_PRESENT_BIT(resp, type));

// clang-format off
#define REQ_BODY(lib_type, wire_body, ...) \
    {lib_type, code_of(wexl::table_req.fields[wexl_bit_req_##wire_body]), {__VA_ARGS__}}
#define RESP_BODY(lib_type, wire_body, ...) \
    {lib_type, code_of(wexl::table_resp.fields[wexl_bit_resp_##wire_body]), {__VA_ARGS__}}
// clang-format on

// A member at wire_path (empty, or the embedded record holding it and a dot) in its wire body.
#define ORBIN_MEMBER(lib_record, lib_path, wire_body, wire_path, wire_message, member, kind, need)                     \
    MemberMap                                                                                                          \
    {                                                                                                                  \
        offsetof(lib_record, lib_path), offsetof(wexl_##wire_body, wire_path member),                                  \
            offsetof(wexl_##wire_body, wire_path present), WEXL_PRESENT_BIT(wire_message, member), Kind::kind,         \
            Need::need                                                                                                 \
    }

// A request member: the library's body member has the wire member's name.
#define REQ_MEMBER(lib_body, wire_body, member, kind, need)                                                            \
    ORBIN_MEMBER(orbin_req_t, lib_body.member, wire_body, , wire_body, member, kind, need)
// The status of a response: status.rc of the wire body, required in every type.
#define RESP_STATUS(lib_body, wire_body)                                                                               \
    ORBIN_MEMBER(orbin_resp_t, lib_body.status, wire_body, status., status, rc, U32, REQUIRED)
#define RESP_MEMBER(lib_body, wire_body, wire_path, wire_message, member, kind, need)                                  \
    ORBIN_MEMBER(orbin_resp_t, lib_body.member, wire_body, wire_path, wire_message, member, kind, need)

#define APP_ID_REQ(lib_type, lib_body, wire_body)                                                                      \
    REQ_BODY(lib_type, wire_body, REQ_MEMBER(lib_body, wire_body, app_id, STR, REQUIRED))
#define STATUS_RESP(lib_type, lib_body, wire_body) RESP_BODY(lib_type, wire_body, RESP_STATUS(lib_body, wire_body))

// Indexed by the library's request type. APP_SET_PORTS_PRIORITY_REQ is checked in the order
// app_id, param3, param4, param2.
constexpr BodyMap kRequests[] = {
    REQ_BODY(CLIENT_REG_REQ, client_reg_req, REQ_MEMBER(client_reg, client_reg_req, client_id, STR, REQUIRED)),
    REQ_BODY(CLIENT_UNREG_REQ, client_unreg_req, REQ_MEMBER(client_unreg, client_unreg_req, client_id, STR, REQUIRED)),
    REQ_BODY(APP_REG_REQ, app_reg_req, REQ_MEMBER(app_reg, app_reg_req, app_id, STR, REQUIRED),
             REQ_MEMBER(app_reg, app_reg_req, image, STR, REQUIRED),
             REQ_MEMBER(app_reg, app_reg_req, run_cmd, STR, OPTIONAL),
             REQ_MEMBER(app_reg, app_reg_req, run_opts, STR, OPTIONAL)),
    APP_ID_REQ(APP_UNREG_REQ, app_unreg, app_unreg_req),
    APP_ID_REQ(APP_ACTIVATE_REQ, app_activate, app_activate_req),
    APP_ID_REQ(APP_DEACTIVATE_REQ, app_deactivate, app_deactivate_req),
    APP_ID_REQ(APP_START_REQ, app_start, app_start_req),
    APP_ID_REQ(APP_STOP_REQ, app_stop, app_stop_req),
    APP_ID_REQ(APP_KILL_REQ, app_kill, app_kill_req),
    REQ_BODY(APP_COPY_REQ, app_copy_req, REQ_MEMBER(app_copy, app_copy_req, source_fs, STR, REQUIRED),
             REQ_MEMBER(app_copy, app_copy_req, source_path, STR, REQUIRED),
             REQ_MEMBER(app_copy, app_copy_req, dest_fs, STR, REQUIRED),
             REQ_MEMBER(app_copy, app_copy_req, dest_path, STR, REQUIRED)),
    REQ_BODY(APP_EXEC_REQ, app_exec_req, REQ_MEMBER(app_exec, app_exec_req, app_id, STR, REQUIRED),
             REQ_MEMBER(app_exec, app_exec_req, command, STR, REQUIRED)),
    APP_ID_REQ(APP_GET_INFO_REQ, app_get_info, app_get_info_req),
    APP_ID_REQ(APP_GET_STATS_REQ, app_get_stats, app_get_stats_req),
    REQ_BODY(APP_SET_PORTS_PRIORITY_REQ, app_set_ports_priority_req,
             REQ_MEMBER(app_set_ports_priority, app_set_ports_priority_req, app_id, STR, REQUIRED),
             REQ_MEMBER(app_set_ports_priority, app_set_ports_priority_req, param3, U32, REQUIRED),
             REQ_MEMBER(app_set_ports_priority, app_set_ports_priority_req, param4, STR, REQUIRED),
             REQ_MEMBER(app_set_ports_priority, app_set_ports_priority_req, param2, U32, REQUIRED)),
};

// Indexed by the library's response type (SEND_FAILED never goes on the wire).
constexpr BodyMap kResponses[] = {
    STATUS_RESP(ERROR_RESP, error, error_resp),
    STATUS_RESP(CLIENT_REG_RESP, client_reg, client_reg_resp),
    STATUS_RESP(CLIENT_UNREG_RESP, client_unreg, client_unreg_resp),
    STATUS_RESP(APP_REG_RESP, app_reg, app_reg_resp),
    STATUS_RESP(APP_UNREG_RESP, app_unreg, app_unreg_resp),
    STATUS_RESP(APP_ACTIVATE_RESP, app_activate, app_activate_resp),
    STATUS_RESP(APP_DEACTIVATE_RESP, app_deactivate, app_deactivate_resp),
    STATUS_RESP(APP_START_RESP, app_start, app_start_resp),
    STATUS_RESP(APP_STOP_RESP, app_stop, app_stop_resp),
    STATUS_RESP(APP_KILL_RESP, app_kill, app_kill_resp),
    STATUS_RESP(APP_COPY_RESP, app_copy, app_copy_resp),
    RESP_BODY(APP_EXEC_RESP, app_exec_resp, RESP_STATUS(app_exec, app_exec_resp),
              RESP_MEMBER(app_exec, app_exec_resp, , app_exec_resp, exit_code, U32, OPTIONAL),
              RESP_MEMBER(app_exec, app_exec_resp, , app_exec_resp, stdout, STR, OPTIONAL),
              RESP_MEMBER(app_exec, app_exec_resp, , app_exec_resp, stderr, STR, OPTIONAL)),
    RESP_BODY(APP_GET_INFO_RESP, app_get_info_resp, RESP_STATUS(app_get_info, app_get_info_resp),
              RESP_MEMBER(app_get_info, app_get_info_resp, info., app_info, conf_state, U32, REQUIRED),
              RESP_MEMBER(app_get_info, app_get_info_resp, info., app_info, state, U32, REQUIRED)),
    RESP_BODY(APP_GET_STATS_RESP, app_get_stats_resp, RESP_STATUS(app_get_stats, app_get_stats_resp),
              RESP_MEMBER(app_get_stats, app_get_stats_resp, stats., app_stats, cpu_perc, STR, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp, stats., app_stats, mem_usage, STR, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp, stats., app_stats, net_io, STR, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp, stats., app_stats, block_io, STR, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp, stats., app_stats, mem_perc, STR, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp, stats., app_stats, pids, STR, REQUIRED)),
    STATUS_RESP(APP_SET_PORTS_PRIORITY_RESP, app_set_ports_priority, app_set_ports_priority_resp),
};

// The type lists number their types 0, 1, 2, ... in order, so a type is its position.
#define ORBIN_TYPE_VALUE(type, value, body, record, py) value,
constexpr uint32_t kRequestValues[] = {ORBIN_REQUEST_TYPES(ORBIN_TYPE_VALUE)};
constexpr uint32_t kResponseValues[] = {ORBIN_RESPONSE_TYPES(ORBIN_TYPE_VALUE)};
template <size_t N> constexpr bool numbered_in_order(const uint32_t (&values)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (values[i] != i)
            return false;
    return true;
}
static_assert(numbered_in_order(kRequestValues) && numbered_in_order(kResponseValues));

// Every library type has its body at its own position, and every type that goes on the wire
// has one.
template <size_t N> constexpr bool indexed_by_lib_type(const BodyMap (&maps)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (maps[i].lib_type != i)
            return false;
    return true;
}
static_assert(indexed_by_lib_type(kRequests) && std::size(kRequests) == ORBIN_REQ_TYPE_COUNT);
static_assert(indexed_by_lib_type(kResponses) && std::size(kResponses) == SEND_FAILED &&
              SEND_FAILED == ORBIN_RESP_TYPE_COUNT - 1);

constexpr uint32_t kRequestTypes = std::size(kRequests);
constexpr uint32_t kResponseTypes = std::size(kResponses);

// Code -> library type; -1 where the schema has no body of that code.
using ByCode = std::array<int8_t, 32>; // a presence set has 32 bits at most, and so bodies
template <size_t N> constexpr ByCode by_code(const BodyMap (&maps)[N])
{
    ByCode lib{};
    lib.fill(-1);
    for (size_t i = 0; i < N; ++i)
        lib[maps[i].wire_code] = static_cast<int8_t>(i);
    return lib;
}
constexpr ByCode kRequestByCode = by_code(kRequests);
constexpr ByCode kResponseByCode = by_code(kResponses);

// The values of msg.type.
constexpr uint8_t kWireRequest = 1;
constexpr uint8_t kWireResponse = 2;

using wexl::load;
using wexl::standard_free;
using wexl::store;

// Copies the members of a library body into its wire body, setting the bit of each. The wire
// record only lives for the encoding, which reads its strings and changes nothing, so it
// points at the caller's strings instead of copies of them.
void fill_body(const BodyMap &body, const uint8_t *lib, uint8_t *wire)
{
    for (const MemberMap &m : body.members) {
        if (m.kind == Kind::STR)
            store(wire + m.wire, load<const char *>(lib + m.lib));
        else
            store(wire + m.wire, load<uint32_t>(lib + m.lib));
        wire[m.present] |= m.mask;
    }
}

// The largest body record, and the most steps that a body's plan takes.
constexpr size_t largest_body(const wexl::MsgDesc &holder, size_t (*measure)(const wexl::MsgDesc &))
{
    size_t most = 0;
    for (unsigned i = 0; i < holder.count; ++i)
        if (holder.fields[i].kind == Kind::MSG)
            most = std::max(most, measure(*holder.fields[i].sub));
    return most;
}
constexpr size_t record_size_of(const wexl::MsgDesc &d)
{
    return d.record_size;
}
constexpr size_t kBodyRecordSize =
    std::max(largest_body(wexl::table_req, record_size_of), largest_body(wexl::table_resp, record_size_of));
constexpr size_t kBodySteps =
    std::max(largest_body(wexl::table_req, wexl::steps_of), largest_body(wexl::table_resp, wexl::steps_of));

// The encoded message is msg{type, req or resp{request_id, type, body}}. Only the body varies in
// shape: the engine plans it alone, from a wire record of the body that fill_body fills, and
// the fields around it, integers and the lengths of the two embedded messages, are sized and
// written here with the engine's varint routines. The body is written when anything in it is
// present (as the engine writes an embedded message whose bit is clear); req or resp always is.
template <typename LibRecord, size_t N, typename Reserve>
uint32_t serialize(const LibRecord &lib, const BodyMap (&maps)[N], uint8_t wire_msg_type, const wexl::FieldDesc &holder,
                   Reserve reserve, uint8_t **buf, size_t *len)
{
    if (lib.type >= N)
        return ORBIN_ERR_INVALID_MSG;
    const BodyMap &map = maps[lib.type];
    const wexl::MsgDesc &holder_table = *holder.sub;
    const wexl::FieldDesc &body = body_field(holder_table, map.wire_code);
    // Cleared whole: a constant size is a few stores, where the body's own size is a call.
    alignas(std::max_align_t) uint8_t wire[kBodyRecordSize];
    memset(wire, 0, sizeof wire);
    fill_body(map, reinterpret_cast<const uint8_t *>(&lib), wire);
    wexl::Step steps[kBodySteps];
    wexl::Plan plan = wexl::plan(*body.sub, wire, steps);

    using wexl::varint_size;
    const wexl::FieldDesc &request_id = holder_table.fields[wexl_bit_req_request_id];
    const wexl::FieldDesc &type = holder_table.fields[wexl_bit_req_type];
    const wexl::FieldDesc &msg_type = wexl::table_msg.fields[wexl_bit_msg_type];
    size_t holder_size =
        varint_size(request_id.key) + varint_size(lib.request_id) + varint_size(type.key) + varint_size(map.wire_code);
    if (plan.size != 0)
        holder_size += varint_size(body.key) + varint_size(plan.size) + plan.size;
    size_t size = varint_size(msg_type.key) + varint_size(wire_msg_type) + varint_size(holder.key) +
                  varint_size(holder_size) + holder_size;

    uint8_t *out = reserve(size);
    uint8_t *p = out;
    for (uint64_t v : {uint64_t{msg_type.key}, uint64_t{wire_msg_type}, uint64_t{holder.key}, uint64_t{holder_size},
                       uint64_t{request_id.key}, uint64_t{lib.request_id}, uint64_t{type.key}, uint64_t{map.wire_code}})
        p = wexl::put_varint(p, v);
    if (plan.size != 0) {
        p = wexl::put_varint(p, body.key);
        p = wexl::put_varint(p, plan.size);
        p += wexl::write(steps, plan, p);
    }
    ORBIN_ASSERT(static_cast<size_t>(p - out) == size);
    *buf = out;
    *len = size;
    return 0;
}

// Takes the members of a decoded wire body into the library body, in table order; strings move
// over and leave the wire record, and are counted in taken. Invalid message at the first missing
// required member.
uint32_t take_body(const BodyMap &body, uint8_t *wire, uint8_t *lib, unsigned &taken)
{
    for (const MemberMap &m : body.members) {
        if (!(wire[m.present] & m.mask)) {
            if (m.need == Need::REQUIRED)
                return ORBIN_ERR_INVALID_MSG;
            continue;
        }
        if (m.kind == Kind::STR) {
            store(lib + m.lib, load<char *>(wire + m.wire));
            store<char *>(wire + m.wire, nullptr);
            ++taken;
        } else {
            store(lib + m.lib, load<uint32_t>(wire + m.wire));
        }
    }
    return 0;
}

// Takes a decoded req or resp (present or not: see orbin_gpb_deserialize_msg) into the library's
// request or response. Its header first; then the body that its code names, whose presence sets
// are made to read as cleared where it was absent (decode_in_place left them as they were), for
// take_body's bit tests. A request without a code is a CLIENT_REG_REQ without client_id; a
// response without one is undecodable.
template <typename WireRecord, typename LibRecord, size_t N>
uint32_t deserialize(WireRecord &wire, bool present, const wexl::MsgDesc &table, const BodyMap (&maps)[N],
                     const ByCode &by_code, bool request, LibRecord &out, unsigned &taken)
{
    if (!present)
        wire.present = 0;
    if (wire.present & WEXL_PRESENT_BIT(req, request_id))
        out.request_id = wire.request_id;
    uint32_t code = wire.present & WEXL_PRESENT_BIT(req, type) ? wire.type : 0;
    if (code == 0 && request)
        return 0;
    if (code >= by_code.size() || by_code[code] < 0)
        return ORBIN_ERR_UNDECODABLE_MSG;
    out.type = by_code[code];
    const wexl::FieldDesc &body = body_field(table, code);
    uint8_t *body_record = reinterpret_cast<uint8_t *>(&wire) + body.offset;
    bool body_present = wire.present & (1u << position_of_code(code));
    if (!body_present || body.sub->embedded != 0)
        wexl::clear_absent(*body.sub, body_record, body_present);
    return take_body(maps[out.type], body_record, reinterpret_cast<uint8_t *>(&out), taken);
}

// The decoder's allocate function here: the library's, counting the strings it hands out, so
// that a record whose strings were all taken over needs no release walk.
void *counted_alloc(size_t size, void *count)
{
    ++*static_cast<unsigned *>(count);
    return util_infalloc_unfilled(size, nullptr);
}

template <typename Reserve> uint32_t serialize_msg(const orbin_msg_t *msg, Reserve reserve, uint8_t **buf, size_t *len)
{
    if (msg == nullptr || buf == nullptr || len == nullptr)
        return ORBIN_ERR_INVALID_ARG;
    if (msg->msg_type == ORBIN_MSG_TYPE_RESP)
        return serialize(msg->resp, kResponses, kWireResponse, wexl::table_msg.fields[wexl_bit_msg_resp], reserve, buf,
                         len);
    if (msg->msg_type == ORBIN_MSG_TYPE_REQ)
        return serialize(msg->req, kRequests, kWireRequest, wexl::table_msg.fields[wexl_bit_msg_req], reserve, buf,
                         len);
    return ORBIN_ERR_INVALID_MSG;
}

// Decodes into msg with strings from alloc(size, alloc_ctx); replaced ones go to free_fn. The
// strings that msg took over are counted in taken; the rest stay in wire.
uint32_t deserialize_msg(const uint8_t *buf, size_t len, orbin_msg_t *msg, wexl_msg &wire, wexl_alloc_fn alloc,
                         void *alloc_ctx, wexl_free_fn free_fn, unsigned &taken)
{
    if (msg == nullptr)
        return ORBIN_ERR_INVALID_ARG;
    memset(msg, 0, sizeof *msg);
    if (buf == nullptr && len != 0)
        return ORBIN_ERR_INVALID_ARG; // the record owns nothing
    // Decoded in place: only what the input holds is written (see wexl::decode_in_place), and
    // what is read below is read through its bits.
    int32_t decoded = wexl::decode_in_place(wexl::table_msg, &wire, buf, len, alloc, alloc_ctx, free_fn);
    uint32_t result;
    if (decoded != 0 || !(wire.present & WEXL_PRESENT_BIT(msg, type))) {
        result = ORBIN_ERR_UNDECODABLE_MSG;
    } else if (wire.type == kWireRequest) {
        msg->msg_type = ORBIN_MSG_TYPE_REQ;
        result = deserialize(wire.req, wire.present & WEXL_PRESENT_BIT(msg, req), wexl::table_req, kRequests,
                             kRequestByCode, true, msg->req, taken);
    } else if (wire.type == kWireResponse) {
        msg->msg_type = ORBIN_MSG_TYPE_RESP;
        result = deserialize(wire.resp, wire.present & WEXL_PRESENT_BIT(msg, resp), wexl::table_resp, kResponses,
                             kResponseByCode, false, msg->resp, taken);
    } else {
        result = ORBIN_ERR_UNDECODABLE_MSG;
    }
    return result;
}

void keep_strings(void *, void *) {}

} // namespace

uint32_t orbin_gpb_serialize_msg(const orbin_msg_t *msg, uint8_t **buf, size_t *len)
{
    return serialize_msg(
        msg, [](size_t size) { return static_cast<uint8_t *>(util_infalloc_unfilled(size, nullptr)); }, buf, len);
}

uint32_t orbin_gpb_serialize_into(const orbin_msg_t *msg, uint8_t *(*reserve)(size_t size, void *ctx), void *ctx,
                                  uint8_t **buf, size_t *len)
{
    return serialize_msg(
        msg, [&](size_t size) { return reserve(size, ctx); }, buf, len);
}

uint32_t orbin_gpb_deserialize_msg(const uint8_t *buf, size_t len, orbin_msg_t *msg)
{
    wexl_msg wire;
    unsigned allocated = 0, taken = 0;
    uint32_t result = deserialize_msg(buf, len, msg, wire, counted_alloc, &allocated, wexl::standard_free, taken);
    // What was not taken over stays with the wire record and goes now.
    if (taken != allocated)
        wexl::release(wexl::table_msg, &wire, wexl::standard_free, nullptr, wexl::Visit::MEMBERS_PRESENT);
    return result;
}

uint32_t orbin_gpb_deserialize_with(const uint8_t *buf, size_t len, orbin_msg_t *msg, wexl_alloc_fn alloc, void *ctx)
{
    wexl_msg wire;
    unsigned taken = 0;
    // Every string stays where alloc put it, taken over or not.
    return deserialize_msg(buf, len, msg, wire, alloc, ctx, keep_strings, taken);
}

void orbin_gpb_free_contents(orbin_msg_t *msg)
{
    if (msg == nullptr)
        return;
    const BodyMap *body;
    const uint8_t *lib;
    if (msg->msg_type == ORBIN_MSG_TYPE_REQ && msg->req.type < kRequestTypes) {
        body = &kRequests[msg->req.type];
        lib = reinterpret_cast<const uint8_t *>(&msg->req);
    } else if (msg->msg_type == ORBIN_MSG_TYPE_RESP && msg->resp.type < kResponseTypes) {
        body = &kResponses[msg->resp.type];
        lib = reinterpret_cast<const uint8_t *>(&msg->resp);
    } else {
        return;
    }
    for (const MemberMap &m : body->members)
        if (m.kind == Kind::STR)
            free(load<char *>(lib + m.lib));
}

void orbin_ipc_app_profile_fill(void *app_profile)
{
    static constexpr uint32_t kProfile[9] = {256000, 1024, 25, 8, 1, 99, 25, 1, 99};
    memcpy(app_profile, kProfile, sizeof kProfile);
}
