// The packet filter that keeps the veth pair from joining the two VRFs: in each VRF one
// nftables table, named after that VRF's end of the pair, admits on that end only what the
// relay itself needs and drops everything else that arrives there, forwarded traffic included.
#pragma once

#include <cstdint>
#include <string>

#include "errors.hpp"
#include "ipv4.hpp"

namespace nsferry
{

// The destination end's table: new TCP connections to port from source (the source end's
// address), ICMP echo requests (the connectivity check) and packets of established or related
// flows arrive; nothing is forwarded from it.
std::string destinationFilter(const std::string &ifName, IPv4 source, uint64_t port);
// The source end's table: only packets of established or related flows arrive (the socat
// handlers' own connections and the echo replies); nothing is forwarded from it.
std::string sourceFilter(const std::string &ifName);
// Commands that remove the table of ifName, and do nothing when there is none.
std::string filterRemoval(const std::string &ifName);

// Runs nft commands as one transaction in the calling thread's network namespace. The error
// is the first line nft reports.
Error runNft(const std::string &commands);
// Whether the kernel has nftables, checked in the calling thread's namespace without changing
// anything.
Error checkPacketFiltering();
// Run before anything is made. With isolate, the check above, whose failure is logged and
// returned; without, a warning record that the VRFs are joined.
Error checkIsolation(bool isolate);

} // namespace nsferry
