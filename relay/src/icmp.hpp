// ICMP echo probes on a raw IPv4 socket.
#pragma once

#include <string>

#include "errors.hpp"
#include "ipv4.hpp"

namespace nsferry
{

// Echo attempts per probe, each waiting at most one second for its reply.
inline constexpr int probeAttempts = 3;

// One probe from the calling thread's namespace, bound to bindAddress ("0.0.0.0" for any).
// Success means an echo reply from ip arrived.
Error unicastPing(const std::string &bindAddress, IPv4 ip);
// The same probe run inside the namespace ns.
Error unicastPingInNS(int ns, const std::string &bindAddress, IPv4 ip);

} // namespace nsferry
