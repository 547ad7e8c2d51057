// The socat child that carries the relayed connections, and the reading of its output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "errors.hpp"
#include "line_scanner.hpp"

namespace nsferry
{

// The prepared child command: its argument vector and, once attached, the child's ends of
// the output pipes.
struct SocatCommand {
    std::vector<std::string> argv;
    int stdoutWrite = -1;
    int stderrWrite = -1;
    ~SocatCommand();
};

class SocatRelay : public std::enable_shared_from_this<SocatRelay>
{
  public:
    SocatRelay(uint64_t srcPort, std::string dstIP, uint64_t dstPort)
        : srcPort(srcPort), dstIP(std::move(dstIP)), dstPort(dstPort)
    {
    }

    const uint64_t srcPort;
    const std::string dstIP;
    const uint64_t dstPort;
    // Readiness notices (an empty error) and errors, from the runner and the readers.
    Channel<Error> errorChan;

    // Runs the child to its end, on the calling thread (which sits in the source namespace).
    Error Start();
    // Attaches pipes to the child's standard output and error and starts one reader on each.
    Error SetupMessageHandlers(SocatCommand &cmd, const std::shared_ptr<std::latch> &wg);
    // One reader: logs every line and reports the lines that mean readiness or an error.
    void HandleMessage(LineScanner scanner, const std::shared_ptr<std::latch> &wg);
    // Kills the child, and the connection handlers it forked, if it has not been reaped yet;
    // a child not started yet will not be started any more.
    Error KillIfAlive();

  private:
    // What Start does before it reports the result: find, start and wait for the child.
    Error run();
    Error spawn(const SocatCommand &cmd);
    Error waitForEnd(std::latch &wg);

    std::mutex mutex_; // guards the child's state between the runner and KillIfAlive
    pid_t pid_ = 0;
    bool reaped_ = false;
    bool stopRequested_ = false;
};

std::shared_ptr<SocatRelay> NewSocatSession(uint64_t srcPort, std::string dstIP, uint64_t dstPort);

// The argument vector of the child, the found program path first.
std::vector<std::string> socatArguments(const std::string &path, uint64_t srcPort, const std::string &dstIP,
                                        uint64_t dstPort);
// What one output line of socat means: nothing (no value), readiness (an empty error) or
// one of the typed errors.
std::optional<Error> classifySocatLine(std::string_view line);
// Looks a program name up on the executable search path.
Result<std::string> lookPath(const std::string &name);

} // namespace nsferry
