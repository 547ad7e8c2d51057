// Address-pair selection: a free /31 block from the address pool for the two veth ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "ipv4.hpp"

namespace nsferry
{

// The prefix length of a point-to-point block (mask 255.255.255.254).
inline constexpr int p2pPrefixLen = 31;

struct AddressPair {
    IPv4Net srcAddr; // the even address of the block, for the source end
    IPv4Net dstAddr; // the odd address, for the destination end
};

// Whether ip answers ICMP echo inside the namespace ns.
using AddressProbe = std::function<bool(int ns, IPv4 ip)>;
// The probe of a running relay: unicastPingInNS from any local address.
bool addressAnswers(int ns, IPv4 ip);
// Makes the block of the even address even this relay's before its addresses are probed; false
// when another relay holds it. The caller holds one block at a time: a new claim lets the
// previous one go.
using BlockClaim = std::function<bool(IPv4 even)>;
inline bool anyBlock(IPv4)
{
    return true;
}

// The pools tried when no pool list is given at all.
inline const std::vector<std::string> defaultAddressPools{"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8"};

// Picks the first free pair of the first pool that has one (of defaultAddressPools when the list
// is empty); NoIPAddressError when none has. A block that another relay holds is passed over
// like one in use.
Result<AddressPair> generateIPv4P2PAddressPair(int srcNS, int dstNS, const std::vector<std::string> &addrPools,
                                               const AddressProbe &probe = addressAnswers,
                                               const BlockClaim &claim = anyBlock);

// The walk over one pool, from its network address up, one /31 block at a time.
Result<AddressPair> getCIDRAddressPair(int srcNS, int dstNS, const std::string &netCIDR,
                                       const std::vector<IPv4Net> &localv4s, const AddressProbe &probe,
                                       const BlockClaim &claim = anyBlock);

struct BlockAddresses {
    std::vector<IPv4> addresses;
    IPv4 next;            // the first address after the block
    bool wrapped = false; // next went past 255.255.255.255 back to 0.0.0.0
};
// Every address of the block ipNet, in order.
BlockAddresses getAllNetIPv4(IPv4Net ipNet);

// Whether any of ips equals the address of an entry of list (masks are not compared).
bool isIPIntersection(const std::vector<IPv4> &ips, const std::vector<IPv4Net> &list);

// The IPv4 interface addresses of the namespaces, in order.
Result<std::vector<IPv4Net>> getAllLocalIPv4Addresses(const std::vector<int> &netnses);
// The IPv4 interface addresses of the namespace the calling thread is in.
Result<std::vector<IPv4Net>> getlocalIPv4Addresses();

} // namespace nsferry
