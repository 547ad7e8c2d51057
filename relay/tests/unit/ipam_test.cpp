/*
 * Checks how the relay picks a free pair of addresses, from parsing a pool to the choice across
 * several pools. The pair tests walk /31 blocks against a FakeNetwork, which decides what answers
 * and records each probe, so they can check both the pair chosen and the addresses that were never
 * asked. The tests of the whole selection add real interface addresses in scratch namespaces and
 * are skipped where these cannot be created. An answer to a probe means that the address is taken.
 */
#include <gtest/gtest.h>

#include <set>

#include "ipam.hpp"
#include "ipv4.hpp"
#include "namespaces.hpp"
#include "netlink.hpp"
#include "scratch_namespace.hpp"

namespace nsferry
{
namespace
{

// Dereferences the result unchecked, so text must be a well-formed address.
IPv4 ip(const char *text)
{
    return *parseIPv4(text);
}
IPv4Net net(const char *text)
{
    return parseIPv4CIDR(text).value;
}

struct CIDRCase {
    std::string text;
    std::string parsed; // empty: refused
};
class ParseCIDR : public testing::TestWithParam<CIDRCase>
{
};

TEST_P(ParseCIDR, AcceptsOnlyIPv4Networks)
{
    auto result = parseIPv4CIDR(GetParam().text);
    if (GetParam().parsed.empty()) {
        EXPECT_TRUE(result.err);
    } else {
        ASSERT_FALSE(result.err) << result.err.message();
        EXPECT_EQ(result.value.str(), GetParam().parsed);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseCIDR,
                         testing::Values(CIDRCase{"10.1.2.3/24", "10.1.2.3/24"}, CIDRCase{"0.0.0.0/0", "0.0.0.0/0"},
                                         CIDRCase{"255.255.255.255/32", "255.255.255.255/32"}, CIDRCase{"", ""},
                                         CIDRCase{"10.0.0.0", ""}, CIDRCase{"10.0.0.0/33", ""},
                                         CIDRCase{"10.0.0.256/8", ""}, CIDRCase{"10.0.0/8", ""},
                                         CIDRCase{"10.0.0.01/8", ""}, CIDRCase{"10.0.0.0/-1", ""},
                                         CIDRCase{"10.0.0.0/8 ", ""}, CIDRCase{"fd00::/64", ""},
                                         CIDRCase{"::ffff:10.0.0.0/104", ""}));

TEST(GetAllNetIPv4, YieldsTheBlockAndTheAddressAfterIt)
{
    // The address given is the upper one of its block; the result still starts at the even
    // address, .2.
    auto block = getAllNetIPv4(net("192.168.0.3/31"));
    EXPECT_EQ(block.addresses, (std::vector<IPv4>{ip("192.168.0.2"), ip("192.168.0.3")}));
    EXPECT_EQ(block.next, ip("192.168.0.4"));
    EXPECT_FALSE(block.wrapped);

    auto carry = getAllNetIPv4(net("10.0.255.254/31"));
    EXPECT_EQ(carry.next, ip("10.1.0.0"));

    auto last = getAllNetIPv4(net("255.255.255.255/31"));
    EXPECT_EQ(last.addresses, (std::vector<IPv4>{ip("255.255.255.254"), ip("255.255.255.255")}));
    EXPECT_TRUE(last.wrapped);
    EXPECT_EQ(last.next, ip("0.0.0.0"));
}

TEST(IsIPIntersection, ComparesAddressesOnlyNotSubnets)
{
    std::vector<IPv4Net> local{net("127.0.0.1/8"), net("192.168.0.5/24")};
    EXPECT_TRUE(isIPIntersection({ip("192.168.0.4"), ip("192.168.0.5")}, local));
    EXPECT_FALSE(isIPIntersection({ip("192.168.0.0"), ip("192.168.0.1")}, local));
    EXPECT_FALSE(isIPIntersection({ip("192.168.0.4")}, {}));
}

// A stand-in for the ICMP probe: the addresses that answer in each namespace, and every call.
struct FakeNetwork {
    std::set<std::pair<int, IPv4>> answering;
    std::vector<std::pair<int, IPv4>> probes;
    // The returned function refers to this object, so the FakeNetwork must outlive it and stay
    // where it is.
    AddressProbe probe()
    {
        return [this](int ns, IPv4 addr) {
            // Recorded whether or not the address answers, so that probes holds the full order of
            // calls.
            probes.emplace_back(ns, addr);
            return answering.count({ns, addr}) > 0;
        };
    }
};
// Namespace values of the walk over one pool, which hands them only to the probe.
constexpr int srcNS = 11, dstNS = 12;

// Passes no claim function, so these walks depend on local addresses and probes alone.
Result<AddressPair> walk(FakeNetwork &network, const char *pool, const std::vector<IPv4Net> &local = {})
{
    return getCIDRAddressPair(srcNS, dstNS, pool, local, network.probe());
}

// The /30 holds the blocks .0/.1 and .2/.3. Once .0 answers, .1 is not asked; the second block is
// taken after its source is probed from one namespace and its destination from the other.
TEST(GetCIDRAddressPair, PassesOverAPairWhoseSourceAnswersAfterOneProbe)
{
    FakeNetwork network;
    network.answering.insert({srcNS, ip("192.168.0.0")});
    auto pair = walk(network, "192.168.0.0/30");
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "192.168.0.2/31");
    EXPECT_EQ(pair.value.dstAddr.str(), "192.168.0.3/31");
    EXPECT_EQ(network.probes, (std::vector<std::pair<int, IPv4>>{
                                  {srcNS, ip("192.168.0.0")}, {srcNS, ip("192.168.0.2")}, {dstNS, ip("192.168.0.3")}}));
}

// The first block fails on its source and the second on its destination, .3, although its source
// .2 is silent; one busy end is enough to lose a block.
TEST(GetCIDRAddressPair, AllPairsBusyGivesNoIPAddressError)
{
    FakeNetwork network;
    network.answering = {{srcNS, ip("192.168.0.0")}, {dstNS, ip("192.168.0.3")}};
    auto pair = walk(network, "192.168.0.0/30");
    EXPECT_EQ(pair.err.kind(), ErrorKind::NoIPAddressError);
    EXPECT_EQ(pair.err.message(), "no IP address found");
}

TEST(GetCIDRAddressPair, StartsAtTheNetworkAddress)
{
    FakeNetwork network;
    auto pair = walk(network, "10.1.2.3/24");
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "10.1.2.0/31");
    EXPECT_EQ(pair.value.dstAddr.str(), "10.1.2.1/31");
}

TEST(GetCIDRAddressPair, AHostPoolHasExactlyOneCandidate)
{
    FakeNetwork network;
    network.answering.insert({srcNS, ip("10.0.0.0")});
    EXPECT_EQ(walk(network, "10.0.0.1/32").err.kind(), ErrorKind::NoIPAddressError);
    EXPECT_EQ(network.probes.size(), 1u);
}

// The local .5 rules out the block .4/.5 before any probe, so the two probes counted are those of
// .6 and .7.
TEST(GetCIDRAddressPair, SkipsLocalPairsWithoutProbing)
{
    FakeNetwork network;
    auto pair = walk(network, "192.168.0.4/30", {net("127.0.0.1/8"), net("192.168.0.5/24")});
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "192.168.0.6/31");
    EXPECT_EQ(network.probes.size(), 2u);
}

// The claim function gets the even address of a block, and false means that the block is held
// elsewhere. The claim comes before the probes: .0 is claimed in vain and never probed. The claims
// end at .2, since the walk stops at the first block that is free.
TEST(GetCIDRAddressPair, PassesOverBlocksHeldByOtherRelaysWithoutProbing)
{
    FakeNetwork network;
    std::vector<IPv4> claims;
    // Another relay holds the first block; the second is this relay's once claimed.
    auto pair = getCIDRAddressPair(srcNS, dstNS, "192.168.0.0/29", {}, network.probe(), [&](IPv4 even) {
        claims.push_back(even);
        return even != ip("192.168.0.0");
    });
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "192.168.0.2/31");
    EXPECT_EQ(claims, (std::vector<IPv4>{ip("192.168.0.0"), ip("192.168.0.2")}));
    EXPECT_EQ(network.probes, (std::vector<std::pair<int, IPv4>>{{srcNS, ip("192.168.0.2")}, {dstNS, ip("192.168.0.3")}}));
}

TEST(GetCIDRAddressPair, APoolAtTheTopOfTheAddressSpaceEndsThere)
{
    FakeNetwork network;
    network.answering = {{srcNS, ip("255.255.255.252")}, {srcNS, ip("255.255.255.254")}};
    EXPECT_EQ(walk(network, "255.255.255.252/30").err.kind(), ErrorKind::NoIPAddressError);
    EXPECT_EQ(network.probes.size(), 2u);
}

// The first block is free, so the walk ends at once however large the pool is.
TEST(GetCIDRAddressPair, TheWholeAddressSpaceStartsAtZero)
{
    FakeNetwork network;
    auto pair = walk(network, "0.0.0.0/0");
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "0.0.0.0/31");
}

TEST(GetCIDRAddressPair, UnusablePoolsAreRefusedWithoutProbes)
{
    for (const char *pool : {"", "not-a-pool", "fd00::/126"}) {
        FakeNetwork network;
        EXPECT_TRUE(walk(network, pool).err) << pool;
        EXPECT_TRUE(network.probes.empty()) << pool;
    }
}

// The whole selection reads the interface addresses of both namespaces, so it runs against
// namespaces of the test's own; only the probe is a stand-in.
class GenerateIPv4P2PAddressPair : public testing::Test
{
  protected:
    // Creating a namespace needs privileges the test run may lack; skipping here keeps the test
    // body from running.
    void SetUp() override
    {
        if (src_.fd() < 0 || dst_.fd() < 0)
            GTEST_SKIP() << "cannot create network namespaces";
    }

    // Gives the loopback link of ns the address, which makes it a local address there.
    static void addLocalAddress(int ns, const char *address)
    {
        // The link is looked up inside the callback because lo must be the one of ns, not that of
        // the test's own namespace.
        Error err = withNetNamespace(ns, [&] {
            auto lo = lookUpLink("lo");
            return lo.err ? lo.err : lo.value.netlink->addAddress(*lo.value.link, net(address));
        });
        ASSERT_FALSE(err) << err.message();
    }

    Result<AddressPair> select(const std::vector<std::string> &pools)
    {
        // The descriptors double as the namespace values given to the probe, so the tests key
        // answering and probes by src_.fd() and dst_.fd().
        return generateIPv4P2PAddressPair(src_.fd(), dst_.fd(), pools, network_.probe());
    }

    // GoogleTest builds a new fixture for each test, so addresses added to lo by one test are not
    // there in the next.
    ScratchNamespace src_, dst_;
    FakeNetwork network_;
};

TEST_F(GenerateIPv4P2PAddressPair, TriesThePoolsInOrder)
{
    network_.answering = {{src_.fd(), ip("10.200.0.0")}, {src_.fd(), ip("10.200.0.2")}};
    auto pair = select({"fd00::/64", "10.200.0.0/30", "10.200.1.0/30"});
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "10.200.1.0/31");
    EXPECT_EQ(pair.value.dstAddr.str(), "10.200.1.1/31");
}

TEST_F(GenerateIPv4P2PAddressPair, PassesOverAddressesOfEitherNamespaceWithoutProbing)
{
    addLocalAddress(src_.fd(), "10.200.0.2/24");
    addLocalAddress(dst_.fd(), "10.200.0.5/24");
    network_.answering = {{src_.fd(), ip("10.200.0.0")}};
    auto pair = select({"10.200.0.0/29"});
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "10.200.0.6/31");
    EXPECT_EQ(network_.probes,
              (std::vector<std::pair<int, IPv4>>{
                  {src_.fd(), ip("10.200.0.0")}, {src_.fd(), ip("10.200.0.6")}, {dst_.fd(), ip("10.200.0.7")}}));
}

TEST_F(GenerateIPv4P2PAddressPair, AnEmptyPoolIsNotReplacedByTheDefaults)
{
    EXPECT_EQ(select({""}).err.kind(), ErrorKind::NoIPAddressError);
    auto pair = select({});
    ASSERT_FALSE(pair.err);
    EXPECT_EQ(pair.value.srcAddr.str(), "192.168.0.0/31");
}

} // namespace
} // namespace nsferry
