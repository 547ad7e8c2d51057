// One end of the veth pair that joins the two VRFs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors.hpp"
#include "ipv4.hpp"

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

    // Moves the link into netns, brings it up, then gives it alias and address (in that order).
    Error Setup(const std::string &alias, IPv4Net ipAddr);
    // Deletes this run's link inside netns; a link that is not there, or that is not this run's,
    // is no error.
    Error Remove() const;
    // Installs the packet filter table of this end, ruleset (see packet_filter.hpp), in netns.
    Error Filter(const std::string &ruleset);
    // Removes this run's table from netns; a table already gone is no error.
    Error Unfilter();
};

} // namespace nsferry
