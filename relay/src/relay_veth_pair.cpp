// The first stage of the relay: the veth pair, created in the relay's own namespace with an
// address pair from the pool, its ends moved into the two VRFs; and the removal of its links.
#include <chrono>
#include <thread>

#include "ipam.hpp"
#include "log.hpp"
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

    std::string srcLinkAlias = vethLinkAlias(appName, "src", vethAliasSuffix);
    std::string dstLinkAlias = vethLinkAlias(appName, "dst", vethAliasSuffix);
    Error lastErr;
    for (int attempt = 0; attempt < vethCreateAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        // From the pick of a pair until both ends carry their addresses, other relays wait: a
        // pair that another relay has picked shows as local once it is theirs.
        auto reservation = ReservationLock::take();
        if (reservation.err)
            return logging::logged(reservation.err, "Unable to reserve an address pair: ");
        auto addrPairCandidate = generateIPv4P2PAddressPair(src->netns, dst->netns, {addrPool});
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

        struct End {
            VethDevice &device;
            const std::string &alias;
            IPv4Net address;
            const char *failure;
        };
        const End ends[] = {{*src, srcLinkAlias, candidate.srcAddr, "Error setting up source Veth device: "},
                            {*dst, dstLinkAlias, candidate.dstAddr, "Error setting up destination Veth device: "}};
        const End *failed = nullptr;
        for (const End &end : ends) {
            lastErr = linkStep([&] { return end.device.Setup(end.alias, end.address); });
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
        // does at creation: this run's links go, and the next attempt picks a pair again.
        if (Error err = linkStep([&] {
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
