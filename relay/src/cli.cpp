#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "confinement.hpp"
#include "veth_names.hpp"

namespace nsferry
{

namespace
{

// Numbers are decimal, written without sign or leading zeros: the parser's own conversion would
// read "010" as octal and wrap values that do not fit. what names the number in the message.
CLI::Validator decimal(unsigned long min, unsigned long max, const std::string &what)
{
    return CLI::Validator(
        [=](const std::string &value) -> std::string {
            bool digits = !value.empty() && value.size() <= 10 && (value.front() != '0' || value == "0");
            for (char c : value)
                digits = digits && c >= '0' && c <= '9';
            if (digits && std::stoul(value) >= min && std::stoul(value) <= max)
                return {};
            return "Value " + value + " is not " + what + ": a decimal number from " + std::to_string(min) + " to " +
                   std::to_string(max) + " without leading zeros";
        },
        "");
}

// The application name ends up in the interface aliases, which the kernel bounds.
std::string checkAppName(const std::string &value)
{
    if (value.size() <= maxAppNameLength)
        return {};
    return "Value of " + std::to_string(value.size()) + " bytes is too long: an application name has at most " +
           std::to_string(maxAppNameLength) + " bytes, to fit the interface alias";
}

} // namespace

void declareOptions(CLI::App &app, Options &options)
{
    const CLI::Validator port = decimal(1, 65535, "a port");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", std::string("nsferry ") + NSFERRY_VERSION, "Print the version and exit");
    app.add_option("--app-name", options.appName, "Associated application name")
        ->check(CLI::Validator(checkAppName, ""))
        ->type_name("NAME");
    app.add_option("--src-vrf", options.srcVRF, "Source network namespace")->type_name("VRF");
    app.add_option("--src-port", options.srcPort, "Source port")->check(port)->type_name("PORT");
    app.add_option("--dst-vrf", options.dstVRF, "Destination network namespace")->type_name("VRF");
    app.add_option("--dst-port", options.dstPort, "Destination port")->check(port)->type_name("PORT");
    app.add_option("--addr-pool", options.addrPool, "Address pool for veth devices")->type_name("CIDR");
    app.add_flag("--verbose", options.verbose, "Enable verbose logging");
    app.add_flag("--no-isolation", options.noIsolation,
                 "Install no packet filter: the two VRFs are joined while the relay runs");
    app.add_option("--relay-user", options.relayUser,
                   "User the relay runs as (default: _nsferry, else nobody with group nogroup)")
        ->type_name("USER");
    app.add_option("--max-connections", options.maxConnections,
                   "Connections relayed at once; more wait to be accepted (default 256)")
        ->check(decimal(1, maxConnectionsLimit, "a connection limit"))
        ->type_name("N");
    app.add_option("--idle-timeout", options.idleTimeout,
                   "Close a connection after this many seconds without traffic (default: never)")
        ->check(decimal(1, maxIdleTimeout, "a time-out"))
        ->type_name("SECONDS");
}

void parseCommandLine(CLI::App &app, int argc, const char *const *argv)
{
    // The parser takes "--name=" as "--name" without its value, which then takes the next
    // argument instead, or fails; "--name=" followed by anything means the empty value, as
    // "--name ''" does.
    std::vector<std::string> args;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        optionsEnded = optionsEnded || arg == "--";
        const CLI::Option *option = nullptr;
        if (!optionsEnded && arg.starts_with("--") && arg.find('=') == arg.size() - 1)
            option = app.get_option_no_throw(std::string(arg.substr(0, arg.size() - 1)));
        if (option && option->get_items_expected_max() > 0) {
            args.emplace_back(arg.substr(0, arg.size() - 1));
            args.emplace_back();
        } else {
            args.emplace_back(arg);
        }
    }
    std::reverse(args.begin(), args.end()); // the parser takes them from the back
    app.parse(args);
}

} // namespace nsferry
