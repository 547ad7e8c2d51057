/*
 * Wraps libnl-route so that link and address requests report their outcome as Error or Result
 * values. A caller opens a Netlink, fetches a Link by name and passes that Link back to the
 * methods that change or delete it. The changing methods fill a second, otherwise empty link
 * object and send it through change(). The socket stays with the namespace it was opened in, so a
 * link moved elsewhere has to be looked up again through a socket opened there.
 */
#include "netlink.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/veth.h>
#include <sys/socket.h>

namespace nsferry
{

namespace
{

// libnl reports failures as negative codes; the sign is dropped so the cases can use the positive
// NLE constants. Two codes mean a missing link, and both become LinkNotFound so callers test one
// kind.
Error nlError(int code)
{
    switch (code < 0 ? -code : code) {
    case NLE_EXIST:
        return Error::platform(ErrorKind::LinkExists, nl_geterror(code));
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV:
        return Error::platform(ErrorKind::LinkNotFound, nl_geterror(code));
    default:
        return Error::platform(nl_geterror(code));
    }
}

// Holds only the attributes to be changed; what is not set here is not asked for. The destructor
// releases it on each way out of the calling method.
struct LinkChanges {
    rtnl_link *link = rtnl_link_alloc();
    ~LinkChanges() { rtnl_link_put(link); }
};

} // namespace

int Link::index() const
{
    return rtnl_link_get_ifindex(link_.get());
}

void Link::Put::operator()(rtnl_link *link) const
{
    rtnl_link_put(link);
}

Result<std::unique_ptr<Netlink>> Netlink::open()
{
    nl_sock *sock = nl_socket_alloc();
    if (!sock)
        return {nullptr, Error::platform("cannot allocate a netlink socket")};
    if (int rc = nl_connect(sock, NETLINK_ROUTE); rc < 0) {
        nl_socket_free(sock);
        return {nullptr, nlError(rc)};
    }
    return {std::unique_ptr<Netlink>(new Netlink(sock)), {}};
}

Netlink::~Netlink()
{
    nl_socket_free(sock_);
}

Error Netlink::addVethPair(const std::string &name, const std::string &peerName)
{
    rtnl_link *link = rtnl_link_veth_alloc();
    if (!link)
        return Error::platform("cannot allocate a veth link");
    // Getting the peer takes a reference of its own, which is put back below once the names are
    // set; link still holds the peer for the request.
    rtnl_link *peer = rtnl_link_veth_get_peer(link);
    rtnl_link_set_name(link, name.c_str());
    rtnl_link_set_txqlen(link, 0);
    rtnl_link_set_name(peer, peerName.c_str());
    rtnl_link_set_txqlen(peer, 0);
    rtnl_link_put(peer);
    int rc = rtnl_link_add(sock_, link, NLM_F_CREATE | NLM_F_EXCL);
    rtnl_link_put(link);
    return rc < 0 ? nlError(rc) : Error();
}

Result<std::unique_ptr<Link>> Netlink::linkByName(const std::string &name)
{
    rtnl_link *link = nullptr;
    // Index 0 makes the lookup go by name. The object returned is ours to release, which Link
    // does; it is a snapshot and does not follow later changes in the kernel.
    if (int rc = rtnl_link_get_kernel(sock_, 0, name.c_str(), &link); rc < 0)
        return {nullptr, nlError(rc)};
    return {std::make_unique<Link>(link), {}};
}

Error Netlink::change(const Link &link, rtnl_link *changes)
{
    int rc = rtnl_link_change(sock_, link.get(), changes, 0);
    return rc < 0 ? nlError(rc) : Error();
}

// The kernel takes a link down and drops its addresses when it changes namespace, so setUp() and
// addAddress() belong after the move.
Error Netlink::moveToNamespace(const Link &link, int nsFd)
{
    LinkChanges changes;
    rtnl_link_set_ns_fd(changes.link, nsFd);
    return change(link, changes.link);
}

Error Netlink::setUp(const Link &link)
{
    LinkChanges changes;
    rtnl_link_set_flags(changes.link, IFF_UP);
    return change(link, changes.link);
}

Error Netlink::setAlias(const Link &link, const std::string &alias)
{
    LinkChanges changes;
    rtnl_link_set_ifalias(changes.link, alias.c_str());
    return change(link, changes.link);
}

Error Netlink::addAddress(const Link &link, IPv4Net address)
{
    uint32_t raw = address.addr.networkOrder();
    nl_addr *local = nl_addr_build(AF_INET, &raw, sizeof raw);
    rtnl_addr *addr = rtnl_addr_alloc();
    // Either allocation may have failed alone; both put functions accept null, so one branch
    // releases whichever exists.
    if (!local || !addr) {
        nl_addr_put(local);
        rtnl_addr_put(addr);
        return Error::platform("cannot allocate an address");
    }
    // Must come before rtnl_addr_set_local, which takes the prefix length from local:
    // nl_addr_build starts with the full 32 bits, so a /30 would otherwise be added as a /32.
    nl_addr_set_prefixlen(local, address.prefixLen);
    rtnl_addr_set_ifindex(addr, rtnl_link_get_ifindex(link.get()));
    int rc = rtnl_addr_set_local(addr, local);
    if (rc >= 0)
        rc = rtnl_addr_add(sock_, addr, 0);
    nl_addr_put(local);
    rtnl_addr_put(addr);
    return rc < 0 ? nlError(rc) : Error();
}

Error Netlink::deleteLink(const Link &link)
{
    int rc = rtnl_link_delete(sock_, link.get());
    return rc < 0 ? nlError(rc) : Error();
}

Result<std::vector<IPv4Net>> Netlink::ipv4Addresses()
{
    nl_cache *cache = nullptr;
    if (int rc = rtnl_addr_alloc_cache(sock_, &cache); rc < 0)
        return {{}, nlError(rc)};
    std::vector<IPv4Net> out;
    for (nl_object *obj = nl_cache_get_first(cache); obj; obj = nl_cache_get_next(obj)) {
        auto *addr = reinterpret_cast<rtnl_addr *>(obj);
        nl_addr *local = rtnl_addr_get_local(addr);
        int family = rtnl_addr_get_family(addr);
        // IPv6 entries pass because interfaceIPv4 picks the IPv4-mapped ones out of them.
        if ((family != AF_INET && family != AF_INET6) || !local)
            continue;
        // The span points into the cache's own object, so it is used before nl_cache_free.
        std::span bytes(static_cast<const unsigned char *>(nl_addr_get_binary_addr(local)), nl_addr_get_len(local));
        if (auto ipv4 = interfaceIPv4(bytes, static_cast<int>(rtnl_addr_get_prefixlen(addr))))
            out.push_back(*ipv4);
    }
    nl_cache_free(cache);
    return {std::move(out), {}};
}

Result<NamedLink> lookUpLink(const std::string &name)
{
    auto nl = Netlink::open();
    if (nl.err)
        return {{}, nl.err};
    auto link = nl.value->linkByName(name);
    if (link.err)
        return {{}, link.err};
    return {{std::move(nl.value), std::move(link.value)}, {}};
}

} // namespace nsferry
