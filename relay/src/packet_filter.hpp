// The packet filter that keeps the veth pair from joining the two VRFs: in each VRF one
// nftables table, named after that VRF's end of the pair, admits on that end only what the
// relay itself needs and drops everything else that arrives there, forwarded traffic included.
//
// The tables are made and removed through libnftnl, one netlink batch each, on a netfilter
// socket of the VRF kept for the life of the relay. Nothing reads the rest of the VRF's
// ruleset: the work and its time stay the same however many other relays' tables share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors.hpp"
#include "ipv4.hpp"

struct mnl_socket;

namespace nsferry
{

// One end's table: a chain on the input hook that accepts on ifName packets of established or
// related flows (and, for the destination end, what admission names) and drops the rest that
// arrives there; a chain on the forward hook that drops everything arriving on ifName. Every
// rule matches the interface by name, so the table never touches the traffic of any other link
// (nor that of another relay's pair), and it holds before the link is there.
struct FilterTable {
    std::string ifName;
    // The destination end admits new TCP connections to port from source (the source end's
    // address) and ICMP echo requests (the connectivity check).
    struct Admission {
        IPv4 source;
        uint64_t port = 0;
    };
    std::optional<Admission> admission;
};

FilterTable destinationFilter(const std::string &ifName, IPv4 source, uint64_t port);
// The source end's table: only packets of established or related flows arrive (the socat
// handlers' own connections and the echo replies); nothing is forwarded from it.
FilterTable sourceFilter(const std::string &ifName);

// A netfilter netlink socket of the network namespace it was opened in, whichever thread uses
// it later. Not for two threads at once.
class PacketFilter
{
  public:
    // Opens the socket in the calling thread's namespace.
    static Result<std::unique_ptr<PacketFilter>> open();
    ~PacketFilter();
    PacketFilter(const PacketFilter &) = delete;
    PacketFilter &operator=(const PacketFilter &) = delete;

    // Installs table as one transaction; a table of that name that a killed relay left behind is
    // replaced by it.
    Error install(const FilterTable &table);
    // Removes the table of ifName; none there is no error.
    Error remove(const std::string &ifName);
    // Asks the kernel for the ruleset's generation: fails where the kernel has no nftables.
    Error probe();

  private:
    explicit PacketFilter(mnl_socket *sock) : sock_(sock) {}
    // Sends the batch in buf (begun and ended) and reads what the kernel answers to it.
    Error commit(const char *buf, size_t len);

    mnl_socket *sock_;
    uint32_t seq_ = 1;
};

// Whether the kernel has nftables, checked in the calling thread's namespace without changing
// anything.
Error checkPacketFiltering();
// Run before anything is made. With isolate, the check above, whose failure is logged and
// returned; without, a warning record that the VRFs are joined.
Error checkIsolation(bool isolate);

} // namespace nsferry
