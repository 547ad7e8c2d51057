/*
 * Finds a /31 block whose two addresses look unused, one for each of two namespaces. The interface
 * addresses of both namespaces are gathered once, then the pools are walked in order, block by
 * block. A block must match no local address, be claimed, and draw no echo reply at either
 * address. A pool that fails to parse or has no free block returns an error, which moves the
 * search on to the next pool.
 */
#include "ipam.hpp"

#include "icmp.hpp"
#include "log.hpp"
#include "namespaces.hpp"
#include "netlink.hpp"

namespace nsferry
{

bool addressAnswers(int ns, IPv4 ip)
{
    return !unicastPingInNS(ns, "0.0.0.0", ip);
}

Result<AddressPair> generateIPv4P2PAddressPair(int srcNS, int dstNS, const std::vector<std::string> &addrPools,
                                               const AddressProbe &probe, const BlockClaim &claim)
{
    auto local = getAllLocalIPv4Addresses({srcNS, dstNS});
    // A failed lookup does not end the search: the list is then empty, and the claim and the
    // probes alone decide.
    if (local.err)
        logging::error("Error getting local IPv4 addresses: %s", local.err.message().c_str());
    for (const std::string &pool : addrPools.empty() ? defaultAddressPools : addrPools) {
        auto pair = getCIDRAddressPair(srcNS, dstNS, pool, local.value, probe, claim);
        if (!pair.err)
            return pair;
    }
    return {{}, Error::of(ErrorKind::NoIPAddressError)};
}

Result<AddressPair> getCIDRAddressPair(int srcNS, int dstNS, const std::string &netCIDR,
                                       const std::vector<IPv4Net> &localv4s, const AddressProbe &probe,
                                       const BlockClaim &claim)
{
    auto parsed = parseIPv4CIDR(netCIDR);
    if (parsed.err)
        return {{}, logging::logged(parsed.err, "Error parsing address pool '%s': ", netCIDR.c_str())};
    const IPv4Net pool = parsed.value.network();
    for (IPv4 cursor = pool.addr; pool.contains(cursor);) {
        BlockAddresses block = getAllNetIPv4({cursor, p2pPrefixLen});
        IPv4 even = block.addresses[0], odd = block.addresses[1];
        logging::debug("Checking availability of address pair: [%s/31, %s/31]", even.str().c_str(), odd.str().c_str());
        // Local addresses are compared first, so a block rejected here is neither claimed nor
        // probed. A claimed block that then answers a probe needs no release, because the next
        // claim replaces it.
        if (isIPIntersection(block.addresses, localv4s)) {
            logging::info("Skipping a local IPv4 address");
        } else if (claim(even) && !probe(srcNS, even) && !probe(dstNS, odd)) {
            return {{{even, p2pPrefixLen}, {odd, p2pPrefixLen}}, {}};
        }
        // A pool that reaches 255.255.255.255 (prefix length 0 among them) ends there.
        if (block.wrapped)
            break;
        cursor = block.next;
    }
    return {{}, Error::of(ErrorKind::NoIPAddressError)};
}

BlockAddresses getAllNetIPv4(IPv4Net ipNet)
{
    BlockAddresses block;
    IPv4 current = ipNet.network().addr;
    while (ipNet.contains(current)) {
        block.addresses.push_back(current);
        if (current.bits == 0xFFFFFFFFu) {
            block.wrapped = true;
            current.bits = 0;
            break;
        }
        ++current.bits;
    }
    block.next = current;
    return block;
}

bool isIPIntersection(const std::vector<IPv4> &ips, const std::vector<IPv4Net> &list)
{
    for (const IPv4Net &entry : list)
        for (IPv4 ip : ips)
            if (entry.addr == ip)
                return true;
    return false;
}

Result<std::vector<IPv4Net>> getAllLocalIPv4Addresses(const std::vector<int> &netnses)
{
    std::vector<IPv4Net> all;
    for (int ns : netnses) {
        Error err = withNetNamespace(ns, [&] {
            auto found = getlocalIPv4Addresses();
            all.insert(all.end(), found.value.begin(), found.value.end());
            return found.err;
        });
        if (err)
            return {{}, err};
    }
    for (const IPv4Net &addr : all)
        logging::debug("Local IP address found: %s", addr.str().c_str());
    return {std::move(all), {}};
}

Result<std::vector<IPv4Net>> getlocalIPv4Addresses()
{
    // A netlink socket stays tied to the namespace it was created in, so each call opens its own.
    auto nl = Netlink::open();
    if (nl.err)
        return {{}, nl.err};
    return nl.value->ipv4Addresses();
}

} // namespace nsferry
