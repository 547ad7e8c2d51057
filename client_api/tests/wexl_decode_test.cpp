// Decoder: results for every kind of bad input, skips, repeats and what a decoded record holds.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "heap_count.h"
#include "orbin_util.h"
#include "wexl.h"
#include "wire_bytes.h"

namespace
{

// Has the shape of the decoder's allocate callback; the unnamed context is unused. Its blocks come
// from malloc, so they go back through plain_free.
void *plain_alloc(size_t size, void *)
{
    return malloc(size);
}
void plain_free(void *ptr, void *)
{
    free(ptr);
}

// The name also becomes the last part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct DecodeCase {
    const char *name;
    const char *message; // "status", "client_reg_req", "error_resp" or "msg"
    const char *input;
    int32_t expected;
};

// The records are left uninitialized on purpose, since a decoder clears its record before reading.
// The string-bearing ones are released even after a failed decode, which may have stored strings
// before it stopped. A message name that matches none of the three comparisons is decoded as msg.
int32_t decode_as(const std::string &message, const Bytes &in)
{
    if (message == "status") {
        wexl_status r;
        return wexl_status_decode_ext(&r, in.data(), in.size());
    }
    if (message == "error_resp") {
        wexl_error_resp r;
        return wexl_error_resp_decode_ext(&r, in.data(), in.size());
    }
    if (message == "client_reg_req") {
        wexl_client_reg_req r;
        int32_t result = wexl_client_reg_req_decode_ext(&r, in.data(), in.size(), plain_alloc, nullptr);
        wexl_client_reg_req_free_ext(&r, plain_free, nullptr);
        return result;
    }
    wexl_msg r;
    int32_t result = wexl_msg_decode_ext(&r, in.data(), in.size(), plain_alloc, nullptr);
    wexl_msg_free_ext(&r, plain_free, nullptr);
    return result;
}

// A key is the field number times 8 plus the wire type: 0A is field 1 with type 2, a
// length-delimited field. The codes are -1 for input that ends too early, -2 for an unlisted field
// whose wire type cannot be skipped, and -3 for a listed field with the wrong wire type. Unlisted
// fields are treated more leniently than listed ones: a fixed or length-delimited one that runs
// past the end finishes the decode with 0, but a cut varint is still -1.
const DecodeCase kDecodeCases[] = {
    {"Empty", "msg", "", 0},
    {"LoneContinuationByte", "msg", "80", -1},
    {"ValueMissing", "status", "08", -1},
    {"ValueEndsInsideVarint", "status", "08 80", -1},
    {"LengthEndsInsideVarint", "client_reg_req", "0A 80", -1},
    {"StringPastTheEnd", "client_reg_req", "0A 05 61 62", -1},
    {"StringTwice", "client_reg_req", "0A 01 61 0A 01 62", WEXL_ERR_REPEATED_STRING},
    {"EmbeddedPastTheEnd", "error_resp", "12 05 08 01", -1},
    {"EmbeddedLengthOverflowsTheEnd", "error_resp", "12 FF FF FF FF 0F 08 01", -1},
    {"UnlistedGroupStart", "status", "13", -2},
    {"UnlistedGroupEnd", "status", "14", -2},
    {"UnlistedWireType6", "status", "16", -2},
    {"UnlistedWireType7", "status", "17", -2},
    {"FieldZeroIsUnlisted", "status", "03", -2},
    {"ListedFieldAsString", "status", "0A 00", -3},
    {"ListedFieldAsFixed64", "status", "09 00 00 00 00 00 00 00 00", -3},
    {"StringFieldAsVarint", "client_reg_req", "08 01", -3},
    // error_resp's one field is number 2, at position 0: found off its number's position.
    {"FieldOffItsPositionAsVarint", "error_resp", "10 01", -3},
    {"UnlistedNumberOfAListedPosition", "error_resp", "08 05", 0},
    {"EmbeddedFailurePassedUp", "msg", "08 01 12 02 0A 00", -3},
    {"UnlistedVarintSkipped", "status", "10 80 01 08 05", 0},
    {"UnlistedVarintTruncated", "status", "10 80", -1},
    {"UnlistedFixed64ShortAtTheEnd", "status", "08 01 11 01 02", 0},
    {"UnlistedFixed32ShortAtTheEnd", "status", "15 01", 0},
    {"UnlistedLengthPastTheEnd", "status", "12 09 01", 0},
    {"UnlistedLengthSkipped", "status", "12 01 FF 08 05", 0},
    {"HighFieldNumberUnlisted", "msg", "F8 FF FF FF 0F 01", 0},
    // Lengths are compared with what is left of the input, whole: none wraps the position (on a
    // 32-bit target the first two would land it back on their own bytes), and none is cut to
    // fewer bits, so every target gives the same result.
    {"UnlistedLengthEndingAt2To32", "msg", "7A FA FF FF FF 0F", 0},
    {"UnlistedLengthOfAll32Bits", "msg", "7A FF FF FF FF 0F", 0},
    {"UnlistedLengthNear2To63", "msg", "7A FF FF FF FF FF FF FF FF 7F", 0},
    {"UnlistedLengthOf2To32IsNotZero", "msg", "7A 80 80 80 80 10 0F", 0},
    {"StringLengthAbove32Bits", "client_reg_req", "0A 81 80 80 80 10 61", -1},
    {"StringLength2To63", "client_reg_req", "0A 80 80 80 80 80 80 80 80 80 01", -1},
    {"StringLengthBeyond64Bits", "client_reg_req", "0A 81 80 80 80 80 80 80 80 80 02 61", -1},
    {"EmbeddedLengthAbove32Bits", "error_resp", "12 82 80 80 80 10 08 01", -1},
    {"EmbeddedLength2To63", "error_resp", "12 80 80 80 80 80 80 80 80 80 01", -1},
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class DecodeResult : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(DecodeResult, IsTheExpectedCode)
{
    EXPECT_EQ(decode_as(GetParam().message, hex(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Wexl, DecodeResult, testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WexlDecode, ClearsTheRecordFirst)
{
    wexl_app_info info;
    // The non-zero fill proves the clearing, as empty input writes no field. A null pointer is
    // accepted together with size 0.
    memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(wexl_app_info_decode_ext(&info, nullptr, 0), 0);
    EXPECT_EQ(info.conf_state, 0u);
    EXPECT_EQ(info.state, 0u);
    EXPECT_EQ(info.present, 0u);
}

// A varint longer than its target is read to its last byte and the surplus bits are dropped.
// Stopping early would make the remaining bytes look like the next key.
TEST(WexlDecode, VarintsCarryAtMostTheirWidthAndSkipFurtherBytes)
{
    wexl_status s;
    // A key padded to six bytes, then rc as a ten-byte varint: only 32 bits are kept.
    Bytes in = hex("88 80 80 80 80 00 FF FF FF FF FF FF FF FF FF 01");
    ASSERT_EQ(wexl_status_decode_ext(&s, in.data(), in.size()), 0);
    EXPECT_EQ(s.rc, 0xFFFFFFFFu);
    EXPECT_EQ(s.present, WEXL_PRESENT_BIT(status, rc));

    // Ten groups of 7 bits already exceed 64 bits, so the eleventh byte adds nothing to the value
    // but still has to be consumed.
    wexl_req r;
    in = hex("08 FF FF FF FF FF FF FF FF FF FF 01"); // eleven bytes
    ASSERT_EQ(wexl_req_decode_ext(&r, in.data(), in.size(), plain_alloc, nullptr), 0);
    EXPECT_EQ(r.request_id, UINT64_MAX);
}

TEST(WexlDecode, NegativeExitCodeComesBackAsItsPattern)
{
    wexl_app_exec_resp r;
    // Four bytes of FF give 28 one bits and 0F gives four more, so the field holds 0xFFFFFFFF,
    // which is -1 as an int32_t.
    Bytes in = hex("10 FF FF FF FF 0F");
    ASSERT_EQ(wexl_app_exec_resp_decode_ext(&r, in.data(), in.size(), plain_alloc, nullptr), 0);
    EXPECT_EQ(static_cast<int32_t>(r.exit_code), -1);
}

TEST(WexlDecode, RepeatedIntegerKeepsTheLastValue)
{
    wexl_status s;
    Bytes in = hex("08 01 08 02");
    ASSERT_EQ(wexl_status_decode_ext(&s, in.data(), in.size()), 0);
    EXPECT_EQ(s.rc, 2u);
}

// A later occurrence replaces the earlier one completely and is not merged with it, unlike in the
// usual protobuf parsers. The rc of 5 from the first must therefore be gone, along with its
// presence bit.
TEST(WexlDecode, RepeatedEmbeddedKeepsTheLastOccurrence)
{
    wexl_resp r;
    Bytes in = hex("1A 04 12 02 08 05 1A 00"); // error_resp{status{rc 5}}, then error_resp{}
    ASSERT_EQ(wexl_resp_decode_ext(&r, in.data(), in.size(), plain_alloc, nullptr), 0);
    EXPECT_EQ(r.present, WEXL_PRESENT_BIT(resp, error_resp));
    EXPECT_EQ(r.error_resp.present, 0u);
    EXPECT_EQ(r.error_resp.status.rc, 0u);
    EXPECT_EQ(r.error_resp.status.present, 0u);
}

// The outer bit records that the field was there, even with length 0; the inner set stays empty.
TEST(WexlDecode, PresentEmptyEmbeddedKeepsItsBit)
{
    wexl_error_resp e;
    Bytes in = hex("12 00");
    ASSERT_EQ(wexl_error_resp_decode_ext(&e, in.data(), in.size()), 0);
    EXPECT_EQ(e.present, WEXL_PRESENT_BIT(error_resp, status));
    EXPECT_EQ(e.status.present, 0u);
}

// The decoder does not compare type with the body that follows. A caller that picks a body by type
// has to check for itself that this body is present.
TEST(WexlDecode, BodyOtherThanTheTypeNamesIsAccepted)
{
    wexl_req r;
    Bytes in = pb_uint(2, 5) + pb_bytes(3, pb_str(1, "c")); // type 5, a client_reg_req body
    ASSERT_EQ(wexl_req_decode_ext(&r, in.data(), in.size(), plain_alloc, nullptr), 0);
    EXPECT_EQ(r.type, 5u);
    EXPECT_STREQ(r.client_reg_req.client_id, "c");
    wexl_req_free_ext(&r, plain_free, nullptr);
}

TEST(WexlDecode, StringsAreFreshNulTerminatedCopies)
{
    wexl_app_reg_req r;
    // The length argument keeps the zero byte inside the string; a plain literal would end at "a".
    Bytes in = pb_str(1, "app") + pb_str(2, "") + pb_str(3, std::string("a\0b", 3));
    ASSERT_EQ(wexl_app_reg_req_decode_ext(&r, in.data(), in.size(), plain_alloc, nullptr), 0);
    EXPECT_STREQ(r.app_id, "app");
    ASSERT_NE(r.image, nullptr);
    EXPECT_STREQ(r.image, "");
    // Four bytes are compared to cover the embedded zero, the b after it and the terminator the
    // decoder adds. A reader using strlen would see one character.
    EXPECT_EQ(memcmp(r.run_cmd, "a\0b\0", 4), 0);
    EXPECT_EQ(r.run_opts, nullptr);
    EXPECT_EQ(r.present, WEXL_PRESENT_BIT(app_reg_req, app_id) | WEXL_PRESENT_BIT(app_reg_req, image) |
                             WEXL_PRESENT_BIT(app_reg_req, run_cmd));
    wexl_app_reg_req_free_ext(&r, plain_free, nullptr);
}

TEST(WexlDecode, NoAllocateFunctionFailsAtTheFirstStringNotBefore)
{
    wexl_msg m;
    // msg.type 1, then a 9-byte req holding request_id 7, type 1 and a 3-byte client_reg_req whose
    // string is "a". The missing allocate function matters only at that string, so the integers
    // before it are already stored when -4 comes back.
    Bytes in = hex("08 01 12 09 08 07 10 01 1A 03 0A 01 61");
    ASSERT_EQ(wexl_msg_decode_ext(&m, in.data(), in.size(), nullptr, nullptr), -4);
    EXPECT_EQ(m.type, 1u);
    EXPECT_EQ(m.req.request_id, 7u);
    EXPECT_EQ(m.req.type, 1u);
    EXPECT_EQ(m.req.client_reg_req.client_id, nullptr);
}

// Decoding stops at the failed string, whereas a duplicate goes on to the next one. "a" is kept,
// "b" fails and "c" is never allocated, so the caller still has one string to release after the
// error.
TEST(WexlDecode, FailingAllocatorGivesMinus4AndKeepsEarlierStrings)
{
    CountingHeap heap;
    heap.fail_at = 2;
    wexl_app_copy_req r;
    Bytes in = pb_str(1, "a") + pb_str(2, "b") + pb_str(3, "c");
    ASSERT_EQ(wexl_app_copy_req_decode_ext(&r, in.data(), in.size(), CountingHeap::alloc, &heap), -4);
    EXPECT_STREQ(r.source_fs, "a");
    EXPECT_EQ(r.source_path, nullptr);
    wexl_app_copy_req_free_ext(&r, CountingHeap::release, &heap);
    EXPECT_EQ(heap.frees, 1);
}

TEST(WexlDecode, ReplacedEmbeddedStringsGoBackWithTheLibraryAllocator)
{
    // Two occurrences of req.client_reg_req, each with a string, decoded and released many
    // times: with util_infalloc the first occurrence's string must not stay allocated.
    Bytes body = pb_bytes(3, pb_str(1, std::string(100, 'x')));
    // The second occurrence replaces the first, so the decoder itself must give back the first
    // 100-character string; the caller can no longer reach it.
    Bytes in = body + body;
    long left = blocks_left_by([&] {
        wexl_req r;
        // Inside the lambda a failed ASSERT leaves just the lambda, so the release below would be
        // skipped.
        ASSERT_EQ(wexl_req_decode_ext(&r, in.data(), in.size(), util_infalloc, nullptr), 0);
        wexl_req_free_ext(&r, plain_free, nullptr);
    });
    EXPECT_EQ(left, 0);
}

} // namespace
