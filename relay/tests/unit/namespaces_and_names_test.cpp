/*
 * Checks how interface names, container IDs and namespace names are derived or refused, how a
 * callback runs inside another network namespace, and which interface addresses count as IPv4. The
 * namespace tests work on two scratch namespaces and identify a namespace by the inode of its
 * file, read once inside the callback and once in the caller. They are skipped where such
 * namespaces cannot be made.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <stdexcept>

#include "container_id.hpp"
#include "ipam.hpp"
#include "namespaces.hpp"
#include "scratch_namespace.hpp"
#include "veth_names.hpp"

namespace nsferry
{
namespace
{

TEST(InterfaceNames, HexOfTheAddressWithoutLeadingZeros)
{
    EXPECT_EQ(ipv4ToHexString(*parseIPv4("10.0.0.1")), "a000001");
    EXPECT_EQ(ipv4ToHexString(*parseIPv4("192.168.0.0")), "c0a80000");
    EXPECT_EQ(ipv4ToHexString(*parseIPv4("0.0.0.1")), "1");

    // The first address names the source end, the second the destination end. Eight hex digits
    // after "veth" make 12 characters, within the 15 that Linux allows for an interface name.
    AddressPair pair{{*parseIPv4("192.168.0.0"), 31}, {*parseIPv4("192.168.0.1"), 31}};
    auto [srcName, dstName] = generateVethPairName("veth", pair);
    EXPECT_EQ(srcName, "vethc0a80000");
    EXPECT_EQ(dstName, "vethc0a80001");
}

const std::string someID(64, 'a');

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
        ASSERT_FALSE(result.err);
        EXPECT_EQ(result.value, GetParam().id);
    }
}

// 64 characters that run up to z, so an ID is not limited to hex digits.
const std::string mixedID = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqr";
// A trailing slash is ignored, and an ID without a path is enough. The refused cases are one
// character short (63), one too long (65), or of the right length with a capital or a dash in
// front, so that only the character is at fault.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerID,
                         testing::Values(CpusetCase{"/docker/" + someID, someID},
                                         CpusetCase{"/docker/" + someID + "/", someID}, CpusetCase{someID, someID},
                                         CpusetCase{"/kubepods/x/" + mixedID, mixedID}, CpusetCase{"/", ""},
                                         CpusetCase{"", ""}, CpusetCase{"/docker/" + someID.substr(1), ""},
                                         CpusetCase{"/docker/" + someID + "a", ""},
                                         CpusetCase{"/docker/A" + someID.substr(1), ""},
                                         CpusetCase{"/docker/-" + someID.substr(1), ""}));

TEST(NamespaceNames, OnlyPlainFileNamesAreLookedUp)
{
    // "..x" passes because only the exact names "." and ".." are refused, not names that begin
    // with dots.
    for (const char *name : {"red", "vrf-1", "a.b", "..x"})
        EXPECT_TRUE(isPlainNamespaceName(name)) << name;
    for (const char *name : {"", ".", "..", "../etc", "a/b", "/run/netns/red"})
        EXPECT_FALSE(isPlainNamespaceName(name)) << name;
}

TEST(NamespaceNames, AnUnusableNameIsAnInvalidNSError)
{
    // The second name is well formed, so the error has to carry the first one. Both handles must
    // stay 0, with no descriptor handed out next to an error.
    for (const char *bad : {"", "..", "../../proc/1/ns/net"}) {
        auto handles = getNSFromNames(bad, "red");
        EXPECT_EQ(handles.err.kind(), ErrorKind::InvalidNSError) << bad;
        EXPECT_EQ(handles.err.name(), bad);
        EXPECT_EQ(handles.err.message(), "invalid namespace '" + std::string(bad) + "'");
        EXPECT_EQ(handles.value.src, 0);
        EXPECT_EQ(handles.value.dst, 0);
    }
}

// The network namespace of the calling thread, as the inode of its namespace file.
ino_t threadNamespace()
{
    // thread-self matters here: setns moves a single thread, and /proc/self would show the main
    // thread's namespace. A failed stat gives 0.
    struct stat st {
    };
    return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The inode behind an open namespace descriptor, comparable with threadNamespace(); 0 if fstat
// fails.
ino_t namespaceOf(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Takes CAP_SYS_ADMIN from the calling thread, which can then no longer switch namespaces.
void dropSysAdmin()
{
    // A pid of 0 means the calling thread. Version 3 splits the capabilities into 32-bit words,
    // hence the array.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    syscall(SYS_capget, &header, data);
    // CAP_SYS_ADMIN is 21, so this clears bit 21 of word 0. The sets were read first so that the
    // other capabilities are written back unchanged.
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    syscall(SYS_capset, &header, data);
}

class WithNetNamespace : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running with a descriptor of -1.
        if (scratch_.fd() < 0 || otherScratch_.fd() < 0)
            GTEST_SKIP() << "cannot create network namespaces";
    }
    ScratchNamespace scratch_, otherScratch_;
    // Members are initialized in the order of declaration, so these must stay below the namespaces
    // they read. They are borrowed descriptors; the ScratchNamespace objects close them.
    const int ns_ = scratch_.fd(), other_ = otherScratch_.fd();
};

TEST_F(WithNetNamespace, RunsTheCallbackInsideAndLeavesTheCallerWhereItWas)
{
    // Callbacks that leave their thread where no switch back can be made, or elsewhere.
    const std::vector<std::pair<const char *, std::function<void()>>> callbacks{
        {"plain", [] {}},
        {"moves its thread on", [&] { setns(other_, CLONE_NEWNET); }},
        {"gives up the right to switch", [] { dropSysAdmin(); }},
    };
    ino_t home = threadNamespace();
    for (const auto &[name, callback] : callbacks) {
        ino_t inside = 0;
        Error err = withNetNamespace(ns_, [&] {
            // Read before callback(), since one of the callbacks moves its thread to the other
            // namespace.
            inside = threadNamespace();
            callback();
            return Error::platform("from the callback");
        });
        EXPECT_EQ(inside, namespaceOf(ns_)) << name;
        EXPECT_EQ(err.message(), "from the callback") << name;
        // Must hold even after a callback that moved its thread or gave up the capability needed
        // to switch back.
        EXPECT_EQ(threadNamespace(), home) << name;
    }
    // The caller kept its right to switch: the next call still gets in.
    ino_t inside = 0;
    // An Error tests false when nothing went wrong, so this expects success.
    EXPECT_FALSE(withNetNamespace(other_, [&] {
        inside = threadNamespace();
        return Error();
    }));
    EXPECT_EQ(inside, namespaceOf(other_));
}

TEST_F(WithNetNamespace, HandsTheCallbacksExceptionToTheCaller)
{
    EXPECT_THROW(withNetNamespace(ns_, []() -> Error { throw std::bad_alloc(); }), std::bad_alloc);
    // The callback itself would report no error, so the message can only come from the failed
    // switch.
    EXPECT_EQ(withNetNamespace(-1, [] { return Error(); }).message(), "setns: Bad file descriptor");
}

// An address as raw bytes, 4 for IPv4 or 16 for IPv6, with the prefix length counted in bits of
// that same form.
struct InterfaceAddressCase {
    std::vector<unsigned char> bytes;
    int prefixLen;
    std::optional<std::string> ipv4; // address/prefix-length, or none
};
// Test names show the address bytes and the prefix length.
void PrintTo(const InterfaceAddressCase &c, std::ostream *os)
{
    // The cast prints a byte as a number; an unsigned char would be written as a character.
    for (size_t i = 0; i < c.bytes.size(); ++i)
        *os << (i ? "." : "") << int(c.bytes[i]);
    *os << "/" << c.prefixLen;
}
class InterfaceIPv4 : public testing::TestWithParam<InterfaceAddressCase>
{
};

TEST_P(InterfaceIPv4, TakesIPv4AndIPv4MappedAddresses)
{
    auto got = interfaceIPv4(GetParam().bytes, GetParam().prefixLen);
    // Has to stop the test on a mismatch, because the expected value is dereferenced below
    // whenever a result is present.
    ASSERT_EQ(got.has_value(), GetParam().ipv4.has_value());
    if (got) {
        EXPECT_EQ(got->str(), *GetParam().ipv4);
    }
}

using Bytes = std::vector<unsigned char>;
// A mapped address loses the 96 bits in front of its IPv4 part: /127 becomes /31, and /64, which
// is shorter than 96, becomes /0 instead of a negative length. The prefix must match exactly, ten
// zero bytes and then ff ff, so zeros in place of ff ff or a first byte of fd give no address. Six
// bytes fit neither form.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceIPv4,
    testing::Values(
        InterfaceAddressCase{{10, 200, 1, 0}, 31, "10.200.1.0/31"},
        InterfaceAddressCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 200, 1, 1}, 127, "10.200.1.1/31"},
        InterfaceAddressCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 5}, 64, "192.168.0.5/0"},
        InterfaceAddressCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 200, 1, 1}, 128, std::nullopt},
        InterfaceAddressCase{{0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 200, 1, 1}, 128, std::nullopt},
        InterfaceAddressCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, std::nullopt},
        InterfaceAddressCase{Bytes(6, 1), 32, std::nullopt}));

} // namespace
} // namespace nsferry
