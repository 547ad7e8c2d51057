// The relay's record, the set-up driver that runs its stages, the signal thread and the
// clean-up. Each stage has a file of its own (relay_*.cpp).
#include "vrf_relay.hpp"

#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "container_id.hpp"
#include "log.hpp"
#include "socat.hpp"

namespace nsferry
{

sigset_t relaySignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        sigaddset(&set, sig);
    return set;
}

void blockRelaySignals()
{
    sigset_t set = relaySignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<VRFRelay> NewVRFRelay(const std::string &appName, const std::string &srcVRF, uint64_t srcPort,
                                      const std::string &dstVRF, uint64_t dstPort, const std::string &addrPool,
                                      ErrorQueue *errorChan)
{
    logging::info("Initializing VRF relay for '%s'", appName.c_str());
    auto containerID = getContainerID();
    if (containerID.err)
        logging::error("%s", containerID.err.message().c_str());

    auto relay = std::make_shared<VRFRelay>();
    relay->appName = appName;
    relay->src->vrfName = srcVRF;
    relay->src->port = srcPort;
    relay->dst->vrfName = dstVRF;
    relay->dst->port = dstPort;
    relay->vethAliasSuffix = containerID.value;
    relay->addrPool = addrPool;
    relay->errorChan = errorChan;
    relay->RegisterSignalHandler();
    return relay;
}

namespace
{

// Runs a step whose failure to start a thread or to allocate memory is its error like any other.
Error guarded(const std::function<Error()> &step)
{
    try {
        return step();
    } catch (...) {
        return errorFromCurrentException();
    }
}

} // namespace

Error VRFRelay::Setup()
{
    Error result = guarded([&] { return runStages(); });
    usageError_ = result.kind() == ErrorKind::InvalidNSError;
    vrfGone_ = result.kind() == ErrorKind::VRFGone;
    // Once a signal has been taken the signal thread removes the links and ends the process;
    // a stage that fails meanwhile (its links removed under it) waits for it instead of racing
    // it to a different exit. The join never returns.
    if (stopping())
        signalThread_.join();
    if (Error err = guarded([&] {
            CleanupVethPair();
            return Error();
        }))
        logging::error("Error removing virtual ethernet devices: %s", err.message().c_str());
    sendError(result);
    return result;
}

Error VRFRelay::runStages()
{
    struct Stage {
        Error (VRFRelay::*run)();
        const char *failure; // the record's context when the stage fails
    };
    static constexpr Stage stages[] = {
        {&VRFRelay::SetupVethPair, "Error setting up virtual ethernet devices: "},
        {&VRFRelay::VerifyConnectivity, "Error verifying virtual ethernet tunnel: "},
        {&VRFRelay::StartSocatRelay, "Error setting up socat relay: "},
    };
    for (const Stage &stage : stages) {
        if (Error err = guarded([&] { return (this->*stage.run)(); })) {
            if (err.kind() == ErrorKind::VRFGone)
                return err; // its own record names what vanished; no stage failed
            return logging::logged(err, "%s", stage.failure);
        }
    }
    return {};
}

void VRFRelay::sendError(const Error &result)
{
    if (errorChan)
        errorChan->send(result);
}

void VRFRelay::CleanupVethPair()
{
    logging::info("Removing virtual ethernet devices");
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::mt19937_64 random(static_cast<uint64_t>(std::chrono::nanoseconds(now).count()));
    int pause = usageError_ || vrfGone_ ? 0 : std::uniform_int_distribution<int>(0, 2)(random);
    logging::info("Sleeping %d seconds...\n", pause);
    std::this_thread::sleep_for(std::chrono::seconds(pause));
    std::lock_guard gate(linkGate_);
    // The tables and the links go side by side (they share no state): the kernel's delete of
    // the pair is most of the wait, and the tables need not wait for it.
    std::thread tables;
    try {
        tables = std::thread([this] {
            try {
                removeOwnFilters();
            } catch (...) {
                logging::error("Error removing virtual ethernet devices: %s",
                               errorFromCurrentException().message().c_str());
            }
        });
    } catch (const std::system_error &) {
        removeOwnFilters();
    }
    removeOwnLinks();
    if (tables.joinable())
        tables.join();
    // Only now may another relay take the pair, and tables of the same names with it.
    reservation_.release();
}

Error VRFRelay::linkStep(const std::function<Error()> &step)
{
    std::lock_guard gate(linkGate_);
    if (stopping())
        return Error::of(ErrorKind::Stopped);
    return step();
}

void VRFRelay::RegisterSignalHandler()
{
    logging::info("Registering signal handler");
    signalThread_ = std::thread([self = shared_from_this()] {
        sigset_t set = relaySignals();
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        try {
            logging::error("Received an interrupt, aborting..");
            // The relay must not outlive the program: stop socat before anything else.
            self->stopSocatRelay();
            self->CleanupVethPair();
        } catch (...) {
            logging::error("Error removing virtual ethernet devices: %s",
                           errorFromCurrentException().message().c_str());
        }
        logging::exitProcess(1);
    });
}

void VRFRelay::adoptSocatSession(const std::shared_ptr<SocatRelay> &socat)
{
    std::lock_guard lock(mutex_);
    socat_ = socat;
    // The session has not started its child yet: this only keeps it from starting one, and the
    // result says so ("not started").
    if (stopping_)
        (void)socat->KillIfAlive();
}

void VRFRelay::stopSocatRelay()
{
    std::shared_ptr<SocatRelay> socat;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        socat = socat_;
    }
    // A child that has ended or not started yet needs nothing more (a session not started will
    // not start one any more); the process ends right after the clean-up either way.
    if (socat)
        (void)socat->KillIfAlive();
}

bool VRFRelay::stopping()
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

} // namespace nsferry
