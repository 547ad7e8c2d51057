// Names and aliases of the veth ends.
#pragma once

#include <linux/if.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "container_id.hpp"
#include "ipv4.hpp"

namespace nsferry
{

struct AddressPair;

// The address as a 32-bit number in lower-case hexadecimal without leading zeros.
std::string ipv4ToHexString(IPv4 ip);
// "<prefix><hex of srcAddr>" and "<prefix><hex of dstAddr>".
std::pair<std::string, std::string> generateVethPairName(const std::string &vethPrefix, const AddressPair &addrPair);

// The alias of an end: the application name, the end's role ("src" or "dst") and the
// container identifier (or nothing).
inline constexpr std::string_view vethAliasFormat = "qv-orbin-%s-%s-%s";
std::string vethLinkAlias(const std::string &appName, std::string_view role, const std::string &suffix);
// The longest application name whose aliases the kernel takes (at most IFALIASZ - 1 bytes),
// whatever the container identifier: the format without its three conversions, the role and
// a full identifier leave this much.
inline constexpr size_t maxAppNameLength = IFALIASZ - 1 - (vethAliasFormat.size() - 3 * std::string_view("%s").size()) -
                                           std::string_view("src").size() - containerIDLength;

} // namespace nsferry
