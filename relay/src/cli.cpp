#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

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
    const CLI::Validator unsignedInteger(checkUnsigned, "");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", std::string("nsferry ") + NSFERRY_VERSION, "Print the version and exit");
    app.add_option("--app-name", options.appName, "Associated application name")->type_name("NAME");
    app.add_option("--src-vrf", options.srcVRF, "Source network namespace")->type_name("VRF");
    app.add_option("--src-port", options.srcPort, "Source port")->check(unsignedInteger)->type_name("PORT");
    app.add_option("--dst-vrf", options.dstVRF, "Destination network namespace")->type_name("VRF");
    app.add_option("--dst-port", options.dstPort, "Destination port")->check(unsignedInteger)->type_name("PORT");
    app.add_option("--addr-pool", options.addrPool, "Address pool for veth devices")->type_name("CIDR");
    app.add_flag("--verbose", options.verbose, "Enable verbose logging");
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
