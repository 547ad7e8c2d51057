// Names and aliases of the veth ends.
#pragma once

#include <string>
#include <utility>

#include "ipv4.hpp"

namespace nsferry
{

struct AddressPair;

// The address as a 32-bit number in lower-case hexadecimal without leading zeros.
std::string ipv4ToHexString(IPv4 ip);
// "<prefix><hex of srcAddr>" and "<prefix><hex of dstAddr>".
std::pair<std::string, std::string> generateVethPairName(const std::string &vethPrefix, const AddressPair &addrPair);

} // namespace nsferry
