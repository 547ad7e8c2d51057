// The message model: serialize and deserialize of every type against wire bytes built by hand,
// the required-member checks in their order, and the error results.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <set>

#include "heap_count.h"
#include "orbin_api_gpb.h"
#include "orbin_util.h"
#include "wire_bytes.h"

namespace
{

// Casts away const because the record's string members are plain char pointers. Records built this
// way point at literals, so they must not go to orbin_gpb_free_contents; only decoded records are
// released with it.
char *s(const char *text)
{
    return const_cast<char *>(text);
}

// All eight bytes differ, so an id cut to 32 bits or with its bytes swapped cannot give the
// expected wire bytes.
constexpr uint64_t kId = 0x1122334455667788;

// What a test leaves unset stays zero; the null client_id test below depends on that.
orbin_msg_t request(uint32_t type)
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_REQ;
    m.req.type = type;
    m.req.request_id = kId;
    return m;
}

// The status has one place in the record for every response type, but not on the wire: ERROR_RESP
// carries it in field 2 of its body, the others in field 1.
orbin_msg_t response(uint32_t type, uint32_t status)
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_RESP;
    m.resp.type = type;
    m.resp.request_id = kId;
    m.resp.status = status;
    return m;
}

// msg{type 1, req{request_id, type, body}} and msg{type 2, resp{...}} built by hand.
Bytes wire_request(unsigned code, const Bytes &body)
{
    // The body's field number is the type code plus 2, because fields 1 and 2 hold the request id
    // and the type. Code 3 puts its body in field 5; code 14 reaches field 16, the first whose key
    // takes two bytes.
    return pb_uint(1, 1) + pb_bytes(2, pb_uint(1, kId) + pb_uint(2, code) + pb_bytes(code + 2, body));
}

// Same layout as a request, but with message type 1 replaced by 2 and the envelope in field 3
// instead of 2.
Bytes wire_response(unsigned code, const Bytes &body)
{
    return pb_uint(1, 2) + pb_bytes(3, pb_uint(1, kId) + pb_uint(2, code) + pb_bytes(code + 2, body));
}

// The status is a nested message of its own: an rc of 5 becomes 0A 02 08 05, field 1 with a
// two-byte message whose field 1 is 5.
Bytes wire_status(uint32_t rc)
{
    return pb_bytes(1, pb_uint(1, rc));
}

// The serializer hands over a malloc'ed buffer, which is copied and freed here so that tests only
// deal with Bytes. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value.
Bytes serialize(const orbin_msg_t &m)
{
    // A failed call leaves both outputs alone, so these start values turn it into an empty result
    // and a harmless free(nullptr).
    uint8_t *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(orbin_gpb_serialize_msg(&m, &buf, &len), 0u);
    Bytes out(buf, buf + len);
    free(buf);
    return out;
}

// One type's record with the exact bytes it must become. The record is built by a function, so the
// round trip and the coverage check each get a fresh one.
struct ModelCase {
    const char *name;
    std::function<orbin_msg_t()> record; // every member set
    Bytes wire;
};

orbin_msg_t app_request(uint32_t type)
{
    orbin_msg_t m = request(type);
    m.req.app_unreg.app_id = s("app-1"); // every app_id-only body shares this layout
    return m;
}

// The first argument of the wire helpers is the type's number on the wire. Each response number is
// one above that of its request, since ERROR_RESP takes 1: a client register is request 1 and
// response 2, an exec is request 13 and response 14.
const ModelCase kModelCases[] = {
    {"ClientReg",
     [] {
         orbin_msg_t m = request(CLIENT_REG_REQ);
         m.req.client_reg.client_id = s("client");
         return m;
     },
     wire_request(1, pb_str(1, "client"))},
    {"ClientUnreg",
     [] {
         orbin_msg_t m = request(CLIENT_UNREG_REQ);
         m.req.client_unreg.client_id = s("client");
         return m;
     },
     wire_request(2, pb_str(1, "client"))},
    {"AppReg",
     [] {
         orbin_msg_t m = request(APP_REG_REQ);
         m.req.app_reg = {s("app-1"), s("img:1"), s("/bin/run"), s("--opt")};
         return m;
     },
     wire_request(3, pb_str(1, "app-1") + pb_str(2, "img:1") + pb_str(3, "/bin/run") + pb_str(4, "--opt"))},
    {"AppUnreg", [] { return app_request(APP_UNREG_REQ); }, wire_request(4, pb_str(1, "app-1"))},
    {"AppActivate", [] { return app_request(APP_ACTIVATE_REQ); }, wire_request(5, pb_str(1, "app-1"))},
    {"AppDeactivate", [] { return app_request(APP_DEACTIVATE_REQ); }, wire_request(6, pb_str(1, "app-1"))},
    {"AppStart", [] { return app_request(APP_START_REQ); }, wire_request(7, pb_str(1, "app-1"))},
    {"AppStop", [] { return app_request(APP_STOP_REQ); }, wire_request(8, pb_str(1, "app-1"))},
    {"AppKill", [] { return app_request(APP_KILL_REQ); }, wire_request(9, pb_str(1, "app-1"))},
    {"AppCopy",
     [] {
         orbin_msg_t m = request(APP_COPY_REQ);
         m.req.app_copy = {s("fs1"), s("/a"), s("fs2"), s("/b")};
         return m;
     },
     wire_request(10, pb_str(1, "fs1") + pb_str(2, "/a") + pb_str(3, "fs2") + pb_str(4, "/b"))},
    {"AppExec",
     [] {
         orbin_msg_t m = request(APP_EXEC_REQ);
         m.req.app_exec = {s("app-1"), s("ls -l")};
         return m;
     },
     wire_request(13, pb_str(1, "app-1") + pb_str(2, "ls -l"))},
    {"AppGetInfo", [] { return app_request(APP_GET_INFO_REQ); }, wire_request(11, pb_str(1, "app-1"))},
    {"AppGetStats", [] { return app_request(APP_GET_STATS_REQ); }, wire_request(12, pb_str(1, "app-1"))},
    {"AppSetPortsPriority",
     [] {
         orbin_msg_t m = request(APP_SET_PORTS_PRIORITY_REQ);
         // The two numbers differ, so exchanged fields would show, and the second has all 32 bits
         // set, so a lost bit would too.
         m.req.app_set_ports_priority = {s("app-1"), 8080, 0xFFFFFFFF, s("high")};
         return m;
     },
     wire_request(14, pb_str(1, "app-1") + pb_uint(2, 8080) + pb_uint(3, 0xFFFFFFFF) + pb_str(4, "high"))},
    {"ErrorResp", [] { return response(ERROR_RESP, 0x4F7A8E00); },
     wire_response(1, pb_bytes(2, pb_uint(1, 0x4F7A8E00)))},
    {"ClientRegResp", [] { return response(CLIENT_REG_RESP, 1); }, wire_response(2, wire_status(1))},
    {"ClientUnregResp", [] { return response(CLIENT_UNREG_RESP, 2); }, wire_response(3, wire_status(2))},
    {"AppRegResp", [] { return response(APP_REG_RESP, 3); }, wire_response(4, wire_status(3))},
    {"AppUnregResp", [] { return response(APP_UNREG_RESP, 4); }, wire_response(5, wire_status(4))},
    {"AppActivateResp", [] { return response(APP_ACTIVATE_RESP, 5); }, wire_response(6, wire_status(5))},
    {"AppDeactivateResp", [] { return response(APP_DEACTIVATE_RESP, 6); }, wire_response(7, wire_status(6))},
    {"AppStartResp", [] { return response(APP_START_RESP, 7); }, wire_response(8, wire_status(7))},
    {"AppStopResp", [] { return response(APP_STOP_RESP, 8); }, wire_response(9, wire_status(8))},
    {"AppKillResp", [] { return response(APP_KILL_RESP, 9); }, wire_response(10, wire_status(9))},
    {"AppCopyResp", [] { return response(APP_COPY_RESP, 0); }, wire_response(11, wire_status(0))},
    {"AppExecResp",
     [] {
         orbin_msg_t m = response(APP_EXEC_RESP, 0);
         // A negative exit code travels as its unsigned 32-bit value: -1 is written as 0xFFFFFFFF,
         // five varint bytes. Sign extension to 64 bits would make it ten and fail the comparison.
         m.resp.app_exec.exit_code = -1;
         m.resp.app_exec.stdout = s("out\n");
         m.resp.app_exec.stderr = s("err\n");
         return m;
     },
     wire_response(14, wire_status(0) + pb_uint(2, 0xFFFFFFFF) + pb_str(3, "out\n") + pb_str(4, "err\n"))},
    {"AppGetInfoResp",
     [] {
         orbin_msg_t m = response(APP_GET_INFO_RESP, 0);
         // The record holds both states directly, while on the wire they sit in a nested message,
         // field 2 of the body, next to the status.
         m.resp.app_get_info.conf_state = 2;
         m.resp.app_get_info.state = 3;
         return m;
     },
     wire_response(12, wire_status(0) + pb_bytes(2, pb_uint(1, 2) + pb_uint(2, 3)))},
    {"AppGetStatsResp",
     [] {
         orbin_msg_t m = response(APP_GET_STATS_RESP, 0);
         // One number comes first, then the six strings in the order of wire fields 1 to 6. Each
         // string is different, so two exchanged members would change the bytes.
         m.resp.app_get_stats = {0, s("1%"), s("2MiB"), s("3kB"), s("4kB"), s("5%"), s("6")};
         return m;
     },
     wire_response(13, wire_status(0) + pb_bytes(2, pb_str(1, "1%") + pb_str(2, "2MiB") + pb_str(3, "3kB") +
                                                        pb_str(4, "4kB") + pb_str(5, "5%") + pb_str(6, "6")))},
    {"AppSetPortsPriorityResp", [] { return response(APP_SET_PORTS_PRIORITY_RESP, 11); },
     wire_response(15, wire_status(11))},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const ModelCase &c, std::ostream *os)
{
    *os << c.name;
}

class ModelRoundTrip : public testing::TestWithParam<ModelCase>
{
};

// Checks both directions with one table entry. Comparing hex text rather than raw bytes makes a
// failure show where the two differ.
TEST_P(ModelRoundTrip, SerializesToTheWireBytesAndBack)
{
    const ModelCase &c = GetParam();
    orbin_msg_t original = c.record();
    EXPECT_EQ(to_hex(serialize(original)), to_hex(c.wire));

    // Whatever deserialize produced, serializing it again gives the same bytes, so every member
    // came back in its place.
    orbin_msg_t decoded;
    // An ASSERT, since everything after it reads the decoded record.
    ASSERT_EQ(orbin_gpb_deserialize_msg(c.wire.data(), c.wire.size(), &decoded), 0u);
    EXPECT_EQ(decoded.msg_type, original.msg_type);
    // Responses are read through req as well. This relies on req and resp having type and
    // request_id at the same places, as does the coverage check below.
    EXPECT_EQ(decoded.req.type, original.req.type);
    EXPECT_EQ(decoded.req.request_id, kId);
    EXPECT_EQ(to_hex(serialize(decoded)), to_hex(c.wire));
    // The strings in the decoded record are heap copies and are released here; those of the
    // original are literals and are not.
    orbin_gpb_free_contents(&decoded);
}

// gtest accepts only letters, digits and underscores in a parameter name and wants each to be
// unique, which limits what a case may be called.
INSTANTIATE_TEST_SUITE_P(Gpb, ModelRoundTrip, testing::ValuesIn(kModelCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A type added to the library's type lists fails here until the table above has its case.
TEST(GpbModelCases, CoverEveryTypeThatGoesOnTheWire)
{
    // Keyed by message type and type together, because requests and responses are numbered in
    // separate lists and the same number may appear in both.
    std::set<std::pair<uint32_t, uint32_t>> covered;
    for (const ModelCase &c : kModelCases) {
        orbin_msg_t m = c.record();
        covered.insert({m.msg_type, m.req.type});
    }
// Only the type argument of each list entry is used. Its spelling is printed on failure, which
// names the type that has no case.
#define ORBIN_TEST_REQUEST(type, value, body, record, py) EXPECT_TRUE(covered.count({ORBIN_MSG_TYPE_REQ, type})) << #type;
// SEND_FAILED is in the response list but never goes on the wire: the serializer rejects it, as a
// SerializeInvalid case checks, so it needs no entry in the table.
#define ORBIN_TEST_RESPONSE(type, value, body, record, py)                                                                 \
    EXPECT_TRUE(type == SEND_FAILED || covered.count({ORBIN_MSG_TYPE_RESP, type})) << #type;
    ORBIN_REQUEST_TYPES(ORBIN_TEST_REQUEST)
    ORBIN_RESPONSE_TYPES(ORBIN_TEST_RESPONSE)
}

TEST(GpbSerialize, ClientRegisterRequestBytes)
{
    orbin_msg_t m = request(CLIENT_REG_REQ);
    m.req.request_id = 7;
    m.req.client_reg.client_id = s("a");
    // 08 01 is message type 1 and 12 09 opens a request of nine bytes: 08 07 is the id, 10 01 the
    // type, 1A 03 a three-byte body in field 3, and 0A 01 61 the string "a" within it. Spelled out
    // without the pb_ helpers, so a mistake in them cannot hide one in the library.
    EXPECT_EQ(to_hex(serialize(m)), "08 01 12 09 08 07 10 01 1A 03 0A 01 61");
}

// These are the numbers used in the record, not those on the wire: here message type 2 is a
// request and 3 a response, while the wire uses 1 and 2.
struct InvalidRecord {
    const char *name;
    uint32_t msg_type;
    uint32_t type;
};

void PrintTo(const InvalidRecord &c, std::ostream *os)
{
    *os << c.name;
}

class SerializeInvalid : public testing::TestWithParam<InvalidRecord>
{
};

TEST_P(SerializeInvalid, GivesInvalidMessageAndNoBuffer)
{
    orbin_msg_t m{};
    m.msg_type = GetParam().msg_type;
    m.req.type = GetParam().type;
    // The pointer and length start with recognisable values, so a serializer that cleared or set
    // either one on failure would be caught.
    uint8_t sentinel = 0;
    uint8_t *buf = &sentinel;
    size_t len = 99;
    EXPECT_EQ(orbin_gpb_serialize_msg(&m, &buf, &len), ORBIN_ERR_INVALID_MSG);
    EXPECT_EQ(buf, &sentinel);
    EXPECT_EQ(len, 99u);
}

// Type 14 is rejected here although 14 is a valid request type on the wire, because the record
// numbers its types differently.
INSTANTIATE_TEST_SUITE_P(Gpb, SerializeInvalid,
                         testing::Values(InvalidRecord{"MsgType0", 0, 0}, InvalidRecord{"MsgType1", 1, 0},
                                         InvalidRecord{"MsgType4", 4, 0}, InvalidRecord{"RequestType14", 2, 14},
                                         InvalidRecord{"SendFailed", 3, SEND_FAILED}),
                         [](const auto &info) { return std::string(info.param.name); });

// A null string is left out, and a body with nothing in it is left out too, so the request shrinks
// to four bytes: the id and the type. Reading it back fails because the type is named but its
// client_id is missing.
TEST(GpbSerialize, NullClientIdWritesNoBodyAndDoesNotComeBack)
{
    orbin_msg_t m = request(CLIENT_REG_REQ);
    m.req.request_id = 7;
    Bytes wire = serialize(m);
    EXPECT_EQ(to_hex(wire), "08 01 12 04 08 07 10 01");
    orbin_msg_t decoded;
    EXPECT_EQ(orbin_gpb_deserialize_msg(wire.data(), wire.size(), &decoded), ORBIN_ERR_INVALID_MSG);
    // A record must be released after a failed deserialize as well, since it may already own
    // strings.
    orbin_gpb_free_contents(&decoded);
}

// A missing run_cmd or run_opts is not an error and reads as null, not as an empty string. The
// image, by contrast, is required.
TEST(GpbSerialize, NullOptionalStringsComeBackNull)
{
    orbin_msg_t m = request(APP_REG_REQ);
    m.req.app_reg = {s("a"), s("i"), nullptr, nullptr};
    Bytes wire = serialize(m);
    orbin_msg_t decoded;
    ASSERT_EQ(orbin_gpb_deserialize_msg(wire.data(), wire.size(), &decoded), 0u);
    EXPECT_STREQ(decoded.req.app_reg.image, "i");
    EXPECT_EQ(decoded.req.app_reg.run_cmd, nullptr);
    EXPECT_EQ(decoded.req.app_reg.run_opts, nullptr);
    orbin_gpb_free_contents(&decoded);
}

TEST(GpbSerialize, ExecResponseWithoutOutputLeavesItOut)
{
    orbin_msg_t m = response(APP_EXEC_RESP, 4);
    m.resp.app_exec.exit_code = 0;
    Bytes wire = serialize(m);
    // An exit code of 0 is still written, because a number in the record has no value that means
    // absent. The two output strings are null and are therefore omitted.
    EXPECT_EQ(to_hex(wire), to_hex(wire_response(14, wire_status(4) + pb_uint(2, 0))));
}

// An expected value of 0 is success. ORBIN_ERR_UNDECODABLE_MSG stands for bytes that do not parse
// or that name an unknown type, ORBIN_ERR_INVALID_MSG for a parsed message that lacks a required
// member.
struct DeserializeCase {
    const char *name;
    Bytes input;
    uint32_t expected;
};

// Requests and responses treat a missing type differently. A request whose type is absent or 0 is
// accepted even without a body, but a response must name a type from 1 to 15. The truncated
// strings announce five bytes and supply one.
const DeserializeCase kDeserializeCases[] = {
    {"LoneContinuationByte", hex("80"), ORBIN_ERR_UNDECODABLE_MSG},
    {"Empty", {}, ORBIN_ERR_UNDECODABLE_MSG},
    {"NoMsgType", pb_bytes(2, pb_uint(2, 1)), ORBIN_ERR_UNDECODABLE_MSG},
    {"MsgType3", pb_uint(1, 3), ORBIN_ERR_UNDECODABLE_MSG},
    {"MsgType0", pb_uint(1, 0), ORBIN_ERR_UNDECODABLE_MSG},
    {"RequestWithoutTypeIsClientRegister", pb_uint(1, 1) + pb_bytes(2, pb_uint(1, 9)), 0},
    {"RequestWithoutReq", pb_uint(1, 1), 0},
    {"RequestWireType15", pb_uint(1, 1) + pb_bytes(2, pb_uint(2, 15)), ORBIN_ERR_UNDECODABLE_MSG},
    {"RequestWireType0", pb_uint(1, 1) + pb_bytes(2, pb_uint(2, 0)), 0},
    {"ResponseWithoutType", pb_uint(1, 2) + pb_bytes(3, pb_uint(1, 9)), ORBIN_ERR_UNDECODABLE_MSG},
    {"ResponseWireType0", pb_uint(1, 2) + pb_bytes(3, pb_uint(2, 0)), ORBIN_ERR_UNDECODABLE_MSG},
    {"ResponseWireType16", pb_uint(1, 2) + pb_bytes(3, pb_uint(2, 16)), ORBIN_ERR_UNDECODABLE_MSG},
    {"ResponseWithoutRc", wire_response(2, pb_bytes(1, {})), ORBIN_ERR_INVALID_MSG},
    {"ExecResponseWithStatusOnly", wire_response(14, wire_status(0)), 0},
    {"GetInfoWithoutState", wire_response(12, wire_status(0) + pb_bytes(2, pb_uint(1, 2))), ORBIN_ERR_INVALID_MSG},
    {"AppRegWithoutImage", wire_request(3, pb_str(1, "a") + pb_str(3, "c")), ORBIN_ERR_INVALID_MSG},
    {"ExecRequestWithoutCommand", wire_request(13, pb_str(1, "a")), ORBIN_ERR_INVALID_MSG},
    {"TruncatedString", wire_request(1, hex("0A 05 61")), ORBIN_ERR_UNDECODABLE_MSG},
    // What the type names but the input lacks reads as absent, at every depth.
    {"ResponseNamesAnAbsentBody", pb_uint(1, 2) + pb_bytes(3, pb_uint(2, 13)), ORBIN_ERR_INVALID_MSG},
    {"ResponseBodyWithoutStatus", wire_response(12, pb_bytes(2, pb_uint(1, 1) + pb_uint(2, 2))), ORBIN_ERR_INVALID_MSG},
    // Strings that are not taken over, or were read before a failure, are released (checked
    // below for every case).
    {"StringInABodyTheTypeDoesNotName",
     pb_uint(1, 1) + pb_bytes(2, pb_uint(2, 1) + pb_bytes(3, pb_str(1, "a")) + pb_bytes(5, pb_str(1, "x"))), 0},
    {"StringThenTruncatedHeader", pb_uint(1, 1) + pb_bytes(2, pb_uint(2, 1) + pb_bytes(3, pb_str(1, "a")) + hex("08")),
     ORBIN_ERR_UNDECODABLE_MSG},
    {"StringThenTruncatedStringInOneBody", wire_request(3, pb_str(1, "a") + hex("12 05 61")),
     ORBIN_ERR_UNDECODABLE_MSG},
};

void PrintTo(const DeserializeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Deserialize : public testing::TestWithParam<DeserializeCase>
{
};

TEST_P(Deserialize, GivesTheExpectedResultAndLeavesNothingAllocated)
{
    const DeserializeCase &c = GetParam();
    long left = blocks_left_by(
        [&] {
            // Left uninitialised: deserialize must fill the record even when it fails, or the
            // release below would free stray pointers.
            orbin_msg_t m;
            EXPECT_EQ(orbin_gpb_deserialize_msg(c.input.data(), c.input.size(), &m), c.expected);
            orbin_gpb_free_contents(&m);
        },
        10);
    // With ten rounds, a block lost in each one would show up as 10.
    EXPECT_EQ(left, 0);
}

INSTANTIATE_TEST_SUITE_P(Gpb, Deserialize, testing::ValuesIn(kDeserializeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(GpbDeserialize, UndecodableBytesLeaveAZeroFilledRecord)
{
    orbin_msg_t m;
    // The fill pattern makes any byte that deserialize leaves untouched visible.
    memset(&m, 0xA5, sizeof m);
    uint8_t lone = 0x80;
    EXPECT_EQ(orbin_gpb_deserialize_msg(&lone, 1, &m), ORBIN_ERR_UNDECODABLE_MSG);
    orbin_msg_t zero;
    memset(&zero, 0, sizeof zero);
    // This compares padding as well, so the record has to be cleared as a whole, not member by
    // member. The zero record is made with memset for the same reason.
    EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0);
}

TEST(GpbDeserialize, RequestWithoutTypeIsAClientRegisterWithoutId)
{
    Bytes in = pb_uint(1, 1) + pb_bytes(2, pb_uint(1, 9));
    orbin_msg_t m;
    ASSERT_EQ(orbin_gpb_deserialize_msg(in.data(), in.size(), &m), 0u);
    EXPECT_EQ(m.msg_type, ORBIN_MSG_TYPE_REQ);
    EXPECT_EQ(m.req.type, CLIENT_REG_REQ);
    EXPECT_EQ(m.req.request_id, 9u);
    // Success therefore does not promise a client_id: code that handles a client register must be
    // prepared for null here.
    EXPECT_EQ(m.req.client_reg.client_id, nullptr);
}

// Members are taken in order until a required one is missing. pids is field 6, so the five strings
// before it are already in the record when the error is returned, and the caller has to release
// them.
TEST(GpbDeserialize, MissingPidsKeepsWhatCameBefore)
{
    Bytes in = wire_response(13, wire_status(6) + pb_bytes(2, pb_str(1, "1") + pb_str(2, "2") + pb_str(3, "3") +
                                                                  pb_str(4, "4") + pb_str(5, "5")));
    orbin_msg_t m;
    ASSERT_EQ(orbin_gpb_deserialize_msg(in.data(), in.size(), &m), ORBIN_ERR_INVALID_MSG);
    EXPECT_EQ(m.resp.type, APP_GET_STATS_RESP);
    EXPECT_EQ(m.resp.status, 6u);
    EXPECT_STREQ(m.resp.app_get_stats.cpu_perc, "1");
    EXPECT_STREQ(m.resp.app_get_stats.mem_perc, "5");
    EXPECT_EQ(m.resp.app_get_stats.pids, nullptr);
    orbin_gpb_free_contents(&m);
}

TEST(GpbDeserialize, SetPortsPriorityChecksAppIdParam3Param4ThenParam2)
{
    // Without param2 everything else is taken; without param3 only app_id.
    Bytes no_param2 = wire_request(14, pb_str(1, "a") + pb_uint(3, 3) + pb_str(4, "p4"));
    orbin_msg_t m;
    ASSERT_EQ(orbin_gpb_deserialize_msg(no_param2.data(), no_param2.size(), &m), ORBIN_ERR_INVALID_MSG);
    EXPECT_STREQ(m.req.app_set_ports_priority.app_id, "a");
    EXPECT_EQ(m.req.app_set_ports_priority.param3, 3u);
    EXPECT_STREQ(m.req.app_set_ports_priority.param4, "p4");
    orbin_gpb_free_contents(&m);

    // param2 and param4 are both present in these bytes, yet neither reaches the record: the check
    // stops at the missing param3, which comes before them, so param2 reads 0 rather than 2.
    Bytes no_param3 = wire_request(14, pb_str(1, "a") + pb_uint(2, 2) + pb_str(4, "p4"));
    ASSERT_EQ(orbin_gpb_deserialize_msg(no_param3.data(), no_param3.size(), &m), ORBIN_ERR_INVALID_MSG);
    EXPECT_STREQ(m.req.app_set_ports_priority.app_id, "a");
    EXPECT_EQ(m.req.app_set_ports_priority.param2, 0u);
    EXPECT_EQ(m.req.app_set_ports_priority.param4, nullptr);
    orbin_gpb_free_contents(&m);
}

// When a body is repeated, the last one counts and the strings of the earlier ones must be
// released. Three bodies hold six strings and only two survive, so losing the others would leave
// four strings behind in each round.
TEST(GpbDeserialize, RepeatedBodiesLeaveNothingAllocated)
{
    Bytes body = pb_str(1, std::string(64, 'a')) + pb_str(2, std::string(64, 'b'));
    Bytes in = pb_uint(1, 1) + pb_bytes(2, pb_uint(2, 3) + pb_bytes(5, body) + pb_bytes(5, body) + pb_bytes(5, body));
    long left = blocks_left_by([&] {
        orbin_msg_t m;
        ASSERT_EQ(orbin_gpb_deserialize_msg(in.data(), in.size(), &m), 0u);
        EXPECT_STREQ(m.req.app_reg.image, std::string(64, 'b').c_str());
        orbin_gpb_free_contents(&m);
    });
    EXPECT_EQ(left, 0);
}

TEST(GpbAppProfile, FillsTheNineWords)
{
    // One word more than the function fills. The tenth must keep its 0xFFFFFFFF, which catches a
    // write past the end.
    uint32_t profile[10];
    memset(profile, 0xFF, sizeof profile);
    orbin_ipc_app_profile_fill(profile);
    const uint32_t expected[10] = {256000, 1024, 25, 8, 1, 99, 25, 1, 99, 0xFFFFFFFF};
    EXPECT_EQ(memcmp(profile, expected, sizeof expected), 0);
}

TEST(UtilDeathTest, ExhaustedMemoryEndsTheProcess)
{
    // No allocation of SIZE_MAX bytes can succeed, so the assertion on the result must end the
    // child process. The second argument is matched as a regular expression against what the child
    // writes to stderr.
    EXPECT_DEATH(util_infalloc(SIZE_MAX, nullptr), "result != NULL");
}

TEST(Util, StrdupCopiesAndKeepsNull)
{
    char *copy = util_strdup("text");
    EXPECT_STREQ(copy, "text");
    free(copy);
    // Null has to stay null, because the serializer leaves out a null string.
    EXPECT_EQ(util_strdup(nullptr), nullptr);
}

} // namespace

// The death test above needs a null from the allocator, not the sanitizer's own report.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
