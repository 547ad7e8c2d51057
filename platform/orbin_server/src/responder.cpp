/*
 * Turns one received message into the bytes of its answer, or into an empty reply when there is
 * nothing to send. Silent and undecodable behaviour is settled before any decoding; otherwise the
 * message is decoded, a response is filled in and then encoded. The response borrows its strings
 * from the decoded request and from static arrays, so the request must outlive the encoding and
 * the response itself is not freed.
 */
#include "responder.h"

#include <cstdlib>
#include <iterator>

#include "orbin_api_gpb.h"

namespace orbin_server
{

namespace
{

// Fixed answers of get-info and get-stats.
constexpr uint32_t kConfState = 1;
constexpr uint32_t kState = 3;
char kCpuPerc[] = "0.50%";
char kMemUsage[] = "12MiB / 1GiB";
char kNetIo[] = "1.2kB / 3.4kB";
char kBlockIo[] = "0B / 0B";
char kMemPerc[] = "1.17%";
char kPids[] = "3";
char kEmpty[] = "";

// Each request type's response type is the one with the same body name in the type lists; a
// request type without one does not compile.
#define RESPONSE_OF_BODY(type, value, body, record, py) response_of_##body = type,
// Names each response type by its body, so that the request list can pick its partner at compile
// time.
enum response_of_body { ORBIN_RESPONSE_TYPES(RESPONSE_OF_BODY) };
#define MATCHING_RESPONSE(type, value, body, record, py) response_of_##body,
constexpr uint32_t kMatchingResponse[] = {ORBIN_REQUEST_TYPES(MATCHING_RESPONSE)};
static_assert(std::size(kMatchingResponse) == ORBIN_REQ_TYPE_COUNT);

uint32_t response_type(uint32_t request_type)
{
    // The type is the index, so it must be below ORBIN_REQ_TYPE_COUNT.
    return kMatchingResponse[request_type];
}

void fill_stats(orbin_app_get_stats_resp_t &stats)
{
    stats.cpu_perc = kCpuPerc;
    stats.mem_usage = kMemUsage;
    stats.net_io = kNetIo;
    stats.block_io = kBlockIo;
    stats.mem_perc = kMemPerc;
    stats.pids = kPids;
}

void fill_matching(const orbin_req_t &req, uint32_t status, orbin_resp_t &resp)
{
    resp.type = response_type(req.type);
    resp.request_id = req.request_id;
    resp.status = status;
    switch (req.type) {
    case APP_EXEC_REQ:
        resp.app_exec.exit_code = 0;
        // Borrowed from the request, not copied.
        resp.app_exec.stdout = req.app_exec.command; // echoed
        resp.app_exec.stderr = kEmpty;
        break;
    case APP_GET_INFO_REQ:
        resp.app_get_info.conf_state = kConfState;
        resp.app_get_info.state = kState;
        break;
    case APP_GET_STATS_REQ:
        fill_stats(resp.app_get_stats);
        break;
    default:
        break;
    }
}

Reply encode(const orbin_msg_t &msg)
{
    Reply reply;
    uint8_t *buf = nullptr;
    // On failure the reply stays empty, and the server then sends nothing.
    if (orbin_gpb_serialize_msg(&msg, &buf, &reply.len) == 0)
        reply.bytes.reset(buf);
    return reply;
}

} // namespace

Reply Responder::answer(const uint8_t *data, size_t len)
{
    const Behaviour &behaviour = behaviour_;
    if (behaviour.kind == AnswerKind::Silent)
        return {};
    if (behaviour.kind == AnswerKind::Undecodable) {
        Reply reply;
        reply.bytes.reset(static_cast<uint8_t *>(malloc(1)));
        if (reply.bytes) {
            reply.bytes.get()[0] = 0x80; // a varint that never ends
            reply.len = 1;
        }
        return reply;
    }

    orbin_msg_t in{};
    uint32_t rc = orbin_gpb_deserialize_msg(data, len, &in);
    orbin_msg_t out{};
    out.msg_type = ORBIN_MSG_TYPE_RESP;
    // The configured status does not apply here: a decoding error is reported with its own code,
    // and a message that decodes but is no request with ORBIN_ERR_INVALID_MSG.
    if (rc != 0 || in.msg_type != ORBIN_MSG_TYPE_REQ) {
        out.resp.type = ERROR_RESP;
        out.resp.request_id = in.req.request_id;
        out.resp.status = rc != 0 ? rc : ORBIN_ERR_INVALID_MSG;
    } else if (behaviour.kind == AnswerKind::MissingMember) {
        out.resp.type = APP_GET_STATS_RESP;
        out.resp.request_id = in.req.request_id;
        out.resp.status = behaviour.status;
        fill_stats(out.resp.app_get_stats);
        out.resp.app_get_stats.pids = nullptr; // left out of the encoding
    } else {
        fill_matching(in.req, behaviour.status, out.resp);
    }
    Reply reply = encode(out);
    // Only after encode(), since an exec response points into this request.
    orbin_gpb_free_contents(&in);
    return reply;
}

} // namespace orbin_server
