// One end of the veth pair: its set-up inside its VRF and its removal.
#include "veth.hpp"

#include "log.hpp"
#include "namespaces.hpp"

namespace nsferry
{

namespace
{

// Opens a socket with open() on a thread inside ns, once, and keeps it in kept.
template <typename Socket, typename Open> Result<Socket *> keptSocket(std::unique_ptr<Socket> &kept, int ns, Open open)
{
    if (!kept) {
        Error err = withNetNamespace(ns, [&] {
            auto opened = open();
            kept = std::move(opened.value);
            return opened.err;
        });
        if (err)
            return {nullptr, err};
    }
    return {kept.get(), {}};
}

} // namespace

Result<Netlink *> VethDevice::routeSocket()
{
    return keptSocket(route_, netns, [] { return Netlink::open(); });
}

Result<PacketFilter *> VethDevice::filterSocket()
{
    return keptSocket(filter_, netns, [] { return PacketFilter::open(); });
}

Error VethDevice::Setup(const std::string &alias, IPv4Net ipAddr, const std::optional<FilterTable> &filter)
{
    auto here = lookUpLink(ifName);
    if (here.err)
        return logging::logged(here.err, "Error getting link by name: %s ", ifName.c_str());
    auto there = routeSocket();
    if (there.err)
        return there.err;
    if (Error err = here.value.netlink->moveToNamespace(*here.value.link, netns))
        return logging::logged(err, "Error moving '%s' link to namespace %d: ", ifName.c_str(), netns);
    // The link keeps its name in the new namespace but not necessarily its index, so it is
    // looked up again there. No other link of that name can be there: the move would have
    // failed.
    Netlink &nl = *there.value;
    auto moved = nl.linkByName(ifName);
    if (moved.err)
        return logging::logged(moved.err, "Error getting link by name: %s ", ifName.c_str());
    const Link &end = *moved.value;
    ifIndex = end.index();
    // Down, the link passes nothing: its table is in place before it can.
    if (filter) {
        if (Error err = Filter(*filter))
            return err;
    }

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
}

Error VethDevice::Remove()
{
    if (ifIndex == 0)
        return {}; // this run has no link in that namespace
    auto removed = [&]() -> Error {
        auto nl = routeSocket();
        if (nl.err)
            return nl.err;
        auto found = nl.value->linkByName(ifName);
        if (found.err.kind() == ErrorKind::LinkNotFound)
            return {}; // already gone (with its peer, or by another hand)
        if (found.err)
            return found.err;
        if (found.value->index() != ifIndex)
            return {}; // a link of the same name that this run did not make
        return nl.value->deleteLink(*found.value);
    }();
    return removed ? logging::logged(removed, "Unable to delete '%s' link: ", ifName.c_str()) : removed;
}

Error VethDevice::Filter(const FilterTable &table)
{
    logging::info("Installing packet filter on '%s'", ifName.c_str());
    // Set first: when the transaction fails, the clean-up still takes a table of this name that
    // a killed relay left behind.
    filtered = true;
    auto filter = filterSocket();
    Error err = filter.err ? filter.err : filter.value->install(table);
    return err ? logging::logged(err, "Error installing packet filter on '%s': ", ifName.c_str()) : err;
}

Error VethDevice::Unfilter()
{
    if (!filtered)
        return {};
    // This run still holds the pair's reservation, so no other relay can own a table of this
    // name yet.
    auto filter = filterSocket();
    Error err = filter.err ? filter.err : filter.value->remove(ifName);
    filtered = false;
    return err ? logging::logged(err, "Unable to remove packet filter of '%s': ", ifName.c_str()) : err;
}

} // namespace nsferry
