#include "veth_names.hpp"

#include "ipam.hpp"
#include "text.hpp"

namespace nsferry
{

std::string ipv4ToHexString(IPv4 ip)
{
    return formatText("%x", ip.bits);
}

std::pair<std::string, std::string> generateVethPairName(const std::string &vethPrefix, const AddressPair &addrPair)
{
    return {vethPrefix + ipv4ToHexString(addrPair.srcAddr.addr), vethPrefix + ipv4ToHexString(addrPair.dstAddr.addr)};
}

} // namespace nsferry
