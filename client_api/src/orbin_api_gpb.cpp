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

#include "orbin_assert.h"
#include "orbin_util.h"
#include "wexl.h"
#include "wexl_engine.h"

namespace {

// One member of a body: where it lives in the library record and in the wire record, and the
// presence set and bit that mark it on the wire (every body and embedded record below req and
// resp has an 8-bit presence set).
struct MemberMap {
    uint16_t lib;
    uint16_t wire;
    uint16_t present;
    uint8_t mask;
    bool string;
    bool required;
};

struct BodyMap {
    uint32_t wire_type;
    uint8_t count;
    std::array<MemberMap, 7> members;
};

#define BODY(wire_type, count, ...) BodyMap{wire_type, count, {__VA_ARGS__}}

#define ORBIN_MEMBER(lib_record, lib_path, wire_record, wire_path, wire_message, member, is_string, is_required) \
    MemberMap{offsetof(lib_record, lib_path), offsetof(wire_record, wire_path.member),                    \
              offsetof(wire_record, wire_path.present), WEXL_PRESENT_BIT(wire_message, member), is_string,    \
              is_required}

// A request member: the library's body member has the wire member's name.
#define REQ_STR(lib_body, wire_body, member, is_required) \
    ORBIN_MEMBER(orbin_req_t, lib_body.member, wexl_req, wire_body, wire_body, member, true, is_required)
#define REQ_U32(lib_body, wire_body, member) \
    ORBIN_MEMBER(orbin_req_t, lib_body.member, wexl_req, wire_body, wire_body, member, false, true)
// The status of a response: status.rc of the wire body, required in every type.
#define RESP_STATUS(lib_body, wire_body) \
    ORBIN_MEMBER(orbin_resp_t, lib_body.status, wexl_resp, wire_body.status, status, rc, false, true)
#define RESP_MEMBER(lib_body, wire_path, wire_message, member, is_string, is_required) \
    ORBIN_MEMBER(orbin_resp_t, lib_body.member, wexl_resp, wire_path, wire_message, member, is_string, is_required)

#define APP_ID_REQ(wire_type, lib_body, wire_body) \
    BODY(wire_type, 1, REQ_STR(lib_body, wire_body, app_id, true))
#define STATUS_RESP(wire_type, lib_body, wire_body) BODY(wire_type, 1, RESP_STATUS(lib_body, wire_body))

// Indexed by the library's request type. APP_SET_PORTS_PRIORITY_REQ is checked in the order
// app_id, param3, param4, param2.
constexpr BodyMap kRequests[] = {
    BODY(1, 1, REQ_STR(client_reg, client_reg_req, client_id, true)),
    BODY(2, 1, REQ_STR(client_unreg, client_unreg_req, client_id, true)),
    BODY(3, 4, REQ_STR(app_reg, app_reg_req, app_id, true), REQ_STR(app_reg, app_reg_req, image, true),
             REQ_STR(app_reg, app_reg_req, run_cmd, false), REQ_STR(app_reg, app_reg_req, run_opts, false)),
    APP_ID_REQ(4, app_unreg, app_unreg_req),
    APP_ID_REQ(5, app_activate, app_activate_req),
    APP_ID_REQ(6, app_deactivate, app_deactivate_req),
    APP_ID_REQ(7, app_start, app_start_req),
    APP_ID_REQ(8, app_stop, app_stop_req),
    APP_ID_REQ(9, app_kill, app_kill_req),
    BODY(10, 4, REQ_STR(app_copy, app_copy_req, source_fs, true),
             REQ_STR(app_copy, app_copy_req, source_path, true), REQ_STR(app_copy, app_copy_req, dest_fs, true),
             REQ_STR(app_copy, app_copy_req, dest_path, true)),
    BODY(13, 2, REQ_STR(app_exec, app_exec_req, app_id, true),
             REQ_STR(app_exec, app_exec_req, command, true)),
    APP_ID_REQ(11, app_get_info, app_get_info_req),
    APP_ID_REQ(12, app_get_stats, app_get_stats_req),
    BODY(14, 4, REQ_STR(app_set_ports_priority, app_set_ports_priority_req, app_id, true),
             REQ_U32(app_set_ports_priority, app_set_ports_priority_req, param3),
             REQ_STR(app_set_ports_priority, app_set_ports_priority_req, param4, true),
             REQ_U32(app_set_ports_priority, app_set_ports_priority_req, param2)),
};

// Indexed by the library's response type (SEND_FAILED never goes on the wire).
constexpr BodyMap kResponses[] = {
    STATUS_RESP(1, error, error_resp),
    STATUS_RESP(2, client_reg, client_reg_resp),
    STATUS_RESP(3, client_unreg, client_unreg_resp),
    STATUS_RESP(4, app_reg, app_reg_resp),
    STATUS_RESP(5, app_unreg, app_unreg_resp),
    STATUS_RESP(6, app_activate, app_activate_resp),
    STATUS_RESP(7, app_deactivate, app_deactivate_resp),
    STATUS_RESP(8, app_start, app_start_resp),
    STATUS_RESP(9, app_stop, app_stop_resp),
    STATUS_RESP(10, app_kill, app_kill_resp),
    STATUS_RESP(11, app_copy, app_copy_resp),
    BODY(14, 4, RESP_STATUS(app_exec, app_exec_resp),
              RESP_MEMBER(app_exec, app_exec_resp, app_exec_resp, exit_code, false, false),
              RESP_MEMBER(app_exec, app_exec_resp, app_exec_resp, stdout, true, false),
              RESP_MEMBER(app_exec, app_exec_resp, app_exec_resp, stderr, true, false)),
    BODY(12, 3, RESP_STATUS(app_get_info, app_get_info_resp),
              RESP_MEMBER(app_get_info, app_get_info_resp.info, app_info, conf_state, false, true),
              RESP_MEMBER(app_get_info, app_get_info_resp.info, app_info, state, false, true)),
    BODY(13, 7, RESP_STATUS(app_get_stats, app_get_stats_resp),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, cpu_perc, true, true),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, mem_usage, true, true),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, net_io, true, true),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, block_io, true, true),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, mem_perc, true, true),
              RESP_MEMBER(app_get_stats, app_get_stats_resp.stats, app_stats, pids, true, true)),
    STATUS_RESP(15, app_set_ports_priority, app_set_ports_priority_resp),
};

constexpr uint32_t kRequestTypes = std::size(kRequests);   // library request types 0..13
constexpr uint32_t kResponseTypes = std::size(kResponses);  // library response types 0..14

// Wire type -> library type; -1 where the wire defines none.
template <size_t N>
constexpr std::array<int8_t, 16> by_wire_type(const BodyMap (&maps)[N])
{
    std::array<int8_t, 16> lib{};
    lib.fill(-1);
    for (size_t i = 0; i < N; ++i)
        lib[maps[i].wire_type] = static_cast<int8_t>(i);
    return lib;
}
constexpr auto kRequestByWire = by_wire_type(kRequests);
constexpr auto kResponseByWire = by_wire_type(kResponses);

// A body's field number in req and resp is its wire type plus 2, its presence bit one less.
constexpr uint32_t body_bit(uint32_t wire_type) { return 1u << (wire_type + 1); }
static_assert(body_bit(1) == WEXL_PRESENT_BIT(req, client_reg_req) && body_bit(1) == WEXL_PRESENT_BIT(resp, error_resp));

constexpr uint8_t kWireRequest = 1;
constexpr uint8_t kWireResponse = 2;

using wexl::load;
using wexl::store;

void standard_free(void *ptr, void *) { free(ptr); }

// Copies the members of a library body into its wire body, setting the bit of each. The wire
// record only lives for the encoding, which reads its strings and changes nothing, so it
// points at the caller's strings instead of copies of them.
void fill_body(const BodyMap &body, const uint8_t *lib, uint8_t *wire)
{
    for (unsigned i = 0; i < body.count; ++i) {
        const MemberMap &m = body.members[i];
        if (m.string)
            store(wire + m.wire, load<const char *>(lib + m.lib));
        else
            store(wire + m.wire, load<uint32_t>(lib + m.lib));
        wire[m.present] |= m.mask;
    }
}

// Takes the members of a decoded wire body into the library body, in table order; strings move
// over and leave the wire record. Invalid message at the first missing required member.
uint32_t take_body(const BodyMap &body, uint8_t *wire, uint8_t *lib)
{
    for (unsigned i = 0; i < body.count; ++i) {
        const MemberMap &m = body.members[i];
        if (!(wire[m.present] & m.mask)) {
            if (m.required)
                return ORBIN_ERR_INVALID_MSG;
            continue;
        }
        if (m.string) {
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
        WEXL_PRESENT_BIT(msg, type) | (wire->type == kWireRequest ? WEXL_PRESENT_BIT(msg, req) : WEXL_PRESENT_BIT(msg, resp)),
        WEXL_PRESENT_BIT(req, request_id) | WEXL_PRESENT_BIT(req, type) | body_bit,
    };
    static_assert(WEXL_PRESENT_BIT(req, request_id) == WEXL_PRESENT_BIT(resp, request_id) &&
                  WEXL_PRESENT_BIT(req, type) == WEXL_PRESENT_BIT(resp, type));
    wexl::Plan plan;
    size_t msg_size = wexl::plan_sparse(wexl::desc_msg, wire, masks, 2, plan);
    auto *out = static_cast<uint8_t *>(util_infalloc_unfilled(msg_size, nullptr));
    size_t encoded_msg_size = wexl::write(plan, out);
    ORBIN_ASSERT(msg_size == encoded_msg_size);
    *buf = out;
    *len = msg_size;
}

uint32_t deserialize_request(wexl_req &req, orbin_req_t &out)
{
    if (req.present & WEXL_PRESENT_BIT(req, request_id))
        out.request_id = req.request_id;
    uint32_t wire_type = req.present & WEXL_PRESENT_BIT(req, type) ? req.type : 0;
    if (wire_type == 0)
        return 0;  // a CLIENT_REG_REQ without client_id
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

}  // namespace

uint32_t orbin_gpb_serialize_msg(const orbin_msg_t *msg, uint8_t **buf, size_t *len)
{
    // The whole record is defined, whatever the size pass looks at; only msg.type, the header
    // of req or resp and the one body are then set (see orbin_gpb_encode).
    wexl_msg wire;
    memset(&wire, 0, sizeof wire);
    const BodyMap *body;
    const uint8_t *lib;
    uint8_t *wire_body;
    if (msg->msg_type == ORBIN_MSG_TYPE_RESP) {
        if (msg->resp.type >= kResponseTypes)
            return ORBIN_ERR_INVALID_MSG;
        body = &kResponses[msg->resp.type];
        wire.type = kWireResponse;
        wire.resp.request_id = msg->resp.request_id;
        wire.resp.type = body->wire_type;
        wire.resp.present = WEXL_PRESENT_BIT(resp, request_id) | WEXL_PRESENT_BIT(resp, type);
        lib = reinterpret_cast<const uint8_t *>(&msg->resp);
        wire_body = reinterpret_cast<uint8_t *>(&wire.resp);
    } else if (msg->msg_type == ORBIN_MSG_TYPE_REQ) {
        if (msg->req.type >= kRequestTypes)
            return ORBIN_ERR_INVALID_MSG;
        body = &kRequests[msg->req.type];
        wire.type = kWireRequest;
        wire.req.request_id = msg->req.request_id;
        wire.req.type = body->wire_type;
        wire.req.present = WEXL_PRESENT_BIT(req, request_id) | WEXL_PRESENT_BIT(req, type);
        lib = reinterpret_cast<const uint8_t *>(&msg->req);
        wire_body = reinterpret_cast<uint8_t *>(&wire.req);
    } else {
        return ORBIN_ERR_INVALID_MSG;
    }
    wire.present = WEXL_PRESENT_BIT(msg, type);
    fill_body(*body, lib, wire_body);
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
        wexl::release_decoded(wexl::desc_msg, &wire, standard_free, nullptr);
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
    for (unsigned i = 0; i < body->count; ++i)
        if (body->members[i].string)
            free(load<char *>(lib + body->members[i].lib));
}

void orbin_ipc_app_profile_fill(void *app_profile)
{
    static constexpr uint32_t kProfile[9] = {256000, 1024, 25, 8, 1, 99, 25, 1, 99};
    memcpy(app_profile, kProfile, sizeof kProfile);
}
