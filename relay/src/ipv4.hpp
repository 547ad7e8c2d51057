// IPv4 addresses and networks, held as host-order 32-bit numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace nsferry
{

struct IPv4 {
    uint32_t bits = 0;

    auto operator<=>(const IPv4 &) const = default;
    // Dotted-quad text form.
    std::string str() const;
    // The address in network byte order, as the socket and netlink calls take it.
    uint32_t networkOrder() const;
};

// An address with its mask, given as a prefix length.
struct IPv4Net {
    IPv4 addr;
    int prefixLen = 32;

    bool operator==(const IPv4Net &) const = default;
    uint32_t mask() const { return prefixLen == 0 ? 0 : ~uint32_t{0} << (32 - prefixLen); }
    // The network itself: the address with its host bits cleared.
    IPv4Net network() const { return {IPv4{addr.bits & mask()}, prefixLen}; }
    bool contains(IPv4 ip) const { return (ip.bits & mask()) == (addr.bits & mask()); }
    // "address/prefix-length".
    std::string str() const;
};

// Strict dotted-quad parser: four decimal parts 0..255 without leading zeros.
std::optional<IPv4> parseIPv4(std::string_view text);

// The IPv4 address of an interface address given as raw bytes: the 4 bytes of an IPv4 address,
// or the 16 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), whose prefix length also
// counts the 96 bits before the IPv4 part. Nothing for any other address.
std::optional<IPv4Net> interfaceIPv4(std::span<const unsigned char> bytes, int prefixLen);

// Parses "a.b.c.d/n" (n from 0 to 32). Anything else, an IPv6 network included, is refused.
Result<IPv4Net> parseIPv4CIDR(std::string_view text);

} // namespace nsferry
