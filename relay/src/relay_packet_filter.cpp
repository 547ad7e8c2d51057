// The second stage of the relay: the packet filter on both ends of the pair, so that only the
// relayed port crosses between the two VRFs; installed before the connectivity check, whose
// echo requests it admits.
#include "log.hpp"
#include "packet_filter.hpp"
#include "vrf_relay.hpp"

namespace nsferry
{

Error VRFRelay::SetupPacketFilter()
{
    if (!isolateVRFs)
        return {};
    if (Error err =
            linkStep([&] { return dst->Filter(destinationFilter(dst->ifName, src->ipAddress->addr, dst->port)); }))
        return err;
    return linkStep([&] { return src->Filter(sourceFilter(src->ifName)); });
}

void VRFRelay::removeOwnFilters()
{
    // Each end logs its own failure; the clean-up goes on with the other end and the links.
    (void)src->Unfilter();
    (void)dst->Unfilter();
}

} // namespace nsferry
