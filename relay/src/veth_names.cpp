/*
 * Builds the interface names and aliases of the veth ends as plain text through formatText.
 */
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

std::string vethLinkAlias(const std::string &appName, std::string_view role, const std::string &suffix)
{
    // The role is copied because %s needs a terminating NUL, which a string_view does not promise.
    return formatText(vethAliasFormat.data(), appName.c_str(), std::string(role).c_str(), suffix.c_str());
}

} // namespace nsferry
