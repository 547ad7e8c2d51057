/*
 * Converts IPv4 addresses and networks between text, raw interface bytes and host-order numbers.
 * The parsers refuse malformed input instead of repairing it: an empty optional from the number
 * parser passes up through the address parser, and the CIDR parser turns it into an Error.
 */
#include "ipv4.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace nsferry
{

namespace
{

// A decimal number without sign or leading zeros, at most maxValue.
std::optional<uint32_t> parseDecimal(std::string_view text, uint32_t maxValue)
{
    // Ten digits at most keep the 64-bit sum from overflowing before it is compared with maxValue;
    // "0" passes, "01" does not.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > maxValue)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace

std::string IPv4::str() const
{
    return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 0xFF) + "." +
           std::to_string((bits >> 8) & 0xFF) + "." + std::to_string(bits & 0xFF);
}

uint32_t IPv4::networkOrder() const
{
    return htonl(bits);
}

std::string IPv4Net::str() const
{
    return addr.str() + "/" + std::to_string(prefixLen);
}

std::optional<IPv4> parseIPv4(std::string_view text)
{
    uint32_t bits = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth part takes all the remaining text, so "1.2.3.4.5" fails on the dot in "4.5".
        size_t end = part < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos)
            return std::nullopt;
        auto value = parseDecimal(text.substr(0, end), 255);
        if (!value)
            return std::nullopt;
        bits = bits << 8 | *value;
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return IPv4{bits};
}

Result<IPv4Net> parseIPv4CIDR(std::string_view text)
{
    if (text.find(':') != std::string_view::npos)
        return {{}, Error::platform("not an IPv4 network: " + std::string(text))};
    size_t slash = text.find('/');
    std::optional<IPv4> addr;
    std::optional<uint32_t> prefix;
    if (slash != std::string_view::npos) {
        addr = parseIPv4(text.substr(0, slash));
        prefix = parseDecimal(text.substr(slash + 1), 32);
    }
    if (!addr || !prefix)
        return {{}, Error::platform("invalid CIDR address: " + std::string(text))};
    return {IPv4Net{*addr, static_cast<int>(*prefix)}, {}};
}

std::optional<IPv4Net> interfaceIPv4(std::span<const unsigned char> bytes, int prefixLen)
{
    constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (bytes.size() == 16 && std::equal(bytes.begin(), bytes.begin() + 12, mappedPrefix)) {
        bytes = bytes.subspan(12);
        prefixLen = std::max(prefixLen - 96, 0);
    }
    if (bytes.size() != 4)
        return std::nullopt;
    uint32_t bits = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    // The clamp keeps the shift in mask() between 0 and 31 bits, the range a 32-bit shift allows.
    return IPv4Net{IPv4{bits}, std::clamp(prefixLen, 0, 32)};
}

} // namespace nsferry
