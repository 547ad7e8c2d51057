// The command line of nsferry.
#pragma once

#include <cstdint>
#include <string>

namespace CLI
{
class App;
}

namespace nsferry
{

struct Options {
    std::string appName;
    std::string srcVRF;
    uint64_t srcPort = 0;
    std::string dstVRF;
    uint64_t dstPort = 0;
    std::string addrPool;
    bool verbose = false;
    // The socat child's identity and bounds (see RelayConfinement).
    std::string relayUser;
    uint64_t maxConnections = 256;
    uint64_t idleTimeout = 0;
    // The VRFs are joined at the network layer for as long as the relay runs.
    bool noIsolation = false;
};

// Declares the options on app, bound to options, and --version.
void declareOptions(CLI::App &app, Options &options);
// Parses the process arguments; "--name=" gives an option the empty value. Throws the
// parser's CLI::ParseError (help and version included).
void parseCommandLine(CLI::App &app, int argc, const char *const *argv);

} // namespace nsferry
