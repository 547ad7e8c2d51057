// rtnetlink requests through libnl-route, on a socket of the calling thread's namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors.hpp"
#include "ipv4.hpp"

struct nl_sock;
struct rtnl_link;

namespace nsferry
{

class Link
{
  public:
    explicit Link(rtnl_link *link) : link_(link) {}
    rtnl_link *get() const { return link_.get(); }
    int index() const;

  private:
    struct Put {
        void operator()(rtnl_link *link) const;
    };
    std::unique_ptr<rtnl_link, Put> link_;
};

class Netlink
{
  public:
    // A route socket bound to the network namespace the calling thread is in now.
    static Result<std::unique_ptr<Netlink>> open();
    ~Netlink();
    Netlink(const Netlink &) = delete;
    Netlink &operator=(const Netlink &) = delete;

    // Creates a veth pair exclusively, both ends with a transmit-queue length of 0.
    Error addVethPair(const std::string &name, const std::string &peerName);
    Result<std::unique_ptr<Link>> linkByName(const std::string &name);
    Error moveToNamespace(const Link &link, int nsFd);
    Error setUp(const Link &link);
    Error setAlias(const Link &link, const std::string &alias);
    Error addAddress(const Link &link, IPv4Net address);
    Error deleteLink(const Link &link);
    // Every IPv4 interface address, IPv4-mapped IPv6 ones included, in the order the kernel
    // lists them.
    Result<std::vector<IPv4Net>> ipv4Addresses();

  private:
    explicit Netlink(nl_sock *sock) : sock_(sock) {}
    Error change(const Link &link, rtnl_link *changes);

    nl_sock *sock_;
};

// A route socket of the calling thread's namespace and the link called name there: both, or
// the error of the step that failed, whose kind is LinkNotFound when there is no such link.
struct NamedLink {
    std::unique_ptr<Netlink> netlink;
    std::unique_ptr<Link> link;
};
Result<NamedLink> lookUpLink(const std::string &name);

} // namespace nsferry
