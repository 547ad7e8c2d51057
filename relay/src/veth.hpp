// One end of the veth pair that joins the two VRFs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors.hpp"
#include "ipv4.hpp"
#include "netlink.hpp"
#include "packet_filter.hpp"

namespace nsferry
{

// One end of the veth pair.
struct VethDevice {
    std::string ifName;               // "veth" and the hexadecimal form of this end's address
    std::string vrfName;              // the network namespace of this end
    int netns = 0;                    // open descriptor of that namespace; 0 until it is opened
    std::optional<IPv4Net> ipAddress; // this end's /31 address once it is assigned
    uint64_t port = 0;
    // Interface index, inside netns, of the link this run moved there; 0 while there is none.
    // Only that link is ever removed: another relay's link may carry the same name.
    int ifIndex = 0;
    // Whether this run has installed (or tried to install) its packet filter table in netns.
    bool filtered = false;

    // Moves the link into netns, installs filter there when there is one, brings the link up,
    // then gives it alias and address (in that order).
    Error Setup(const std::string &alias, IPv4Net ipAddr, const std::optional<FilterTable> &filter = std::nullopt);
    // Deletes this run's link inside netns; a link that is not there, or that is not this run's,
    // is no error.
    Error Remove();
    // Installs the packet filter table of this end (see packet_filter.hpp) in netns; the link
    // need not be there yet.
    Error Filter(const FilterTable &table);
    // Removes this run's table from netns; a table already gone is no error.
    Error Unfilter();

  private:
    // Sockets of netns, each opened on its first use by a thread that enters netns, and kept:
    // requests through them act inside netns whichever thread sends them, so the set-up and the
    // clean-up need no thread of their own there. Used by one thread at a time.
    Result<Netlink *> routeSocket();
    Result<PacketFilter *> filterSocket();

    std::unique_ptr<Netlink> route_;
    std::unique_ptr<PacketFilter> filter_;
};

} // namespace nsferry
