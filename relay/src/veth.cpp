// The veth pair: creation in the relay's own namespace, and each end's set-up and removal.
#include <chrono>
#include <thread>

#include "ipam.hpp"
#include "log.hpp"
#include "namespaces.hpp"
#include "netlink.hpp"
#include "text.hpp"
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
    {
        std::lock_guard lock(mutex_);
        src->netns = handles.value.src;
        dst->netns = handles.value.dst;
    }
    if (handles.err)
        return logging::logged(handles.err, "Unable to get namespace handle: ");

    std::optional<AddressPair> addrPair;
    Error lastErr;
    for (int attempt = 0; attempt < vethCreateAttempts && !addrPair; ++attempt) {
        auto addrPairCandidate = generateIPv4P2PAddressPair(src->netns, dst->netns, {addrPool});
        if (addrPairCandidate.err)
            return logging::logged(addrPairCandidate.err, "Could not obtain IP addresses: ");
        const AddressPair &candidate = addrPairCandidate.value;
        logging::info("Reserving IP address pair: '%s' - '%s'", candidate.srcAddr.str().c_str(),
                      candidate.dstAddr.str().c_str());
        auto [srcName, dstName] = generateVethPairName(vethPrefix, candidate);
        {
            std::lock_guard lock(mutex_);
            src->ifName = srcName;
            dst->ifName = dstName;
        }
        logging::info("Creating interfaces: '%s' -> '%s'", srcName.c_str(), dstName.c_str());
        bool refused = true; // a signal has been taken: nothing is created any more
        lastErr = linkStep([&] {
            refused = false;
            auto nl = Netlink::open();
            if (nl.err)
                return nl.err;
            if (Error err = nl.value->addVethPair(srcName, dstName))
                return err;
            vethCreated = true;
            auto created = nl.value->linkByName(srcName);
            std::lock_guard lock(mutex_);
            createdIndex_ = created.err ? 0 : created.value->index();
            return Error();
        });
        if (refused)
            return lastErr;
        if (lastErr) {
            logging::error("Error creating Veth link: %s", lastErr.message().c_str());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        addrPair = candidate;
    }
    if (!addrPair) {
        logging::error("Error Veth link not created: %s", lastErr.message().c_str());
        vethDelReq = true;
        return lastErr;
    }

    std::string srcLinkAlias = formatText("qv-orbin-%s-%s-%s", appName.c_str(), "src", vethAliasSuffix.c_str());
    std::string dstLinkAlias = formatText("qv-orbin-%s-%s-%s", appName.c_str(), "dst", vethAliasSuffix.c_str());
    if (Error err = linkStep([&] { return src->Setup(srcLinkAlias, addrPair->srcAddr); }))
        return logging::logged(err, "Error setting up source Veth device: ");
    if (Error err = linkStep([&] { return dst->Setup(dstLinkAlias, addrPair->dstAddr); }))
        return logging::logged(err, "Error setting up destination Veth device: ");
    return {};
}

Error VethDevice::Setup(const std::string &alias, IPv4Net ipAddr)
{
    auto here = lookUpLink(ifName);
    if (here.err)
        return logging::logged(here.err, "Error getting link by name: %s ", ifName.c_str());
    if (Error err = here.value.netlink->moveToNamespace(*here.value.link, netns))
        return logging::logged(err, "Error moving '%s' link to namespace %d: ", ifName.c_str(), netns);
    return withNetNamespace(netns, [&]() -> Error {
        // The link keeps its name in the new namespace but not necessarily its index, so it is
        // looked up again there.
        auto moved = lookUpLink(ifName);
        if (moved.err)
            return logging::logged(moved.err, "Error getting link by name: %s ", ifName.c_str());
        Netlink &nl = *moved.value.netlink;
        const Link &end = *moved.value.link;

        logging::info("Bringing up interface '%s'", ifName.c_str());
        if (Error err = nl.setUp(end))
            return logging::logged(err, "Error bringing '%s' link up: ", ifName.c_str());
        logging::info("Assigning the following alias to '%s':", ifName.c_str());
        logging::info("  '%s'", alias.c_str());
        if (Error err = nl.setAlias(end, alias))
            return logging::logged(err, "Error assigning alias '%s' to '%s': ", alias.c_str(), ifName.c_str());
        ipAddress = ipAddr;
        logging::info("Assigning IPv4 address '%s' to '%s'", ipAddr.str().c_str(), ifName.c_str());
        if (Error err = nl.addAddress(end, ipAddr))
            return logging::logged(err, "Cannot add address '%s' to interface: ", ipAddr.str().c_str());
        return {};
    });
}

void VRFRelay::removeUnmovedPair()
{
    std::string name;
    int index;
    {
        std::lock_guard lock(mutex_);
        name = src->ifName;
        index = createdIndex_;
    }
    // This thread is in the relay's own namespace, where the pair was created. A link of that
    // name with another index was moved into its VRF (and removed there), or went with its peer.
    auto found = lookUpLink(name);
    if (found.err || index == 0 || found.value.link->index() != index)
        return;
    if (Error err = found.value.netlink->deleteLink(*found.value.link))
        logging::error("Unable to delete '%s' link: %s", name.c_str(), err.message().c_str());
}

Error VethDevice::Remove() const
{
    Error err = withNetNamespace(netns, [&]() -> Error {
        auto found = lookUpLink(ifName);
        if (!found.value.netlink)
            return found.err;
        if (found.err)
            return {}; // already gone: nothing to do
        return found.value.netlink->deleteLink(*found.value.link);
    });
    return err ? logging::logged(err, "Unable to delete '%s' link: ", ifName.c_str()) : err;
}

} // namespace nsferry
