// One end of the veth pair: its set-up inside its VRF and its removal.
#include "veth.hpp"

#include "log.hpp"
#include "namespaces.hpp"
#include "netlink.hpp"
#include "packet_filter.hpp"

namespace nsferry
{

Error VethDevice::Setup(const std::string &alias, IPv4Net ipAddr)
{
    auto here = lookUpLink(ifName);
    if (here.err)
        return logging::logged(here.err, "Error getting link by name: %s ", ifName.c_str());
    if (Error err = here.value.netlink->moveToNamespace(*here.value.link, netns))
        return logging::logged(err, "Error moving '%s' link to namespace %d: ", ifName.c_str(), netns);
    return withNetNamespace(netns, [&]() -> Error {
        // The link keeps its name in the new namespace but not necessarily its index, so it is
        // looked up again there. No other link of that name can be there: the move would have
        // failed.
        auto moved = lookUpLink(ifName);
        if (moved.err)
            return logging::logged(moved.err, "Error getting link by name: %s ", ifName.c_str());
        Netlink &nl = *moved.value.netlink;
        const Link &end = *moved.value.link;
        ifIndex = end.index();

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

Error VethDevice::Remove() const
{
    if (ifIndex == 0)
        return {}; // this run has no link in that namespace
    Error err = withNetNamespace(netns, [&]() -> Error {
        auto found = lookUpLink(ifName);
        if (found.err.kind() == ErrorKind::LinkNotFound)
            return {}; // already gone (with its peer, or by another hand)
        if (found.err)
            return found.err;
        if (found.value.link->index() != ifIndex)
            return {}; // a link of the same name that this run did not make
        return found.value.netlink->deleteLink(*found.value.link);
    });
    return err ? logging::logged(err, "Unable to delete '%s' link: ", ifName.c_str()) : err;
}

Error VethDevice::Filter(const std::string &ruleset)
{
    logging::info("Installing packet filter on '%s'", ifName.c_str());
    // Set first: when the transaction fails, the clean-up still takes a table of this name that
    // a killed relay left behind.
    filtered = true;
    Error err = withNetNamespace(netns, [&] { return runNft(ruleset); });
    return err ? logging::logged(err, "Error installing packet filter on '%s': ", ifName.c_str()) : err;
}

Error VethDevice::Unfilter()
{
    if (!filtered)
        return {};
    // This end's link is still there, so no other relay can own a table of this name yet.
    Error err = withNetNamespace(netns, [&] { return runNft(filterRemoval(ifName)); });
    filtered = false;
    return err ? logging::logged(err, "Unable to remove packet filter of '%s': ", ifName.c_str()) : err;
}

} // namespace nsferry
