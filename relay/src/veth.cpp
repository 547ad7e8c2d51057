// The veth pair: creation in the relay's own namespace, and each end's set-up and removal.
#include <chrono>
#include <thread>

#include "ipam.hpp"
#include "log.hpp"
#include "netlink.hpp"
#include "text.hpp"
#include "utils.hpp"
#include "vrf_relay.hpp"

namespace nsferry
{

namespace
{

constexpr int kVethCreateAttempts = 10;
constexpr const char *kVethPrefix = "veth";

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
    if (handles.err) {
        logging::error("Unable to get namespace handle: %s", handles.err.message().c_str());
        return handles.err;
    }

    std::optional<AddressPair> addrPair;
    Error lastErr;
    for (int attempt = 0; attempt < kVethCreateAttempts && !addrPair; ++attempt) {
        auto addrPairCandidate = generateIPv4P2PAddressPair(src->netns, dst->netns, {addrPool});
        if (addrPairCandidate.err) {
            logging::error("Could not obtain IP addresses: %s", addrPairCandidate.err.message().c_str());
            return addrPairCandidate.err;
        }
        const AddressPair &candidate = addrPairCandidate.value;
        logging::info("Reserving IP address pair: '%s' - '%s'", candidate.srcAddr.str().c_str(),
                      candidate.dstAddr.str().c_str());
        auto [srcName, dstName] = generateVethPairName(kVethPrefix, candidate);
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

    std::string srcLinkAlias = strformat("qv-orbin-%s-%s-%s", appName.c_str(), "src", vethAliasSuffix.c_str());
    std::string dstLinkAlias = strformat("qv-orbin-%s-%s-%s", appName.c_str(), "dst", vethAliasSuffix.c_str());
    if (Error err = linkStep([&] { return src->Setup(srcLinkAlias, addrPair->srcAddr); })) {
        logging::error("Error setting up source Veth device: %s", err.message().c_str());
        return err;
    }
    if (Error err = linkStep([&] { return dst->Setup(dstLinkAlias, addrPair->dstAddr); })) {
        logging::error("Error setting up destination Veth device: %s", err.message().c_str());
        return err;
    }
    return {};
}

Error VethDevice::Setup(const std::string &alias, IPv4Net ipAddr)
{
    auto nl = Netlink::open();
    auto link = nl.err ? Result<std::unique_ptr<Link>>{nullptr, nl.err} : nl.value->linkByName(ifName);
    if (link.err) {
        logging::error("Error getting link by name: %s %s", ifName.c_str(), link.err.message().c_str());
        return link.err;
    }
    if (Error err = nl.value->moveToNamespace(*link.value, netns)) {
        logging::error("Error moving '%s' link to namespace %d: %s", ifName.c_str(), netns, err.message().c_str());
        return err;
    }
    return withNetNamespace(netns, [&]() -> Error {
        // The link keeps its name in the new namespace but not necessarily its index, so it is
        // looked up again there.
        auto nsnl = Netlink::open();
        auto moved = nsnl.err ? Result<std::unique_ptr<Link>>{nullptr, nsnl.err} : nsnl.value->linkByName(ifName);
        if (moved.err) {
            logging::error("Error getting link by name: %s %s", ifName.c_str(), moved.err.message().c_str());
            return moved.err;
        }
        Netlink &inNs = *nsnl.value;
        const Link &end = *moved.value;

        logging::info("Bringing up interface '%s'", ifName.c_str());
        if (Error err = inNs.setUp(end)) {
            logging::error("Error bringing '%s' link up: %s", ifName.c_str(), err.message().c_str());
            return err;
        }
        logging::info("Assigning the following alias to '%s':", ifName.c_str());
        logging::info("  '%s'", alias.c_str());
        if (Error err = inNs.setAlias(end, alias)) {
            logging::error("Error assigning alias '%s' to '%s': %s", alias.c_str(), ifName.c_str(),
                           err.message().c_str());
            return err;
        }
        ipAddress = ipAddr;
        logging::info("Assigning IPv4 address '%s' to '%s'", ipAddr.str().c_str(), ifName.c_str());
        if (Error err = inNs.addAddress(end, ipAddr)) {
            logging::error("Cannot add address '%s' to interface: %s", ipAddr.str().c_str(), err.message().c_str());
            return err;
        }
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
    // This thread is in the relay's own namespace, where the pair was created.
    auto nl = Netlink::open();
    auto link = nl.err ? Result<std::unique_ptr<Link>>{nullptr, nl.err} : nl.value->linkByName(name);
    if (link.err || index == 0 || link.value->index() != index)
        return; // moved into its VRF (and removed there), or gone with its peer
    if (Error err = nl.value->deleteLink(*link.value))
        logging::error("Unable to delete '%s' link: %s", name.c_str(), err.message().c_str());
}

Error VethDevice::Remove() const
{
    Error err = withNetNamespace(netns, [&]() -> Error {
        auto nl = Netlink::open();
        if (nl.err)
            return nl.err;
        auto link = nl.value->linkByName(ifName);
        if (link.err)
            return {}; // already gone: nothing to do
        return nl.value->deleteLink(*link.value);
    });
    if (err)
        logging::error("Unable to delete '%s' link: %s", ifName.c_str(), err.message().c_str());
    return err;
}

} // namespace nsferry
