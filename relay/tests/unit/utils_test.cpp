/*
 * Checks the naming rules offered through utils.hpp: interface names from IPv4 addresses,
 * container IDs from cpuset text, and which namespace names are accepted or refused. The tests
 * work on fixed strings and share no changing state, so their order does not matter. Failures are
 * compared by kind and by exact message.
 */
#include <gtest/gtest.h>

#include "ipam.hpp"
#include "utils.hpp"

namespace nsferry
{
namespace
{

TEST(InterfaceNames, HexOfTheAddressWithoutLeadingZeros)
{
    // Each byte gives two hex digits, and only zeros at the very front go: 0a000001 loses one,
    // while c0a80000 keeps those at its end.
    EXPECT_EQ(ipv4ToHexString(*parseIPv4("10.0.0.1")), "a000001");
    EXPECT_EQ(ipv4ToHexString(*parseIPv4("192.168.0.0")), "c0a80000");
    EXPECT_EQ(ipv4ToHexString(*parseIPv4("0.0.0.1")), "1");

    // The two addresses of a /31 differ in the last bit alone, which is enough to give the two
    // ends different names.
    AddressPair pair{{*parseIPv4("192.168.0.0"), 31}, {*parseIPv4("192.168.0.1"), 31}};
    auto [srcName, dstName] = generateVethPairName("veth", pair);
    EXPECT_EQ(srcName, "vethc0a80000");
    EXPECT_EQ(dstName, "vethc0a80001");
}

const std::string kId(64, 'a');

struct CpusetCase {
    std::string content;
    std::string id; // empty: ContainerIDError
};
class ContainerID : public testing::TestWithParam<CpusetCase>
{
};

TEST_P(ContainerID, IsTheLastPathElementOf64DigitsAndLowerCaseLetters)
{
    auto result = containerIDFromCpuset(GetParam().content);
    if (GetParam().id.empty()) {
        EXPECT_EQ(result.err.kind(), ErrorKind::ContainerIDError);
        EXPECT_EQ(result.err.message(), "failed to find container ID");
    } else {
        // Stops at an error, so a value is compared only after success.
        ASSERT_FALSE(result.err);
        EXPECT_EQ(result.value, GetParam().id);
    }
}

const std::string kMixed = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqr";
// Dropping the first character of kId and adding one back, "A" or "-", keeps the length at 64, so
// these cases test the character set alone; the two before them test the length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerID,
    testing::Values(CpusetCase{"/docker/" + kId, kId}, CpusetCase{"/docker/" + kId + "/", kId}, CpusetCase{kId, kId},
                    CpusetCase{"/kubepods/x/" + kMixed, kMixed}, CpusetCase{"/", ""}, CpusetCase{"", ""},
                    CpusetCase{"/docker/" + kId.substr(1), ""}, CpusetCase{"/docker/" + kId + "a", ""},
                    CpusetCase{"/docker/A" + kId.substr(1), ""}, CpusetCase{"/docker/-" + kId.substr(1), ""}));

TEST(NamespaceNames, OnlyPlainFileNamesAreLookedUp)
{
    for (const char *name : {"red", "vrf-1", "a.b", "..x"})
        EXPECT_TRUE(isPlainNamespaceName(name)) << name;
    // A slash anywhere is refused, even in an absolute path to a namespace file.
    for (const char *name : {"", ".", "..", "../etc", "a/b", "/run/netns/red"})
        EXPECT_FALSE(isPlainNamespaceName(name)) << name;
}

TEST(NamespaceNames, AnUnusableNameIsAnInvalidNSError)
{
    // Only the first name is unusable, and the error must repeat it unchanged.
    for (const char *bad : {"", "..", "../../proc/1/ns/net"}) {
        auto handles = getNSFromNames(bad, "red");
        EXPECT_EQ(handles.err.kind(), ErrorKind::InvalidNSError) << bad;
        EXPECT_EQ(handles.err.name(), bad);
        EXPECT_EQ(handles.err.message(), "invalid namespace '" + std::string(bad) + "'");
        EXPECT_EQ(handles.value.src, 0);
        EXPECT_EQ(handles.value.dst, 0);
    }
}

} // namespace
} // namespace nsferry
