// The socat child that carries the relayed connections, and the reading of its output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "confinement.hpp"
#include "error_queue.hpp"
#include "errors.hpp"
#include "line_scanner.hpp"

namespace nsferry
{

// The prepared child command: its argument vector and, once attached, the child's ends of
// the output pipes; once started, the relay's end of the child's lifeline, held until the
// command goes (after the child has been reaped): the child finds it closed if the relay died
// before the child could ask for its parent-death signal.
struct SocatCommand {
    std::vector<std::string> argv;
    int stdoutWrite = -1;
    int stderrWrite = -1;
    int lifeline = -1;
    ~SocatCommand();
};

// One socat child. Who owns what:
// - StartSocatRelay (the main thread) owns the session and the runner thread, which runs Start
//   and which it joins before it returns.
// - The runner enters the source namespace on a thread of its own that forks the child and
//   waits for its end (see spawn); that thread owns the two reader threads and joins them
//   before it reaps the child.
// - srcPort, dstIP, dstPort and confinement are fixed when the session is made; errorChan has
//   its own lock.
// - mutex_ guards pid_, reaped_ and stopRequested_ between the runner and KillIfAlive (called
//   from the main thread, or from the signal thread under VRFRelay's mutex: that one first).
class SocatRelay : public std::enable_shared_from_this<SocatRelay>
{
  public:
    SocatRelay(uint64_t srcPort, std::string dstIP, uint64_t dstPort, RelayConfinement confinement)
        : srcPort(srcPort), dstIP(std::move(dstIP)), dstPort(dstPort), confinement(std::move(confinement))
    {
    }

    const uint64_t srcPort;
    const std::string dstIP;
    const uint64_t dstPort;
    const RelayConfinement confinement;
    // Readiness notices (an empty error) and errors, from the runner and the readers.
    ErrorQueue errorChan;

    // Runs the child to its end inside the namespace ns and reports that end on errorChan.
    Error Start(int ns);
    // Attaches pipes to the child's standard output and error and starts one reader on each;
    // readers end with their pipe's input and are joined when the vector goes.
    Error SetupMessageHandlers(SocatCommand &cmd, std::vector<std::jthread> &readers);
    // One reader: logs every line and reports the lines that mean readiness or an error.
    void HandleMessage(LineScanner scanner);
    // Kills the child, and the connection handlers it forked, if it has not been reaped yet;
    // a child not started yet will not be started any more.
    Error KillIfAlive();

  private:
    // Find, start and wait for the child, on the thread that stays inside the namespace.
    Error run();
    Error spawn(SocatCommand &cmd);
    Error waitForEnd(std::vector<std::jthread> &readers);

    std::mutex mutex_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    bool stopRequested_ = false;
};

std::shared_ptr<SocatRelay> NewSocatSession(uint64_t srcPort, std::string dstIP, uint64_t dstPort,
                                            RelayConfinement confinement = {});

// Seconds a connection handler waits for the destination to accept its connection.
inline constexpr int connectTimeoutSeconds = 10;
// The listen queue: room for at least this many connections, and for all that may be relayed
// at once.
inline constexpr uint64_t minBacklog = 1024;

// The argument vector of the child, the found program path first: the listener and connector
// addresses with the bounds of confinement appended, and socat's inactivity time-out before
// them when there is one.
std::vector<std::string> socatArguments(const std::string &path, uint64_t srcPort, const std::string &dstIP,
                                        uint64_t dstPort, const RelayConfinement &confinement);
// What one output line of socat means: nothing (no value), readiness (an empty error) or
// one of the typed errors.
std::optional<Error> classifySocatLine(std::string_view line);
// Looks a program name up on the executable search path.
Result<std::string> lookPath(const std::string &name);

} // namespace nsferry
