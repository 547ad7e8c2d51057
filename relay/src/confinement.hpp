// What the socat child, the one part of the relay that faces the network, is allowed to be and
// to spend: the unprivileged identity it runs as and the bounds on its connections.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errors.hpp"

namespace nsferry
{

// The system user made for the relay (no home, no shell, no login).
inline constexpr const char *relayUserName = "_nsferry";

// A user and the one group the child keeps (its supplementary groups are cleared).
struct RelayIdentity {
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Bounds of --max-connections (the backlog of the listen queue follows it, within the kernel's
// net.core.somaxconn) and of --idle-timeout.
inline constexpr unsigned long maxConnectionsLimit = 65535;
inline constexpr unsigned long maxIdleTimeout = 2147483647;

struct RelayConfinement {
    // Who the child runs as; a relay without one does not start its child.
    std::optional<RelayIdentity> identity;
    // Connections relayed at once; more wait in the listen queue.
    uint64_t maxConnections = 256;
    // Seconds without traffic after which a connection is closed; 0: never.
    uint64_t idleTimeout = 0;
};

// The identity of the user name with its primary group or, when name is empty, of _nsferry,
// else of nobody with the group nogroup (said in an info record). A name that is not a user
// is an error.
Result<RelayIdentity> findRelayIdentity(const std::string &name);

} // namespace nsferry
