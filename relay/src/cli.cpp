#include "cli.hpp"

#include <CLI/CLI.hpp>

namespace nsferry
{

namespace
{

// Ports are unsigned decimal numbers that fit in 64 bits; the parser's own conversion would
// wrap "-1" and overflowing values around.
std::string checkUnsigned(const std::string &value)
{
    bool digits = !value.empty() && value.size() <= 20;
    for (char c : value)
        digits = digits && c >= '0' && c <= '9';
    if (digits && (value.size() < 20 || value <= "18446744073709551615"))
        return {};
    return "Value " + value + " is not an unsigned integer";
}

} // namespace

void declareOptions(CLI::App &app, Options &options)
{
    const CLI::Validator unsignedInteger(checkUnsigned, "UINT");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--app-name", options.appName, "Associated application name");
    app.add_option("--src-vrf", options.srcVrf, "Source network namespace");
    app.add_option("--src-port", options.srcPort, "Source port")->check(unsignedInteger);
    app.add_option("--dst-vrf", options.dstVrf, "Destination network namespace");
    app.add_option("--dst-port", options.dstPort, "Destination port")->check(unsignedInteger);
    app.add_option("--addr-pool", options.addrPool, "Address pool for veth devices");
    app.add_flag("--verbose", options.verbose, "Enable verbose logging");
}

} // namespace nsferry
