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
#include <thread>

#include "confinement.hpp"
#include "error_queue.hpp"
#include "errors.hpp"
#include "packet_filter.hpp"
#include "reservation.hpp"
#include "veth.hpp"

namespace nsferry
{

class SocatRelay;

// One relay. Who owns what:
// - The main thread runs Setup and owns the socat runner thread (see StartSocatRelay). The
//   signal thread, started by RegisterSignalHandler, waits for a signal, stops socat, runs the
//   clean-up and ends the process; it holds the relay through a shared pointer, so the relay
//   lives as long as it. Setup waits for it (signalThread_) once a signal has been taken.
// - The main thread is the only writer of the devices, createdIndex_, pairCreatedAt_ and
//   reservation_; it writes them only inside link steps, under linkGate_, and reads them without
//   a lock. The signal thread reads and resets them only under linkGate_, in the clean-up. The
//   other public fields are fixed before Setup runs.
// - mutex_ guards socat_ and stopping_ between the two threads.
// - Lock order: linkGate_, then mutex_, then the socat session's own lock; the logger's lock
//   and the queues' locks are taken last and alone.
class VRFRelay : public std::enable_shared_from_this<VRFRelay>
{
  public:
    virtual ~VRFRelay() = default;

    std::string appName;
    std::shared_ptr<VethDevice> src = std::make_shared<VethDevice>();
    std::shared_ptr<VethDevice> dst = std::make_shared<VethDevice>();
    std::string vethAliasSuffix; // the container identifier, or empty
    std::string addrPool;
    // Whether the packet filter keeps the two VRFs apart but for the relayed port.
    bool isolateVRFs = true;
    // When present: an empty notice once socat listens, and the final result of Setup.
    ErrorQueue *errorChan = nullptr;
    // Who the socat child runs as, and its bounds.
    RelayConfinement confinement;

    // Runs the whole relay: veth pair, link check, socat; then the clean-up.
    Error Setup();
    // Starts the signal thread.
    void RegisterSignalHandler();
    // Removes the packet filter tables and the links of the veth pair that this run made,
    // wherever they are now, then lets the pair's reservation go.
    void CleanupVethPair();

    // The stages of Setup, in order. The veth pair's stage installs the packet filter too.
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
    // Removes the packet filter tables this run installed (under linkGate_).
    void removeOwnFilters();
    // table, when the relay keeps the VRFs apart.
    std::optional<FilterTable> filterTable(FilterTable table) const;

    // Started by RegisterSignalHandler and never detached: it ends only with the process.
    std::thread signalThread_;
    std::mutex linkGate_;
    std::mutex mutex_;
    std::shared_ptr<SocatRelay> socat_;
    bool stopping_ = false;
    // The source end's interface index in the relay's own namespace when it was created;
    // together with its name it tells that end from a later link of the same name.
    int createdIndex_ = 0;
    // When the pair in use was created: the connectivity check waits one second from then.
    std::chrono::steady_clock::time_point pairCreatedAt_;
    // The address block this run picked (or is trying), held until its links and tables are gone.
    PairReservation reservation_;
    // The set-up failed on what the caller gave (a VRF name that names no namespace): the
    // clean-up, which has nothing to remove, does not pause.
    std::atomic<bool> usageError_{false};
    // A VRF vanished under the running relay: what is left goes at once, without the pause.
    std::atomic<bool> vrfGone_{false};
};

std::shared_ptr<VRFRelay> NewVRFRelay(const std::string &appName, const std::string &srcVRF, uint64_t srcPort,
                                      const std::string &dstVRF, uint64_t dstPort, const std::string &addrPool,
                                      ErrorQueue *errorChan);

// SIGHUP, SIGINT, SIGTERM and SIGQUIT: blocked in every thread, taken by the signal thread.
sigset_t relaySignals();
// Blocks the relay's signals in the calling thread; call before any other thread starts.
void blockRelaySignals();

} // namespace nsferry
