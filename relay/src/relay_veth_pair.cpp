// The first stage of the relay: the veth pair, created in the relay's own namespace with an
// address pair from the pool, its ends moved into the two VRFs; and the removal of its links.
#include <chrono>
#include <thread>

#include "ipam.hpp"
#include "log.hpp"
#include "packet_filter.hpp"
#include "namespaces.hpp"
#include "netlink.hpp"
#include "reservation.hpp"
#include "veth_names.hpp"
#include "vrf_relay.hpp"

namespace nsferry
{

namespace
{

constexpr int vethCreateAttempts = 10;
constexpr const char *vethPrefix = "veth";

} // namespace

Error VRFRelay::SetupVethPair()
{
    logging::info("Setting up virtual ethernet device pair");
    auto handles = getNSFromNames(src->vrfName, dst->vrfName);
    if (Error err = linkStep([&] {
            src->netns = handles.value.src;
            dst->netns = handles.value.dst;
            return Error();
        }))
        return err;
    if (handles.err)
        return logging::logged(handles.err, "Unable to get namespace handle: ");

    // Each block is made this relay's before its addresses are probed, and stays so until the
    // clean-up is over: relays that pick at the same time pass over each other's blocks.
    Error claimErr;
    BlockClaim claim = [&](IPv4 even) {
        if (claimErr)
            return false;
        auto claimed = PairReservation::claim(even);
        bool held = claimed.value.held();
        // Kept under the gate, where the clean-up lets it go; once a signal has been taken the
        // claim goes with this frame instead.
        if (Error err = linkStep([&] {
                reservation_ = std::move(claimed.value);
                return Error();
            }))
            claimErr = err;
        else if (claimed.err)
            claimErr = claimed.err;
        return held && !claimErr;
    };
    auto letGo = [&] {
        return linkStep([&] {
            reservation_.release();
            return Error();
        });
    };

    std::string srcLinkAlias = vethLinkAlias(appName, "src", vethAliasSuffix);
    std::string dstLinkAlias = vethLinkAlias(appName, "dst", vethAliasSuffix);
    Error lastErr;
    for (int attempt = 0; attempt < vethCreateAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        // A block kept from the attempt before is picked again if it is still free.
        if (Error err = letGo())
            return err;
        auto addrPairCandidate = generateIPv4P2PAddressPair(src->netns, dst->netns, {addrPool}, addressAnswers, claim);
        if (claimErr.kind() == ErrorKind::Stopped)
            return claimErr;
        if (claimErr)
            return logging::logged(claimErr, "Unable to reserve an address pair: ");
        if (addrPairCandidate.err)
            return logging::logged(addrPairCandidate.err, "Could not obtain IP addresses: ");
        const AddressPair &candidate = addrPairCandidate.value;
        logging::info("Reserving IP address pair: '%s' - '%s'", candidate.srcAddr.str().c_str(),
                      candidate.dstAddr.str().c_str());
        auto [srcName, dstName] = generateVethPairName(vethPrefix, candidate);
        logging::info("Creating interfaces: '%s' -> '%s'", srcName.c_str(), dstName.c_str());
        lastErr = linkStep([&] { return createPair(srcName, dstName); });
        if (lastErr.kind() == ErrorKind::Stopped)
            return lastErr;
        if (lastErr) {
            logging::error("Error creating Veth link: %s", lastErr.message().c_str());
            continue;
        }

        // Each end's table goes in once the end is in its VRF and before it is brought up, so
        // that nothing crosses the pair unfiltered.
        struct End {
            VethDevice &device;
            const std::string &alias;
            IPv4Net address;
            std::optional<FilterTable> filter;
            const char *failure;
        };
        const End ends[] = {
            {*src, srcLinkAlias, candidate.srcAddr, filterTable(sourceFilter(srcName)),
             "Error setting up source Veth device: "},
            {*dst, dstLinkAlias, candidate.dstAddr,
             filterTable(destinationFilter(dstName, candidate.srcAddr.addr, dst->port)),
             "Error setting up destination Veth device: "}};
        const End *failed = nullptr;
        for (const End &end : ends) {
            lastErr = linkStep([&] { return end.device.Setup(end.alias, end.address, end.filter); });
            if (lastErr) {
                failed = &end;
                break;
            }
        }
        if (!failed)
            return {};
        if (lastErr.kind() == ErrorKind::Stopped)
            return lastErr;
        if (lastErr.kind() != ErrorKind::LinkExists)
            return logging::logged(lastErr, "%s", failed->failure);
        // A link of the same name in a VRF takes the pair, as one in the relay's own namespace
        // does at creation: this run's tables and links go, and the next attempt picks a pair
        // again.
        if (Error err = linkStep([&] {
                removeOwnFilters();
                removeOwnLinks();
                return Error();
            }))
            return err; // a signal has been taken: the signal thread removes them
    }
    logging::error("Error Veth link not created: %s", lastErr.message().c_str());
    return lastErr;
}

Error VRFRelay::createPair(const std::string &srcName, const std::string &dstName)
{
    src->ifName = srcName;
    dst->ifName = dstName;
    auto nl = Netlink::open();
    if (nl.err)
        return nl.err;
    if (Error err = nl.value->addVethPair(srcName, dstName))
        return err;
    pairCreatedAt_ = std::chrono::steady_clock::now();
    auto created = nl.value->linkByName(srcName);
    createdIndex_ = created.err ? 0 : created.value->index();
    return {};
}

void VRFRelay::removeOwnLinks()
{
    // Each end logs its own failure; the clean-up goes on with the other end either way.
    (void)src->Remove();
    (void)dst->Remove();
    // A pair whose source end was not moved is still in the relay's own namespace, where this
    // thread is. A link of that name with another index is not this run's.
    if (createdIndex_ != 0 && src->ifIndex == 0) {
        auto found = lookUpLink(src->ifName);
        if (!found.err && found.value.link->index() == createdIndex_) {
            if (Error err = found.value.netlink->deleteLink(*found.value.link))
                logging::error("Unable to delete '%s' link: %s", src->ifName.c_str(), err.message().c_str());
        }
    }
    src->ifIndex = dst->ifIndex = createdIndex_ = 0;
}

} // namespace nsferry
