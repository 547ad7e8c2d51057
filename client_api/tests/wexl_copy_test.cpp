// Deep copy and release of wire records.
#include <gtest/gtest.h>

#include <cstring>

#include "wexl.h"
#include "wire_bytes.h"

namespace
{

// The records hold plain char pointers, so literals need the cast to stand in an initializer.
// These strings are only ever sources of a copy; passing one to a release function would call
// free() on a literal.
char *s(const char *text)
{
    return const_cast<char *>(text);
}

// A null string needs no memory, so a null allocate function is no error here and the result is 0.
// The bits of app_id and run_opts are copied although both pointers are null.
TEST(WexlDuplicate, NullStringsNeedNoAllocatorAndKeepTheirBits)
{
    wexl_app_reg_req src{};
    src.present = WEXL_PRESENT_BIT(app_reg_req, app_id) | WEXL_PRESENT_BIT(app_reg_req, run_opts);
    wexl_app_reg_req dst;
    memset(&dst, 0, sizeof dst);
    EXPECT_EQ(wexl_app_reg_req_duplicate(&dst, &src, nullptr, nullptr), 0);
    EXPECT_EQ(dst.present, src.present);
    EXPECT_EQ(dst.app_id, nullptr);
}

TEST(WexlDuplicate, FailedStringIsAbsentAndTheCopyGoesOn)
{
    wexl_app_reg_req src{s("app"), s("image"), s("cmd"), s("opts"), 0x0F};
    wexl_app_reg_req dst{};
    CountingHeap heap;
    // The strings are allocated in member order, so the second allocation is the one for image.
    // The copy returns -4 but still goes on to run_cmd and run_opts, and clears the bit of image
    // alone.
    heap.fail_at = 2;
    EXPECT_EQ(wexl_app_reg_req_duplicate(&dst, &src, CountingHeap::alloc, &heap), -4);
    EXPECT_STREQ(dst.app_id, "app");
    EXPECT_EQ(dst.image, nullptr);
    EXPECT_STREQ(dst.run_cmd, "cmd");
    EXPECT_STREQ(dst.run_opts, "opts");
    EXPECT_EQ(dst.present, 0x0F & ~WEXL_PRESENT_BIT(app_reg_req, image));
    wexl_app_reg_req_free_ext(&dst, CountingHeap::release, &heap);
    // Three strings were copied; the null image is not handed to the release function.
    EXPECT_EQ(heap.frees, 3);
}

// Unlike the null strings above, these two have text to copy, so the missing allocate function
// counts as a failure for each. Both pointers come out null and both bits are cleared.
TEST(WexlDuplicate, NoAllocatorGivesMinus4ForEveryString)
{
    wexl_app_exec_req src{s("app"), s("ls"), 0x03};
    wexl_app_exec_req dst{};
    EXPECT_EQ(wexl_app_exec_req_duplicate(&dst, &src, nullptr, nullptr), -4);
    EXPECT_EQ(dst.app_id, nullptr);
    EXPECT_EQ(dst.command, nullptr);
    EXPECT_EQ(dst.present, 0u);
}

TEST(WexlDuplicate, MsgCopiesEveryBodyWhateverTheType)
{
    wexl_msg src{};
    src.type = 1;
    src.req.type = 3;
    // The type is 3 and req.present has no bit for this body, yet its strings must be copied too.
    // run_cmd is null and takes no allocation, while the empty run_opts takes one.
    src.req.app_reg_req = {s("app"), s("image"), nullptr, s(""), 0x0B};
    src.req.app_exec_req = {s("x"), s("ls -l"), 0x03};
    src.req.present = WEXL_PRESENT_BIT(req, type) | WEXL_PRESENT_BIT(req, app_exec_req);
    src.resp.app_exec_resp.stdout = s("out");
    src.resp.app_exec_resp.exit_code = 3;
    src.resp.app_exec_resp.status = {7, 1};
    src.resp.app_exec_resp.present = 0x07;
    src.resp.app_get_stats_resp.stats.pids = s("12");
    src.resp.app_get_stats_resp.stats.present = WEXL_PRESENT_BIT(app_stats, pids);
    src.notif = {9, 1};
    src.present = 0x0F;

    wexl_msg dst{};
    CountingHeap heap;
    ASSERT_EQ(wexl_msg_duplicate(&dst, &src, CountingHeap::alloc, &heap), 0);
    // Three strings from app_reg_req, two from app_exec_req, then stdout and pids make seven. A
    // new string member filled in above changes this number and the count of frees below.
    EXPECT_EQ(heap.allocs, 7);
    EXPECT_NE(dst.req.app_reg_req.app_id, src.req.app_reg_req.app_id);
    // The records cannot be compared byte by byte, because the copied strings have other
    // addresses; equal encodings show equal content.
    EXPECT_EQ(to_hex(encode_record(wexl_msg_encode_ext, dst)), to_hex(encode_record(wexl_msg_encode_ext, src)));
    EXPECT_EQ(dst.notif.type, 9u);
    EXPECT_EQ(memcmp(&dst.present, &src.present, sizeof dst.present), 0);
    wexl_msg_free_ext(&dst, CountingHeap::release, &heap);
    EXPECT_EQ(heap.frees, 7);
}

// Copy and release go by the pointer and not by the presence bit. If one of them looked at the bit
// and the other did not, this string would leak or be lost.
TEST(WexlDuplicate, StringWithClearBitIsStillCopiedAndReleased)
{
    wexl_client_reg_req src{s("id"), 0};
    wexl_client_reg_req dst{};
    CountingHeap heap;
    ASSERT_EQ(wexl_client_reg_req_duplicate(&dst, &src, CountingHeap::alloc, &heap), 0);
    EXPECT_STREQ(dst.client_id, "id");
    EXPECT_EQ(dst.present, 0u);
    wexl_client_reg_req_free_ext(&dst, CountingHeap::release, &heap);
    EXPECT_EQ(heap.frees, 1);
}

TEST(WexlDuplicate, StringFreeMessagesTakeNoAllocator)
{
    wexl_app_get_info_resp src{};
    src.status = {5, 1};
    src.info = {2, 3, 0x03};
    src.present = 0x02;
    wexl_app_get_info_resp dst;
    // The fill makes a member that the copy forgot show up as 0xFF bytes in the encoding.
    memset(&dst, 0xFF, sizeof dst);
    EXPECT_EQ(wexl_app_get_info_resp_duplicate(&dst, &src), 0);
    EXPECT_EQ(to_hex(encode_record(wexl_app_get_info_resp_encode_ext, dst)),
              to_hex(encode_record(wexl_app_get_info_resp_encode_ext, src)));
}

// A destination is written, never read: its presence sets come out exactly as the source's
// even when it held garbage, also in the bits that belong to no member.
TEST(WexlDuplicate, PresenceSetsOfAGarbageDestinationAreTheSources)
{
    wexl_app_get_info_resp src{};
    src.status = {5, 1};
    src.info = {2, 3, 0x02};
    src.present = 0x01;
    wexl_app_get_info_resp dst;
    memset(&dst, 0xFF, sizeof dst);
    EXPECT_EQ(wexl_app_get_info_resp_duplicate(&dst, &src), 0);
    EXPECT_EQ(dst.present, src.present);
    EXPECT_EQ(dst.status.present, src.status.present);
    EXPECT_EQ(dst.info.present, src.info.present);

    wexl_app_reg_req reg{s("app"), nullptr, nullptr, nullptr, 0x05};
    wexl_app_reg_req reg_dst;
    // The garbage also covers the three string pointers that are null in the source. The copy has
    // to overwrite them with null, or the release at the end would free wild addresses.
    memset(&reg_dst, 0xA5, sizeof reg_dst);
    CountingHeap heap;
    ASSERT_EQ(wexl_app_reg_req_duplicate(&reg_dst, &reg, CountingHeap::alloc, &heap), 0);
    EXPECT_EQ(reg_dst.present, 0x05);
    wexl_app_reg_req_free_ext(&reg_dst, CountingHeap::release, &heap);
}

TEST(WexlFree, SecondReleaseFreesNothing)
{
    CountingHeap heap;
    wexl_app_stats stats{};
    const char *texts[] = {"1", "2", "3", "4", "5", "6"};
    char **members[] = {&stats.cpu_perc, &stats.mem_usage, &stats.net_io,
                        &stats.block_io, &stats.mem_perc,  &stats.pids};
    // The release function calls free(), so the strings must come from the heap.
    for (int i = 0; i < 6; ++i)
        *members[i] = strdup(texts[i]);
    stats.present = 0x3F;
    wexl_app_stats_free_ext(&stats, CountingHeap::release, &heap);
    // The first call sets each pointer to null, which is what makes this second one harmless. The
    // presence bits are left at 0x3F, so after a release they no longer tell whether a string is
    // there.
    wexl_app_stats_free_ext(&stats, CountingHeap::release, &heap);
    EXPECT_EQ(heap.frees, 6);
    EXPECT_EQ(stats.pids, nullptr);
    EXPECT_EQ(stats.present, 0x3F);
}

// Records without strings take the same release arguments as the others, but the callback is not
// called.
TEST(WexlFree, StringFreeMessagesCallNothing)
{
    CountingHeap heap;
    wexl_status status{1, 1};
    wexl_app_get_info_resp info{};
    wexl_status_free_ext(&status, CountingHeap::release, &heap);
    wexl_app_get_info_resp_free_ext(&info, CountingHeap::release, &heap);
    EXPECT_EQ(heap.frees, 0);
}

} // namespace
