// nsferry: relays one TCP port from a source VRF to a destination VRF over a veth pair.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "confinement.hpp"
#include "log.hpp"
#include "packet_filter.hpp"
#include "privileges.hpp"
#include "vrf_relay.hpp"

namespace
{

// Descriptors 0 to 2 are always open, so that no namespace handle or pipe takes their place.
void openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);
    }
}

// The value given with --app-name, read from the parser's raw results so that it is known even
// when the parse failed before the option's own value was stored.
std::string givenAppName(const CLI::App &app)
{
    const std::vector<std::string> &given = app.get_option("--app-name")->results();
    return given.empty() ? std::string() : given.back();
}

// The relay action: logger set-up, then the relay for as long as it lives.
nsferry::Error runRelay(const nsferry::Options &options)
{
    using namespace nsferry;
    logging::setAppName(options.appName);
    if (options.verbose)
        logging::setThreshold(logging::Level::Debug);
    // Without these every namespace switch and link request would fail, one by one.
    if (std::vector<std::string> missing = missingCapabilities(); !missing.empty()) {
        std::string names = missing.front();
        for (size_t i = 1; i < missing.size(); ++i)
            names += " and " + missing[i];
        return logging::logged(Error::platform("missing " + names),
                               "nsferry needs CAP_NET_ADMIN and CAP_SYS_ADMIN (run it as root): ");
    }
    if (Error err = checkIsolation(!options.noIsolation))
        return err;
    // Before anything is made: a user that is not there is the caller's mistake.
    auto identity = findRelayIdentity(options.relayUser);
    if (identity.err)
        return logging::logged(identity.err, "No identity for the relay: ");
    auto relay = NewVRFRelay(options.appName, options.srcVRF, options.srcPort, options.dstVRF, options.dstPort,
                             options.addrPool, nullptr);
    relay->isolateVRFs = !options.noIsolation;
    relay->confinement = {identity.value, options.maxConnections, options.idleTimeout};
    return relay->Setup();
}

} // namespace

int main(int argc, char **argv)
{
    openStandardDescriptors();
    // Logging is best effort: once the reader of standard error has gone, a record is dropped
    // instead of ending the relay before its clean-up. socat starts with default dispositions.
    signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that every thread inherits the mask and only the signal
    // thread takes these signals.
    nsferry::blockRelaySignals();

    try {
        nsferry::Options options;
        CLI::App app{"Relays a TCP port from one VRF network namespace to another over a veth pair", "nsferry"};
        nsferry::declareOptions(app, options);
        try {
            nsferry::parseCommandLine(app, argc, argv);
        } catch (const CLI::ParseError &e) {
            if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
                return app.exit(e); // help or the version was asked for
            // Through the logger like every other failure, so that the parser's text (which
            // may quote anything the caller gave) cannot pass for a record of its own.
            nsferry::logging::setAppName(givenAppName(app));
            nsferry::logging::error("%s", e.what());
            nsferry::logging::fatal("Disgracefully terminated");
        }
        if (!runRelay(options))
            nsferry::logging::exitProcess(0);
    } catch (...) {
        // A thread that cannot be started or memory that cannot be had before the relay's own
        // set-up takes over (which turns them into its stage errors).
        nsferry::logging::error("%s", nsferry::errorFromCurrentException().message().c_str());
    }
    nsferry::logging::fatal("Disgracefully terminated");
}
