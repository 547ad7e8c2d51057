// Encode and decode of four messages by liborbin_api, protobuf-c and Google protobuf C++, each
// doing the same job: from the library's record (orbin_msg_t) to a freshly allocated buffer of
// exactly the encoded size (released again), the peers filling their own message from the
// record first as serialize translates it to the wire record; and from bytes to a record that
// owns its strings (released again).
//
// Google protobuf C++ is read twice: with a fresh message object per call, and with one object
// reused across calls (cleared and filled from the record, serialized to a new buffer; parsed
// into, its members copied out into a library record), as a user who handles many messages
// keeps one.
//
// A third reading, pack, times the peers' serialization alone, of a message filled once outside
// the loop, against the same serialize of liborbin_api (which has no separate step): what the
// peers' encoders cost without the translation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "orbin_api_gpb.h"
#include "wexl.pb-c.h"
#include "wexl.pb.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// How each peer turns the library's record into its own message, as a user of that peer
// would: Google's C++ message copies the strings, protobuf-c's tree on the stack points at
// them (as liborbin_api's wire record does). encode_c fills and packs into a new buffer.
using FillCpp = void (*)(const orbin_msg_t &, wexl::msg &);
using EncodeC = uint8_t *(*)(const orbin_msg_t &, size_t &);
// And how a user of Google's C++ message takes a parsed one into the library's record, whose
// strings it then owns (released with orbin_gpb_free_contents).
using CopyOutCpp = void (*)(const wexl::msg &, orbin_msg_t &);

// The first five members come from the list in samples(); the loop there fills the other three.
// Nothing in Sample frees c, so a copy of a Sample shares the same protobuf-c tree with the
// original.
struct Sample {
    const char *name;
    orbin_msg_t record;
    FillCpp fill_cpp;
    EncodeC encode_c;
    CopyOutCpp copy_out_cpp;
    Bytes bytes{};          // what all three encoders write
    wexl::msg cpp{};        // the same message as Google's C++ record, filled once
    Wexl__Msg *c = nullptr; // and as protobuf-c's
};

// Appends seed until the text is at least size long, then cuts it to exactly size. The
// 32-character seed of kAppId with size 40 is appended twice to 64 characters and cut, so the
// result ends in "com.exam". The seed must not be empty, or the loop makes no progress.
std::string text(size_t size, const char *seed)
{
    std::string out;
    while (out.size() < size)
        out += seed;
    out.resize(size);
    return out;
}

// Strings the records point to; they live as long as the program.
const std::string kAppId = text(40, "com.example.telemetry-collector.");
// This seed is exactly 40 characters long, so one copy fills the text and nothing is cut.
const std::string kImage = text(40, "registry.local/telemetry/collector:2.14.");
const std::string kRunCmd = text(40, "/usr/bin/collector --config /etc/col.yml ");
const std::string kRunOpts = text(40, "--memory 256m --cpus 0.5 --restart=always ");
// With 4096 bytes in a single string, the exec sample mostly measures how fast a large string is
// moved, where the other samples measure the handling of many small fields.
const std::string kStdout = text(4096, "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 ");

// The record's string members are plain char pointers, hence the const_cast on a literal. The
// sample records only borrow their strings, so they must never be handed to
// orbin_gpb_free_contents, which releases what a record owns.
orbin_msg_t client_reg_req()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_REQ;
    m.req.type = CLIENT_REG_REQ;
    m.req.request_id = 1001;
    m.req.client_reg.client_id = const_cast<char *>("orbin-manager-client-01");
    return m;
}

orbin_msg_t app_reg_req()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_REQ;
    m.req.type = APP_REG_REQ;
    m.req.request_id = 1002;
    // The pointers go into the namespace-scope strings above. Those are constructed before main
    // runs, and this function is first reached from samples(), so the buffers exist by then.
    m.req.app_reg = {const_cast<char *>(kAppId.c_str()), const_cast<char *>(kImage.c_str()),
                     const_cast<char *>(kRunCmd.c_str()), const_cast<char *>(kRunOpts.c_str())};
    return m;
}

orbin_msg_t app_get_stats_resp()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_RESP;
    m.resp.type = APP_GET_STATS_RESP;
    m.resp.request_id = 1003;
    // The values are matched to members by position: status, cpu_perc, mem_usage, net_io,
    // block_io, mem_perc, pids. Note that mem_perc comes after block_io and not beside mem_usage;
    // cpp_out_app_get_stats_resp relies on the same order.
    m.resp.app_get_stats = {0,
                            const_cast<char *>("3.25%"),
                            const_cast<char *>("118.4MiB / 7.63GiB"),
                            const_cast<char *>("1.2MB / 648kB"),
                            const_cast<char *>("12.3MB / 0B"),
                            const_cast<char *>("1.52%"),
                            const_cast<char *>("17")};
    return m;
}

// status stays 0 and stderr stays null through the zero initialization. This is the sample that
// exercises a missing string, which the fill and copy-out functions for this message have to keep
// apart from an empty one.
orbin_msg_t app_exec_resp()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_RESP;
    m.resp.type = APP_EXEC_RESP;
    m.resp.request_id = 1004;
    m.resp.app_exec.exit_code = 0;
    m.resp.app_exec.stdout = const_cast<char *>(kStdout.c_str());
    return m;
}

// The codes (req.type, resp.type) of the four samples' bodies (msg.type 1 is a request, 2 a response).
constexpr uint32_t kWireRequest = 1, kWireResponse = 2;
// These numbers are what the peers write, while the records carry the library's own constants such
// as CLIENT_REG_REQ. If a number here differs from what the library puts on the wire, the byte
// comparison in samples() aborts the program.
constexpr uint32_t kWireClientReg = 1, kWireAppReg = 3, kWireAppGetStats = 13, kWireAppExec = 14;

// Fills the part shared by the requests and hands back the inner message, so that the caller only
// adds its body. mutable_req() creates the submessage inside m; the returned pointer belongs to m
// and must not outlive it.
wexl::req *cpp_request(const orbin_msg_t &r, uint32_t code, wexl::msg &m)
{
    m.set_type(kWireRequest);
    wexl::req *req = m.mutable_req();
    req->set_request_id(r.req.request_id);
    req->set_type(code);
    return req;
}

// Counterpart of cpp_request for responses: the envelope and the ids are set here, and the caller
// adds the body through the returned pointer, which m owns.
wexl::resp *cpp_response(const orbin_msg_t &r, uint32_t code, wexl::msg &m)
{
    m.set_type(kWireResponse);
    wexl::resp *resp = m.mutable_resp();
    resp->set_request_id(r.resp.request_id);
    resp->set_type(code);
    return resp;
}

void cpp_client_reg_req(const orbin_msg_t &r, wexl::msg &m)
{
    cpp_request(r, kWireClientReg, m)->mutable_client_reg_req()->set_client_id(r.req.client_reg.client_id);
}

void cpp_app_reg_req(const orbin_msg_t &r, wexl::msg &m)
{
    wexl::app_reg_req *body = cpp_request(r, kWireAppReg, m)->mutable_app_reg_req();
    // These setters build a string from a C pointer, so all four record members must be non-null
    // here, unlike stdout and stderr in cpp_app_exec_resp.
    body->set_app_id(r.req.app_reg.app_id);
    body->set_image(r.req.app_reg.image);
    body->set_run_cmd(r.req.app_reg.run_cmd);
    body->set_run_opts(r.req.app_reg.run_opts);
}

void cpp_app_get_stats_resp(const orbin_msg_t &r, wexl::msg &m)
{
    const orbin_app_get_stats_resp_t &in = r.resp.app_get_stats;
    wexl::app_get_stats_resp *body = cpp_response(r, kWireAppGetStats, m)->mutable_app_get_stats_resp();
    // Going through mutable_status() makes the status submessage present even when the code is 0.
    // The protobuf-c side links its status unconditionally too, which keeps the two encodings
    // alike.
    body->mutable_status()->set_rc(in.status);
    wexl::app_stats *stats = body->mutable_stats();
    stats->set_cpu_perc(in.cpu_perc);
    stats->set_mem_usage(in.mem_usage);
    stats->set_net_io(in.net_io);
    stats->set_block_io(in.block_io);
    stats->set_mem_perc(in.mem_perc);
    stats->set_pids(in.pids);
}

void cpp_app_exec_resp(const orbin_msg_t &r, wexl::msg &m)
{
    const orbin_app_exec_resp_t &in = r.resp.app_exec;
    wexl::app_exec_resp *body = cpp_response(r, kWireAppExec, m)->mutable_app_exec_resp();
    body->mutable_status()->set_rc(in.status);
    body->set_exit_code(in.exit_code);
    // A null pointer cannot be passed to the setter. Skipping the call leaves the field absent,
    // which is also how protobuf-c treats a null string, and has_stdout() then turns it back into
    // null on the way out.
    if (in.stdout)
        body->set_stdout(in.stdout);
    if (in.stderr)
        body->set_stderr(in.stderr);
}

// Makes the heap copy that a library record must own. It copies up to the first zero byte, which
// is as much as a C string in the record can represent.
char *copy(const std::string &s)
{
    return strdup(s.c_str());
}

// Here type is the library's constant, not one of the kWire codes: the caller already knows which
// message it expects, so the code in the parsed message is not translated back.
void copy_out_request(const wexl::msg &m, uint32_t type, orbin_msg_t &r)
{
    r.msg_type = ORBIN_MSG_TYPE_REQ;
    r.req.type = type;
    r.req.request_id = m.req().request_id();
}

void copy_out_response(const wexl::msg &m, uint32_t type, orbin_msg_t &r)
{
    r.msg_type = ORBIN_MSG_TYPE_RESP;
    r.resp.type = type;
    r.resp.request_id = m.resp().request_id();
}

void cpp_out_client_reg_req(const wexl::msg &m, orbin_msg_t &r)
{
    copy_out_request(m, CLIENT_REG_REQ, r);
    r.req.client_reg.client_id = copy(m.req().client_reg_req().client_id());
}

void cpp_out_app_reg_req(const wexl::msg &m, orbin_msg_t &r)
{
    copy_out_request(m, APP_REG_REQ, r);
    const wexl::app_reg_req &in = m.req().app_reg_req();
    r.req.app_reg = {copy(in.app_id()), copy(in.image()), copy(in.run_cmd()), copy(in.run_opts())};
}

void cpp_out_app_get_stats_resp(const wexl::msg &m, orbin_msg_t &r)
{
    copy_out_response(m, APP_GET_STATS_RESP, r);
    const wexl::app_get_stats_resp &in = m.resp().app_get_stats_resp();
    const wexl::app_stats &stats = in.stats();
    // Positional again, in the same member order as in app_get_stats_resp(). Each string gets its
    // own copy, because the parsed message keeps its strings and may be reused for the next parse.
    r.resp.app_get_stats = {in.status().rc(),     copy(stats.cpu_perc()), copy(stats.mem_usage()),
                            copy(stats.net_io()), copy(stats.block_io()), copy(stats.mem_perc()),
                            copy(stats.pids())};
}

void cpp_out_app_exec_resp(const wexl::msg &m, orbin_msg_t &r)
{
    copy_out_response(m, APP_EXEC_RESP, r);
    const wexl::app_exec_resp &in = m.resp().app_exec_resp();
    // The has_ tests keep an absent string as null and an empty one as an empty copy; without them
    // an absent stderr would come back as an empty string and be encoded again as a present field.
    r.resp.app_exec = {in.status().rc(), static_cast<int32_t>(in.exit_code()),
                       in.has_stdout() ? copy(in.stdout()) : nullptr, in.has_stderr() ? copy(in.stderr()) : nullptr};
}

// Asks for the size first, because wexl__msg__pack writes without being given a limit and needs a
// buffer of at least that size. The caller releases the buffer with free.
uint8_t *pack_c(const Wexl__Msg &m, size_t &len)
{
    len = wexl__msg__get_packed_size(&m);
    auto *buf = static_cast<uint8_t *>(malloc(len));
    wexl__msg__pack(&m, buf);
    return buf;
}

// The caller has already linked the body into req; this adds the ids and the outer message, then
// packs. The outer message lives on this stack frame and only points at req, which is enough
// because pack_c finishes before the return.
uint8_t *c_request(const orbin_msg_t &r, uint32_t code, Wexl__Req &req, size_t &len)
{
    // protobuf-c writes an optional number only when its has_ flag is set, so assigning the value
    // alone would leave the field out of the bytes.
    req.has_request_id = 1;
    req.request_id = r.req.request_id;
    req.has_type = 1;
    req.type = code;
    Wexl__Msg m = WEXL__MSG__INIT;
    m.has_type = 1;
    m.type = kWireRequest;
    m.req = &req;
    return pack_c(m, len);
}

// The response form of c_request: resp arrives with its body linked, and the tree has to stay
// alive only until pack_c has written it.
uint8_t *c_response(const orbin_msg_t &r, uint32_t code, Wexl__Resp &resp, size_t &len)
{
    resp.has_request_id = 1;
    resp.request_id = r.resp.request_id;
    resp.has_type = 1;
    resp.type = code;
    Wexl__Msg m = WEXL__MSG__INIT;
    m.has_type = 1;
    m.type = kWireResponse;
    m.resp = &resp;
    return pack_c(m, len);
}

uint8_t *c_client_reg_req(const orbin_msg_t &r, size_t &len)
{
    // body and req are locals linked by pointer, and the strings remain the record's. They must
    // therefore be built in the function that makes the packing call, not in a helper that returns
    // them.
    Wexl__ClientRegReq body = WEXL__CLIENT_REG_REQ__INIT;
    body.client_id = r.req.client_reg.client_id;
    Wexl__Req req = WEXL__REQ__INIT;
    req.client_reg_req = &body;
    return c_request(r, kWireClientReg, req, len);
}

uint8_t *c_app_reg_req(const orbin_msg_t &r, size_t &len)
{
    Wexl__AppRegReq body = WEXL__APP_REG_REQ__INIT;
    body.app_id = r.req.app_reg.app_id;
    body.image = r.req.app_reg.image;
    body.run_cmd = r.req.app_reg.run_cmd;
    body.run_opts = r.req.app_reg.run_opts;
    Wexl__Req req = WEXL__REQ__INIT;
    req.app_reg_req = &body;
    return c_request(r, kWireAppReg, req, len);
}

// Builds the tree from the leaves up: status and stats hang on body, body on resp, and c_response
// adds the root. No node is allocated on the heap; the only allocation is the output buffer.
uint8_t *c_app_get_stats_resp(const orbin_msg_t &r, size_t &len)
{
    const orbin_app_get_stats_resp_t &in = r.resp.app_get_stats;
    Wexl__Status status = WEXL__STATUS__INIT;
    status.has_rc = 1;
    status.rc = in.status;
    Wexl__AppStats stats = WEXL__APP_STATS__INIT;
    stats.cpu_perc = in.cpu_perc;
    stats.mem_usage = in.mem_usage;
    stats.net_io = in.net_io;
    stats.block_io = in.block_io;
    stats.mem_perc = in.mem_perc;
    stats.pids = in.pids;
    Wexl__AppGetStatsResp body = WEXL__APP_GET_STATS_RESP__INIT;
    body.status = &status;
    body.stats = &stats;
    Wexl__Resp resp = WEXL__RESP__INIT;
    resp.app_get_stats_resp = &body;
    return c_response(r, kWireAppGetStats, resp, len);
}

uint8_t *c_app_exec_resp(const orbin_msg_t &r, size_t &len)
{
    const orbin_app_exec_resp_t &in = r.resp.app_exec;
    Wexl__Status status = WEXL__STATUS__INIT;
    status.has_rc = 1;
    status.rc = in.status;
    Wexl__AppExecResp body = WEXL__APP_EXEC_RESP__INIT;
    body.status = &status;
    body.has_exit_code = 1;
    // The wire field is unsigned. An exit code of -1 becomes 4294967295 here, and the cast in
    // cpp_out_app_exec_resp turns it back into -1.
    body.exit_code = uint32_t(in.exit_code);
    // No null test is needed as in the C++ version, since protobuf-c leaves out a string field
    // whose pointer is null.
    body.stdout = in.stdout;
    body.stderr = in.stderr;
    Wexl__Resp resp = WEXL__RESP__INIT;
    resp.app_exec_resp = &body;
    return c_response(r, kWireAppExec, resp, len);
}

// Builds the samples on the first call and returns the same vector afterwards. Before a sample is
// timed, the loop proves that the three encoders agree byte for byte; any mismatch aborts, so no
// figures are printed for encoders that do different work.
std::vector<Sample> &samples()
{
    static std::vector<Sample> all = [] {
        std::vector<Sample> v = {
            {"client_reg_req", client_reg_req(), cpp_client_reg_req, c_client_reg_req, cpp_out_client_reg_req},
            {"app_reg_req", app_reg_req(), cpp_app_reg_req, c_app_reg_req, cpp_out_app_reg_req},
            {"app_get_stats_resp", app_get_stats_resp(), cpp_app_get_stats_resp, c_app_get_stats_resp,
             cpp_out_app_get_stats_resp},
            {"app_exec_resp", app_exec_resp(), cpp_app_exec_resp, c_app_exec_resp, cpp_out_app_exec_resp},
        };
        for (Sample &s : v) {
            uint8_t *buf;
            size_t len;
            if (orbin_gpb_serialize_msg(&s.record, &buf, &len) != 0)
                abort();
            s.bytes.assign(buf, buf + len);
            free(buf);
            // Parsing the library's own bytes gives the message that pack_protobuf_cpp later
            // serializes, so that run starts from a message that was not built by fill_cpp.
            if (!s.cpp.ParseFromArray(s.bytes.data(), static_cast<int>(s.bytes.size())))
                abort();
            // The null allocator selects malloc and free. The tree stays allocated because
            // pack_protobuf_c reads it during the timed runs.
            s.c = wexl__msg__unpack(nullptr, s.bytes.size(), s.bytes.data());
            if (s.c == nullptr)
                abort();
            // The peers must write exactly our bytes, or the comparison is not fair.
            wexl::msg filled;
            s.fill_cpp(s.record, filled);
            // The first test covers the parsed message, the second the one built by fill_cpp. Both
            // are needed, since the encode runs use fill_cpp and the pack runs use the parsed
            // message.
            if (s.cpp.SerializeAsString() != std::string(s.bytes.begin(), s.bytes.end()) ||
                filled.SerializeAsString() != s.cpp.SerializeAsString())
                abort();
            Bytes packed(wexl__msg__get_packed_size(s.c));
            wexl__msg__pack(s.c, packed.data());
            buf = s.encode_c(s.record, len);
            // The comparison is stored before buf is released, because it reads the buffer.
            bool same = packed == s.bytes && Bytes(buf, buf + len) == s.bytes;
            free(buf);
            if (!same)
                abort();
            // The copy out must give back the record that was encoded.
            orbin_msg_t out{};
            s.copy_out_cpp(s.cpp, out);
            same = orbin_gpb_serialize_msg(&out, &buf, &len) == 0 && Bytes(buf, buf + len) == s.bytes;
            free(buf);
            orbin_gpb_free_contents(&out);
            if (!same)
                abort();
        }
        return v;
    }();
    return all;
}

// Times the translation, the encoding, the allocation and the release together. DoNotOptimize
// makes the pointer count as used, so that the compiler cannot drop work whose result is thrown
// away.
void encode_orbin(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        uint8_t *buf;
        size_t len;
        if (orbin_gpb_serialize_msg(&s.record, &buf, &len) != 0) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop before
            // buf is used.
            state.SkipWithError("serialize failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void encode_protobuf_c(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        size_t len;
        uint8_t *buf = s.encode_c(s.record, len);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

// The message is constructed and destroyed inside the loop, so the cost of its submessages and
// string copies is part of the reading.
void encode_protobuf_cpp(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        wexl::msg m;
        s.fill_cpp(s.record, m);
        // ByteSizeLong() also stores the sizes of the nested messages, which
        // SerializeWithCachedSizesToArray reads. It must run after the last change to m and before
        // the serialization.
        size_t len = m.ByteSizeLong();
        auto *buf = static_cast<uint8_t *>(malloc(len));
        m.SerializeWithCachedSizesToArray(buf);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void encode_protobuf_cpp_reused(benchmark::State &state, const Sample &s)
{
    wexl::msg m;
    for (auto _ : state) {
        // Clear() drops the values but lets the message keep memory it already holds, which is
        // what the reused reading is meant to show. It also removes fields that the next fill
        // might leave unset.
        m.Clear();
        s.fill_cpp(s.record, m);
        size_t len = m.ByteSizeLong();
        auto *buf = static_cast<uint8_t *>(malloc(len));
        m.SerializeWithCachedSizesToArray(buf);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void pack_protobuf_c(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        size_t len = wexl__msg__get_packed_size(s.c);
        auto *buf = static_cast<uint8_t *>(malloc(len));
        wexl__msg__pack(s.c, buf);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void pack_protobuf_cpp(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        // The size is computed again in each iteration although the message does not change,
        // because the size pass is part of what one serialization costs.
        size_t len = s.cpp.ByteSizeLong();
        auto *buf = static_cast<uint8_t *>(malloc(len));
        s.cpp.SerializeWithCachedSizesToArray(buf);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void decode_orbin(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        orbin_msg_t m;
        if (orbin_gpb_deserialize_msg(s.bytes.data(), s.bytes.size(), &m) != 0) {
            state.SkipWithError("deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(m);
        // Releases the strings the record owns; the record itself is on the stack.
        orbin_gpb_free_contents(&m);
    }
}

void decode_protobuf_c(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        Wexl__Msg *m = wexl__msg__unpack(nullptr, s.bytes.size(), s.bytes.data());
        benchmark::DoNotOptimize(m);
        wexl__msg__free_unpacked(m, nullptr);
    }
}

// Here the parsed message itself is the record that owns its strings, so nothing is copied out.
// Its destruction at the end of the iteration is timed as the release.
void decode_protobuf_cpp(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        wexl::msg m;
        m.ParseFromArray(s.bytes.data(), static_cast<int>(s.bytes.size()));
        benchmark::DoNotOptimize(m);
    }
}

void decode_protobuf_cpp_reused(benchmark::State &state, const Sample &s)
{
    wexl::msg m;
    for (auto _ : state) {
        // ParseFromArray clears the message before it reads, so no Clear() is needed between
        // iterations. The strings are then copied into out, since the next parse overwrites those
        // of m.
        m.ParseFromArray(s.bytes.data(), static_cast<int>(s.bytes.size()));
        orbin_msg_t out{};
        s.copy_out_cpp(m, out);
        benchmark::DoNotOptimize(out);
        orbin_gpb_free_contents(&out);
    }
}

using Bench = void (*)(benchmark::State &, const Sample &);

// pack is left out where it would time the same thing as another reading.
struct Impl {
    const char *name;
    // A null pack means that main registers no such benchmark for the implementation.
    Bench encode, pack, decode;
};

const Impl kImpls[] = {
    {"orbin", encode_orbin, encode_orbin, decode_orbin},
    {"protobuf-c", encode_protobuf_c, pack_protobuf_c, decode_protobuf_c},
    {"protobuf-cpp", encode_protobuf_cpp, pack_protobuf_cpp, decode_protobuf_cpp},
    {"protobuf-cpp-reused", encode_protobuf_cpp_reused, nullptr, decode_protobuf_cpp_reused},
};

} // namespace

// Registers one benchmark for each sample, implementation and direction, named like
// "encode/client_reg_req/orbin". Four samples with eleven non-null functions give 44 benchmarks.
// The first call of samples() also runs its checks, so a mismatch ends the program before anything
// is timed.
int main(int argc, char **argv)
{
    for (const Sample &s : samples()) {
        for (const Impl &impl : kImpls) {
            std::pair<const char *, Bench> directions[] = {
                {"encode", impl.encode}, {"pack", impl.pack}, {"decode", impl.decode}};
            for (const auto &[direction, bench] : directions)
                if (bench != nullptr)
                    benchmark::RegisterBenchmark((std::string(direction) + "/" + s.name + "/" + impl.name).c_str(),
                                                 bench, s);
        }
    }
    // Initialize takes the flags it knows out of argv, so whatever is left over is a mistake and
    // ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
