#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "namespaces.hpp"
#include "packet_filter.hpp"
#include "reservation.hpp"
#include "scratch_namespace.hpp"

namespace nsferry
{
namespace
{

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(PairReservation, ABlockIsOneRelaysUntilItLetsItGo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the reservations live in a directory of root's";
    // A block of this process's own inside the test range, away from the pools of the demo and
    // the integration tests.
    IPv4 even{(10u << 24 | 200u << 16 | 253u << 8) + 2 * (static_cast<uint32_t>(getpid()) % 128)};
    std::string path = PairReservation::pathOf(even);

    auto first = PairReservation::claim(even);
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_TRUE(first.value.held());
    EXPECT_TRUE(exists(path));
    // Another holder, as another relay would be (a lock of another open file).
    auto second = PairReservation::claim(even);
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_FALSE(second.value.held());

    first.value.release();
    EXPECT_FALSE(exists(path));
    auto third = PairReservation::claim(even);
    ASSERT_TRUE(third.value.held());
    PairReservation moved(std::move(third.value));
    EXPECT_FALSE(third.value.held());
    moved = PairReservation(); // goes with the object that held it
    EXPECT_FALSE(exists(path));

    // A file that nobody holds, as a killed relay leaves it, is free to claim.
    std::FILE *left = std::fopen(path.c_str(), "w");
    ASSERT_NE(left, nullptr);
    std::fclose(left);
    auto again = PairReservation::claim(even);
    EXPECT_TRUE(again.value.held());
    again.value.release();
    EXPECT_FALSE(exists(path));
}

// What nft itself lists of the namespace's ruleset.
std::string listRuleset(int ns)
{
    std::string command = "nsenter --net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns) +
                          " nft list ruleset 2>&1";
    std::string out;
    if (std::FILE *pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

constexpr const char *destinationListing = R"(table inet vethac80001 {
	chain input {
		type filter hook input priority filter; policy accept;
		iifname "vethac80001" ct state established,related accept
		iifname "vethac80001" ip saddr 10.200.0.0 tcp dport 9090 ct state new accept
		iifname "vethac80001" icmp type echo-request accept
		iifname "vethac80001" drop
	}

	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname "vethac80001" drop
	}
}
)";

constexpr const char *sourceListing = R"(table inet vethac80000 {
	chain input {
		type filter hook input priority filter; policy accept;
		iifname "vethac80000" ct state established,related accept
		iifname "vethac80000" drop
	}

	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname "vethac80000" drop
	}
}
)";

TEST(PacketFilter, InstallsTheTablesNftWouldWriteAndRemovesThem)
{
    ScratchNamespace scratch;
    if (scratch.fd() < 0)
        GTEST_SKIP() << "cannot create network namespaces";
    if (system("command -v nsenter >/dev/null && command -v nft >/dev/null") != 0)
        GTEST_SKIP() << "nsenter and nft are needed to read the ruleset back";
    std::unique_ptr<PacketFilter> filter;
    ASSERT_FALSE(withNetNamespace(scratch.fd(), [&] {
        auto opened = PacketFilter::open();
        filter = std::move(opened.value);
        return opened.err;
    }));
    // Requests through the socket act in its namespace, whichever thread sends them.
    ASSERT_FALSE(filter->probe());
    ASSERT_FALSE(filter->install(destinationFilter("vethac80001", *parseIPv4("10.200.0.0"), 9090)));
    EXPECT_EQ(listRuleset(scratch.fd()), destinationListing);
    // A table of that name already there (as a killed relay leaves it) is replaced, not doubled.
    ASSERT_FALSE(filter->install(destinationFilter("vethac80001", *parseIPv4("10.200.0.0"), 9090)));
    ASSERT_FALSE(filter->install(sourceFilter("vethac80000")));
    EXPECT_EQ(listRuleset(scratch.fd()), std::string(destinationListing) + sourceListing);

    EXPECT_FALSE(filter->remove("vethac80001"));
    EXPECT_EQ(listRuleset(scratch.fd()), sourceListing);
    EXPECT_FALSE(filter->remove("vethac80001")) << "a table already gone is no error";
    EXPECT_FALSE(filter->remove("vethac80000"));
    EXPECT_EQ(listRuleset(scratch.fd()), "");
}

} // namespace
} // namespace nsferry
