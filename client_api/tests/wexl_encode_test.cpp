// Encoder: the bytes of each rule, short buffers and the segment list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "wexl.h"
#include "wire_bytes.h"

namespace
{

// Each case builds and encodes its record in a function, so one table can hold records of
// different types.
struct EncodeCase {
    const char *name;
    std::function<Bytes()> encode;
    const char *expected;
};

// Builds a nested msg, req and client_reg_req. The sets of msg and req carry no bit for the body
// inside them; a body with content is written anyway. With "a" the encoding has 13 bytes and with
// "abc" 15, numbers the tests below rely on. The pointer is stored as it is, so the text must
// outlive the record.
wexl_msg client_reg_msg(const char *client_id)
{
    wexl_msg m{};
    m.type = 1;
    m.present = WEXL_PRESENT_BIT(msg, type);
    m.req.request_id = 7;
    m.req.type = 1;
    m.req.present = WEXL_PRESENT_BIT(req, request_id) | WEXL_PRESENT_BIT(req, type);
    m.req.client_reg_req.client_id = const_cast<char *>(client_id);
    m.req.client_reg_req.present = WEXL_PRESENT_BIT(client_reg_req, client_id);
    return m;
}

const EncodeCase kEncodeCases[] = {
    {"StatusZeroWithBit",
     [] {
         // A zero value is written when its bit is set; presence decides, not the value.
         wexl_status s{0, WEXL_PRESENT_BIT(status, rc)};
         return encode_record(wexl_status_encode_ext, s);
     },
     "08 00"},
    {"StatusWithoutBitIsEmpty",
     [] {
         wexl_status s{9, 0};
         return encode_record(wexl_status_encode_ext, s);
     },
     ""},
    {"ErrorRespStatusIsField2",
     [] {
         // e.present stays 0, and status is written because it has content of its own.
         wexl_error_resp e{};
         e.status = {5, WEXL_PRESENT_BIT(status, rc)};
         return encode_record(wexl_error_resp_encode_ext, e);
     },
     "12 02 08 05"},
    {"PresentEmptyEmbeddedIsKeyAndZero",
     [] {
         // Here status has no content, so its bit alone brings out the key with length 0.
         wexl_error_resp e{};
         e.present = WEXL_PRESENT_BIT(error_resp, status);
         return encode_record(wexl_error_resp_encode_ext, e);
     },
     "12 00"},
    {"NegativeExitCodeIsFiveBytes",
     [] {
         // The value is encoded as 32 unsigned bits, which take five 7-bit groups. Protobuf's
         // int32 would sign-extend it to ten bytes.
         wexl_app_exec_resp r{};
         r.exit_code = static_cast<uint32_t>(-1);
         r.present = WEXL_PRESENT_BIT(app_exec_resp, exit_code);
         return encode_record(wexl_app_exec_resp_encode_ext, r);
     },
     "10 FF FF FF FF 0F"},
    {"NullStringLeftOutEmptyStringWritten",
     [] {
         // The bit of app_id is set but its pointer is null, so nothing is written for it. An
         // empty string is a real value and gives length 0.
         wexl_app_reg_req r{};
         r.image = const_cast<char *>("");
         r.present = WEXL_PRESENT_BIT(app_reg_req, app_id) | WEXL_PRESENT_BIT(app_reg_req, image);
         return encode_record(wexl_app_reg_req_encode_ext, r);
     },
     "12 00"},
    {"StringWithoutBitLeftOut",
     [] {
         // The opposite case: app_id has text but no bit, and is left out.
         wexl_app_exec_req r{};
         r.app_id = const_cast<char *>("x");
         r.command = const_cast<char *>("ls");
         r.present = WEXL_PRESENT_BIT(app_exec_req, command);
         return encode_record(wexl_app_exec_req_encode_ext, r);
     },
     "12 02 6C 73"},
    {"Field16HasTwoByteKey",
     [] {
         // The key is 16 * 8 + 2 = 130, too large for one 7-bit group, hence 82 01. The value 300
         // is 2 * 128 + 44, which gives AC 02, and with its key 10 the body is 3 bytes long.
         wexl_req r{};
         r.app_set_ports_priority_req.param2 = 300;
         r.app_set_ports_priority_req.present = WEXL_PRESENT_BIT(app_set_ports_priority_req, param2);
         return encode_record(wexl_req_encode_ext, r);
     },
     "82 01 03 10 AC 02"},
    {"Field17PresentEmpty",
     [] {
         // The key is 17 * 8 + 2 = 138, written as 8A 01, and the empty body adds length 0.
         wexl_resp r{};
         r.type = 15;
         r.present = WEXL_PRESENT_BIT(resp, type) | WEXL_PRESENT_BIT(resp, app_set_ports_priority_resp);
         return encode_record(wexl_resp_encode_ext, r);
     },
     "10 0F 8A 01 00"},
    {"LargestU64IsTenBytes",
     [] {
         // Nine groups carry 63 bits and the tenth byte carries the last one.
         wexl_client_profile p{};
         p.param2 = UINT64_MAX;
         p.param3 = 0;
         p.present = WEXL_PRESENT_BIT(client_profile, param2) | WEXL_PRESENT_BIT(client_profile, param3);
         return encode_record(wexl_client_profile_encode_ext, p);
     },
     "10 FF FF FF FF FF FF FF FF FF 01 18 00"},
    {"FieldsInNumberOrderWhateverTheBodies",
     [] {
         // The members are set out of order to show that the output follows field numbers:
         // request_id, type, client_reg_req as field 3, then app_reg_req as field 5.
         wexl_req r{};
         r.type = 3;
         r.request_id = 1;
         r.app_reg_req.run_opts = const_cast<char *>("o");
         r.app_reg_req.present = WEXL_PRESENT_BIT(app_reg_req, run_opts);
         r.client_reg_req.client_id = const_cast<char *>("c");
         r.client_reg_req.present = WEXL_PRESENT_BIT(client_reg_req, client_id);
         r.present = WEXL_PRESENT_BIT(req, type) | WEXL_PRESENT_BIT(req, request_id);
         return encode_record(wexl_req_encode_ext, r);
     },
     "08 01 10 03 1A 03 0A 01 63 2A 03 22 01 6F"},
    {"ClientRegisterRequest", [] { return encode_record(wexl_msg_encode_ext, client_reg_msg("a")); },
     "08 01 12 09 08 07 10 01 1A 03 0A 01 61"},
};

// Prints the name, since a std::function has no readable form.
void PrintTo(const EncodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class EncodeBytes : public testing::TestWithParam<EncodeCase>
{
};

TEST_P(EncodeBytes, WritesTheExpectedBytes)
{
    // The expected text goes through hex() and back, so spacing and letter case in the table do
    // not matter.
    EXPECT_EQ(to_hex(GetParam().encode()), to_hex(hex(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(Wexl, EncodeBytes, testing::ValuesIn(kEncodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WexlEncode, ShortBufferStoresUpToItsEndButNoPartialString)
{
    wexl_msg m = client_reg_msg("abc");
    Bytes full = encode_record(wexl_msg_encode_ext, m);
    ASSERT_EQ(to_hex(full), "08 01 12 0B 08 07 10 01 1A 05 0A 03 61 62 63");

    // One byte short: 14 bytes, filled with a marker that shows what was left untouched.
    Bytes shorter(full.size() - 1, 0xEE);
    EXPECT_EQ(wexl_msg_encode_ext(&m, shorter.data(), shorter.size(), nullptr, nullptr), full.size());
    // The first 12 bytes reach up to the string's length byte. Two bytes are then left for the
    // three of "abc", so none of them is stored and both markers survive. The return value is
    // still the full 15, which is how a caller notices that the buffer was too small.
    Bytes expected(full.begin(), full.end() - 3);
    expected.insert(expected.end(), {0xEE, 0xEE});
    EXPECT_EQ(to_hex(shorter), to_hex(expected));
}

TEST(WexlEncode, SizeOnlyPassMatchesWritePass)
{
    wexl_msg m = client_reg_msg("abc");
    EXPECT_EQ(wexl_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr), 15u);
    // With room for one byte the first key is stored and the size is still the full one.
    uint8_t byte = 0;
    EXPECT_EQ(wexl_msg_encode_ext(&m, &byte, 1, nullptr, nullptr), 15u);
    EXPECT_EQ(byte, 0x08);
}

TEST(WexlSegments, ListsEveryMessageInnermostFirst)
{
    wexl_msg m = client_reg_msg("a");
    Bytes out(13);
    wexl_segment_t segs[4] = {};
    // On entry count is the capacity of segs; on return it is the number of segments found.
    uint32_t count = 4;
    ASSERT_EQ(wexl_msg_encode_ext(&m, out.data(), out.size(), segs, &count), 13u);
    ASSERT_EQ(count, 3u);
    // The three segments end at the same byte: 10 + 3, 4 + 9 and 0 + 13 are all 13. An inner
    // message is listed before the one that holds it.
    EXPECT_EQ(segs[0].start, out.data() + 10); // client_reg_req
    EXPECT_EQ(segs[0].length, 3u);
    EXPECT_EQ(segs[1].start, out.data() + 4); // req
    EXPECT_EQ(segs[1].length, 9u);
    EXPECT_EQ(segs[2].start, out.data()); // msg
    EXPECT_EQ(segs[2].length, 13u);
}

TEST(WexlSegments, CountsPastTheCapacityWithoutStoring)
{
    wexl_msg m = client_reg_msg("a");
    Bytes out(13);
    // The array is larger than the capacity passed in, so a store past that capacity would show up
    // in segs[1].
    wexl_segment_t segs[3] = {};
    uint32_t count = 1;
    wexl_msg_encode_ext(&m, out.data(), out.size(), segs, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(segs[0].start, out.data() + 10);
    EXPECT_EQ(segs[1].start, nullptr);

    // A null array with capacity 0 is a pure count.
    count = 0;
    wexl_msg_encode_ext(&m, out.data(), out.size(), nullptr, &count);
    EXPECT_EQ(count, 3u);
}

TEST(WexlSegments, EmptyMessagesHaveNone)
{
    wexl_error_resp e{};
    e.present = WEXL_PRESENT_BIT(error_resp, status); // status present but empty
    uint8_t out[2];
    wexl_segment_t segs[2] = {};
    uint32_t count = 2;
    ASSERT_EQ(wexl_error_resp_encode_ext(&e, out, sizeof out, segs, &count), 2u);
    // The two bytes are the key and zero length of status. Status itself has no bytes and gets no
    // segment, so the outer message comes first in the list.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(segs[0].start, out);

    wexl_status s{};
    // The capacity is set again because the previous call replaced it with its result.
    count = 2;
    EXPECT_EQ(wexl_status_encode_ext(&s, out, sizeof out, segs, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST(WexlSegments, SizeOnlyPassReportsNullStarts)
{
    wexl_msg m = client_reg_msg("a");
    wexl_segment_t segs[3];
    // The fill proves that the null starts are written by the encoder and were not there before.
    memset(segs, 0xAB, sizeof segs);
    uint32_t count = 3;
    EXPECT_EQ(wexl_msg_encode_ext(&m, nullptr, 0, segs, &count), 13u);
    EXPECT_EQ(count, 3u);
    for (const auto &seg : segs)
        EXPECT_EQ(seg.start, nullptr);
    // Lengths are still filled in without a buffer; the last segment is the outermost message.
    EXPECT_EQ(segs[2].length, 13u);
}

} // namespace
