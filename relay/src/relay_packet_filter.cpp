// The packet filter on both ends of the pair, so that only the relayed port crosses between the
// two VRFs: each end's table goes in with the end itself (see SetupVethPair), before it can
// pass traffic, and admits the connectivity check's echo requests.
#include "log.hpp"
#include "packet_filter.hpp"
#include "vrf_relay.hpp"

namespace nsferry
{

std::optional<FilterTable> VRFRelay::filterTable(FilterTable table) const
{
    if (!isolateVRFs)
        return std::nullopt;
    return table;
}

void VRFRelay::removeOwnFilters()
{
    // Each end logs its own failure; the clean-up goes on with the other end and the links.
    (void)src->Unfilter();
    (void)dst->Unfilter();
}

} // namespace nsferry
