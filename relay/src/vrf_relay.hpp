// The relay: its record, the set-up driver, the signal thread and the clean-up.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "confinement.hpp"
#include "error_queue.hpp"
#include "errors.hpp"
#include "ipv4.hpp"

namespace nsferry
{

class SocatRelay;

// One end of the veth pair.
struct VethDevice {
    std::string ifName;               // "veth" and the hexadecimal form of this end's address
    std::string vrfName;              // the network namespace of this end
    int netns = 0;                    // open descriptor of that namespace; 0 until it is opened
    std::optional<IPv4Net> ipAddress; // this end's /31 address once it is assigned
    uint64_t port = 0;
    // Interface index, inside netns, of the link this run moved there; 0 while there is none.
    // Only that link is ever removed: another relay's link may carry the same name.
    int ifIndex = 0;

    // Moves the link into netns, brings it up, then gives it alias and address (in that order).
    Error Setup(const std::string &alias, IPv4Net ipAddr);
    // Deletes this run's link inside netns; a link that is not there, or that is not this run's,
    // is no error.
    Error Remove() const;
};

// One relay. Who owns what:
// - The main thread runs Setup and owns the socat runner thread (see StartSocatRelay). The
//   signal thread, started by RegisterSignalHandler and detached, waits for a signal, stops
//   socat, runs the clean-up and ends the process; it holds the relay through a shared pointer.
// - The main thread is the only writer of the devices, createdIndex_ and pairCreatedAt_, and
//   of vethCreated (atomic, like vethDelReq); it writes them only inside link steps, under
//   linkGate_, and reads them without a lock. The signal thread reads them only under
//   linkGate_, in the clean-up. The other public fields are fixed once the relay is built.
// - mutex_ guards socat_ and stopping_ between the two threads.
// - Lock order: linkGate_, then mutex_, then the socat session's own lock; the logger's lock
//   and the queues' locks are taken last and alone.
class VRFRelay : public std::enable_shared_from_this<VRFRelay>
{
  public:
    virtual ~VRFRelay() = default;

    std::string appName;
    std::shared_ptr<VethDevice> src;
    std::shared_ptr<VethDevice> dst;
    std::string vethAliasSuffix; // the container identifier, or empty
    std::string addrPool;
    std::atomic<bool> vethCreated{false};
    std::atomic<bool> vethDelReq{false};
    // When present: an empty notice once socat listens, and the final result of Setup.
    ErrorQueue *errorChan = nullptr;
    // Who the socat child runs as, and its bounds.
    RelayConfinement confinement;

    // Runs the whole relay: veth pair, link check, socat; then the clean-up.
    Error Setup();
    // Starts the signal thread.
    void RegisterSignalHandler();
    // Removes the veth pair if it was created or its removal was requested.
    void CleanupVethPair();

    // The three stages of Setup, in order.
    virtual Error SetupVethPair();
    virtual Error VerifyConnectivity();
    // Blocks for the life of the socat relay and returns the error that ended it.
    virtual Error StartSocatRelay();

  private:
    Error runStages();
    void sendError(const Error &result);
    // The socat session in use, kept so that the signal thread can stop it.
    void adoptSocatSession(const std::shared_ptr<SocatRelay> &socat);
    // Marks the relay as stopping and kills its socat child, if there is one.
    void stopSocatRelay();
    bool stopping();
    // Runs one link-making, link-moving or device-changing step of the set-up, unless a signal
    // has been taken (Stopped then): from then on no link is made or moved, so that the
    // clean-up finds every link where it is.
    Error linkStep(const std::function<Error()> &step);
    // Creates the pair in the relay's own namespace (a link step).
    Error createPair(const std::string &srcName, const std::string &dstName);
    // Removes the links this run made, wherever they are now (under linkGate_).
    void removeOwnLinks();

    std::mutex linkGate_;
    std::mutex mutex_;
    std::shared_ptr<SocatRelay> socat_;
    bool stopping_ = false;
    // The source end's interface index in the relay's own namespace when it was created;
    // together with its name it tells that end from a later link of the same name.
    int createdIndex_ = 0;
    // When the pair in use was created: the connectivity check waits one second from then.
    std::chrono::steady_clock::time_point pairCreatedAt_;
    // The set-up failed on what the caller gave (a VRF name that names no namespace): the
    // clean-up, which has nothing to remove, does not pause.
    std::atomic<bool> usageError_{false};
};

std::shared_ptr<VRFRelay> NewVRFRelay(const std::string &appName, const std::string &srcVRF, uint64_t srcPort,
                                      const std::string &dstVRF, uint64_t dstPort, const std::string &addrPool,
                                      ErrorQueue *errorChan);

// SIGHUP, SIGINT, SIGTERM and SIGQUIT: blocked in every thread, taken by the signal thread.
sigset_t relaySignals();
// Blocks the relay's signals in the calling thread; call before any other thread starts.
void blockRelaySignals();

} // namespace nsferry
