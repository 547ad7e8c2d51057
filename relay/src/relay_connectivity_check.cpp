// The third stage of the relay: an echo request across the veth pair.
#include <chrono>
#include <thread>

#include "icmp.hpp"
#include "log.hpp"
#include "namespaces.hpp"
#include "vrf_relay.hpp"

namespace nsferry
{

Error VRFRelay::VerifyConnectivity()
{
    logging::info("Verifying virtual ethernet tunnel connectivity");
    // The link gets one second to settle from the creation of the pair; the set-up of its two
    // ends counts towards it.
    std::this_thread::sleep_until(pairCreatedAt_ + std::chrono::seconds(1));
    Error err =
        withNetNamespace(src->netns, [&] { return unicastPing(src->ipAddress->addr.str(), dst->ipAddress->addr); });
    return err ? logging::logged(err, "Veth setup verification failed: ") : err;
}

} // namespace nsferry
