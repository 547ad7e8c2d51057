/*
 * Translation between orbin_msg_t and the wire record `msg`. One table per direction lists, for
 * each library type, its wire type and the members that travel, in the order in which a
 * received message is checked; serialize, deserialize and the release of a received record all
 * walk the same tables.
 */
#include "orbin_api_gpb.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "orbin_assert.h"
#include "orbin_util.h"
#include "wexl.h"
#include "wexl_tables.h"

namespace
{

// What a member holds, and whether a received message must carry it.
enum class Value : uint8_t { U32, STRING };
enum class Need : uint8_t { REQUIRED, OPTIONAL };

// One member of a body: where it lives in the library record and in the wire record, and the
// presence set and bit that mark it on the wire (every body and embedded record below req and
// resp has an 8-bit presence set).
struct MemberMap {
    uint16_t lib;
    uint16_t wire;
    uint16_t present;
    uint8_t mask;
    Value value;
    Need need;
};

struct BodyMap {
    uint32_t lib_type;  // the library type whose position in its table this is
    uint32_t wire_type; // req.type or resp.type
    // A braced list in the table, whose array lives as long as the table does.
    std::initializer_list<MemberMap> members;
};

// A body's wire type follows from its field in req or resp: the field number is the wire type
// plus 2, and the presence bit (the field's position) is one less than the number.
// clang-format off
#define REQ_BODY(lib_type, wire_body, ...) {lib_type, wexl_bit_req_##wire_body - 1, {__VA_ARGS__}}
#define RESP_BODY(lib_type, wire_body, ...) {lib_type, wexl_bit_resp_##wire_body - 1, {__VA_ARGS__}}
// clang-format on

#define ORBIN_MEMBER(lib_record, lib_path, wire_record, wire_path, wire_message, member, value, need)                  \
    MemberMap                                                                                                          \
    {                                                                                                                  \
        offsetof(lib_record, lib_path), offsetof(wire_record, wire_path.member),                                       \
            offsetof(wire_record, wire_path.present), WEXL_PRESENT_BIT(wire_message, member), Value::value, Need::need \
    }

// A request member: the library's body member has the wire member's name.
#define REQ_MEMBER(lib_body, wire_body, member, value, need)                                                           \
    ORBIN_MEMBER(orbin_req_t, lib_body.member, wexl_req, wire_body, wire_body, member, value, need)
// The status of a response: status.rc of the wire body, required in every type.
#define RESP_STATUS(lib_body, wire_body)                                                                               \
    ORBIN_MEMBER(orbin_resp_t, lib_body.status, wexl_resp, wire_body.status, status, rc, U32, REQUIRED)
#define RESP_MEMBER(lib_body, wire_path, wire_message, member, value, need)                                            \
    ORBIN_MEMBER(orbin_resp_t, lib_body.member, wexl_resp, wire_path, wire_message, member, value, need)

#define APP_ID_REQ(lib_type, lib_body, wire_body)                                                                      \
    REQ_BODY(lib_type, wire_body, REQ_MEMBER(lib_body, wire_body, app_id, STRING, REQUIRED))
#define STATUS_RESP(lib_type, lib_body, wire_body) RESP_BODY(lib_type, wire_body, RESP_STATUS(lib_body, wire_body))

// Indexed by the library's request type. APP_SET_PORTS_PRIORITY_REQ is checked in the order
// app_id, param3, param4, param2.
constexpr BodyMap kRequests[] = {
    REQ_BODY(CLIENT_REG_REQ, client_reg_req, REQ_MEMBER(client_reg, client_reg_req, client_id, STRING, REQUIRED)),
    REQ_BODY(CLIENT_UNREG_REQ, client_unreg_req,
             REQ_MEMBER(client_unreg, client_unreg_req, client_id, STRING, REQUIRED)),
    REQ_BODY(APP_REG_REQ, app_reg_req, REQ_MEMBER(app_reg, app_reg_req, app_id, STRING, REQUIRED),
             REQ_MEMBER(app_reg, app_reg_req, image, STRING, REQUIRED),
             REQ_MEMBER(app_reg, app_reg_req, run_cmd, STRING, OPTIONAL),
             REQ_MEMBER(app_reg, app_reg_req, run_opts, STRING, OPTIONAL)),
    APP_ID_REQ(APP_UNREG_REQ, app_unreg, app_unreg_req),
    APP_ID_REQ(APP_ACTIVATE_REQ, app_activate, app_activate_req),
    APP_ID_REQ(APP_DEACTIVATE_REQ, app_deactivate, app_deactivate_req),
    APP_ID_REQ(APP_START_REQ, app_start, app_start_req),
    APP_ID_REQ(APP_STOP_REQ, app_stop, app_stop_req),
    APP_ID_REQ(APP_KILL_REQ, app_kill, app_kill_req),
    REQ_BODY(APP_COPY_REQ, app_copy_req, REQ_MEMBER(app_copy, app_copy_req, source_fs, STRING, REQUIRED),
             REQ_MEMBER(app_copy, app_copy_req, source_path, STRING, REQUIRED),
             REQ_MEMBER(app_copy, app_copy_req, dest_fs, STRING, REQUIRED),
             REQ_MEMBER(app_copy, app_copy_req, dest_path, STRING, REQUIRED)),
    REQ_BODY(APP_EXEC_REQ, app_exec_req, REQ_MEMBER(app_exec, app_exec_req, app_id, STRING, REQUIRED),
             REQ_MEMBER(app_exec, app_exec_req, command, STRING, REQUIRED)),
    APP_ID_REQ(APP_GET_INFO_REQ, app_get_info, app_get_info_req),
    APP_ID_REQ(APP_GET_STATS_REQ, app_get_stats, app_get_stats_req),
    REQ_BODY(APP_SET_PORTS_PRIORITY_REQ, app_set_ports_priority_req,
             REQ_MEMBER(app_set_ports_priority, app_set_ports_priority_req, app_id, STRING, REQUIRED),
             REQ_MEMBER(app_set_ports_priority, app_set_ports_priority_req, param3, U32, REQUIRED),
             REQ_MEMBER(app_set_ports_priority, app_set_ports_priority_req, param4, STRING, REQUIRED),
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
              RESP_MEMBER(app_exec, app_exec_resp, app_exec_resp, exit_code, U32, OPTIONAL),
              RESP_MEMBER(app_exec, app_exec_resp, app_exec_resp, stdout, STRING, OPTIONAL),
              RESP_MEMBER(app_exec, app_exec_resp, app_exec_resp, stderr, STRING, OPTIONAL)),
    RESP_BODY(APP_GET_INFO_RESP, app_get_info_resp, RESP_STATUS(app_get_info, app_get_info_resp),
              RESP_MEMBER(app_get_info, app_get_info_resp.info, app_info, conf_state, U32, REQUIRED),
              RESP_MEMBER(app_get_info, app_get_info_resp.info, app_info, state, U32, REQUIRED)),
    RESP_BODY(APP_GET_STATS_RESP, app_get_stats_resp, RESP_STATUS(app_get_stats, app_get_stats_resp),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, cpu_perc, STRING, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, mem_usage, STRING, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, net_io, STRING, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, block_io, STRING, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, mem_perc, STRING, REQUIRED),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, pids, STRING, REQUIRED)),
    STATUS_RESP(APP_SET_PORTS_PRIORITY_RESP, app_set_ports_priority, app_set_ports_priority_resp),
};

// Every library type has its body at its own position, and every type that goes on the wire
// has one.
template <size_t N> constexpr bool indexed_by_lib_type(const BodyMap (&maps)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (maps[i].lib_type != i)
            return false;
    return true;
}
static_assert(indexed_by_lib_type(kRequests) && std::size(kRequests) == APP_SET_PORTS_PRIORITY_REQ + 1);
static_assert(indexed_by_lib_type(kResponses) && std::size(kResponses) == SEND_FAILED);

constexpr uint32_t kRequestTypes = std::size(kRequests);
constexpr uint32_t kResponseTypes = std::size(kResponses);

// Wire type -> library type; -1 where the wire defines none. A body's wire type is one less
// than its bit, so the wire types are below the bit of the last body.
template <size_t WireTypes, size_t N> constexpr std::array<int8_t, WireTypes> by_wire_type(const BodyMap (&maps)[N])
{
    std::array<int8_t, WireTypes> lib{};
    lib.fill(-1);
    for (size_t i = 0; i < N; ++i)
        lib[maps[i].wire_type] = static_cast<int8_t>(i);
    return lib;
}
constexpr auto kRequestByWire = by_wire_type<wexl_bit_req_app_set_ports_priority_req>(kRequests);
constexpr auto kResponseByWire = by_wire_type<wexl_bit_resp_app_set_ports_priority_resp>(kResponses);

constexpr uint32_t body_bit(uint32_t wire_type)
{
    return 1u << (wire_type + 1);
}
static_assert(body_bit(1) == WEXL_PRESENT_BIT(req, client_reg_req) &&
              body_bit(1) == WEXL_PRESENT_BIT(resp, error_resp));
// req and resp have their header members at the same bits.
static_assert(WEXL_PRESENT_BIT(req, request_id) == WEXL_PRESENT_BIT(resp, request_id) &&
              WEXL_PRESENT_BIT(req, type) == WEXL_PRESENT_BIT(resp, type));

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
        if (m.value == Value::STRING)
            store(wire + m.wire, load<const char *>(lib + m.lib));
        else
            store(wire + m.wire, load<uint32_t>(lib + m.lib));
        wire[m.present] |= m.mask;
    }
}

// Fills req or resp from the library's request or response: its header and the members of its
// one body, whose map it returns (null for a type that has none). The two directions differ
// only in their records and tables.
template <typename LibRecord, typename WireRecord, size_t N>
const BodyMap *fill_wire(const LibRecord &lib, const BodyMap (&maps)[N], WireRecord &wire)
{
    if (lib.type >= N)
        return nullptr;
    const BodyMap &body = maps[lib.type];
    wire.request_id = lib.request_id;
    wire.type = body.wire_type;
    wire.present = WEXL_PRESENT_BIT(req, request_id) | WEXL_PRESENT_BIT(req, type);
    fill_body(body, reinterpret_cast<const uint8_t *>(&lib), reinterpret_cast<uint8_t *>(&wire));
    return &body;
}

// Takes the members of a decoded wire body into the library body, in table order; strings move
// over and leave the wire record. Invalid message at the first missing required member.
uint32_t take_body(const BodyMap &body, uint8_t *wire, uint8_t *lib)
{
    for (const MemberMap &m : body.members) {
        if (!(wire[m.present] & m.mask)) {
            if (m.need == Need::REQUIRED)
                return ORBIN_ERR_INVALID_MSG;
            continue;
        }
        if (m.value == Value::STRING) {
            store(lib + m.lib, load<char *>(wire + m.wire));
            store<char *>(wire + m.wire, nullptr);
        } else {
            store(lib + m.lib, load<uint32_t>(wire + m.wire));
        }
    }
    return 0;
}

// Two passes: the size pass plans the encoding, the buffer gets exactly that size, and the
// write pass fills it. Only msg.type, one of req and resp, its request_id and type, and one body
// can be present in the wire record (serialize cleared the rest), so the size pass looks at
// nothing else.
void orbin_gpb_encode(const wexl_msg *wire, uint32_t body_bit, uint8_t **buf, size_t *len)
{
    const uint32_t masks[] = {
        WEXL_PRESENT_BIT(msg, type) |
            (wire->type == kWireRequest ? WEXL_PRESENT_BIT(msg, req) : WEXL_PRESENT_BIT(msg, resp)),
        WEXL_PRESENT_BIT(req, request_id) | WEXL_PRESENT_BIT(req, type) | body_bit,
    };
    const wexl::Selection selection{masks, std::size(masks)};
    wexl::Step steps[wexl::steps_of(wexl::table_msg)];
    wexl::Plan plan = wexl::plan(wexl::table_msg, wire, selection, steps);
    auto *out = static_cast<uint8_t *>(util_infalloc_unfilled(plan.size, nullptr));
    size_t written = wexl::write(steps, plan, out);
    ORBIN_ASSERT(written == plan.size);
    *buf = out;
    *len = plan.size;
}

uint32_t deserialize_request(wexl_req &req, orbin_req_t &out)
{
    if (req.present & WEXL_PRESENT_BIT(req, request_id))
        out.request_id = req.request_id;
    uint32_t wire_type = req.present & WEXL_PRESENT_BIT(req, type) ? req.type : 0;
    if (wire_type == 0)
        return 0; // a CLIENT_REG_REQ without client_id
    if (wire_type >= kRequestByWire.size() || kRequestByWire[wire_type] < 0)
        return ORBIN_ERR_UNDECODABLE_MSG;
    out.type = kRequestByWire[wire_type];
    return take_body(kRequests[out.type], reinterpret_cast<uint8_t *>(&req), reinterpret_cast<uint8_t *>(&out));
}

uint32_t deserialize_response(wexl_resp &resp, orbin_resp_t &out)
{
    if (resp.present & WEXL_PRESENT_BIT(resp, request_id))
        out.request_id = resp.request_id;
    uint32_t wire_type = resp.present & WEXL_PRESENT_BIT(resp, type) ? resp.type : 0;
    if (wire_type >= kResponseByWire.size() || kResponseByWire[wire_type] < 0)
        return ORBIN_ERR_UNDECODABLE_MSG;
    out.type = kResponseByWire[wire_type];
    return take_body(kResponses[out.type], reinterpret_cast<uint8_t *>(&resp), reinterpret_cast<uint8_t *>(&out));
}

} // namespace

uint32_t orbin_gpb_serialize_msg(const orbin_msg_t *msg, uint8_t **buf, size_t *len)
{
    // The whole record is defined, whatever the size pass looks at; only msg.type, the header
    // of req or resp and the one body are then set (see orbin_gpb_encode).
    wexl_msg wire;
    memset(&wire, 0, sizeof wire);
    const BodyMap *body = nullptr;
    if (msg->msg_type == ORBIN_MSG_TYPE_RESP) {
        wire.type = kWireResponse;
        body = fill_wire(msg->resp, kResponses, wire.resp);
    } else if (msg->msg_type == ORBIN_MSG_TYPE_REQ) {
        wire.type = kWireRequest;
        body = fill_wire(msg->req, kRequests, wire.req);
    }
    if (body == nullptr)
        return ORBIN_ERR_INVALID_MSG;
    wire.present = WEXL_PRESENT_BIT(msg, type);
    orbin_gpb_encode(&wire, body_bit(body->wire_type), buf, len);
    return 0;
}

uint32_t orbin_gpb_deserialize_msg(const uint8_t *buf, size_t len, orbin_msg_t *msg)
{
    memset(msg, 0, sizeof *msg);
    wexl_msg wire;
    uint32_t result;
    int32_t decoded = wexl_msg_decode_ext(&wire, buf, len, util_infalloc_unfilled, nullptr);
    if (decoded != 0 || !(wire.present & WEXL_PRESENT_BIT(msg, type))) {
        result = ORBIN_ERR_UNDECODABLE_MSG;
    } else if (wire.type == kWireRequest) {
        msg->msg_type = ORBIN_MSG_TYPE_REQ;
        result = deserialize_request(wire.req, msg->req);
    } else if (wire.type == kWireResponse) {
        msg->msg_type = ORBIN_MSG_TYPE_RESP;
        result = deserialize_response(wire.resp, msg->resp);
    } else {
        result = ORBIN_ERR_UNDECODABLE_MSG;
    }
    // What was not taken over stays with the wire record and goes now.
    if (decoded == 0)
        wexl::release(wexl::table_msg, &wire, standard_free, nullptr, wexl::Visit::MEMBERS_PRESENT);
    else
        wexl_msg_free_ext(&wire, standard_free, nullptr);
    return result;
}

void orbin_gpb_free_contents(orbin_msg_t *msg)
{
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
        if (m.value == Value::STRING)
            free(load<char *>(lib + m.lib));
}

void orbin_ipc_app_profile_fill(void *app_profile)
{
    static constexpr uint32_t kProfile[9] = {256000, 1024, 25, 8, 1, 99, 25, 1, 99};
    memcpy(app_profile, kProfile, sizeof kProfile);
}
