// A real orbin-server process with a private platform directory, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace transport_test
{

// The emulator that runs this test, from ORBIN_EMULATOR (set by a cross build's test runs): its
// command line, in front of which a program of the target is started. Empty on the machine's
// own processor.
const std::vector<std::string> &emulator_command();

class ServerProcess
{
  public:
    // Starts orbin-server with the extra options and waits (bounded) for its ready line.
    explicit ServerProcess(const std::vector<std::string> &options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool ready() const { return ready_; }
    const std::string &platform_dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    // SIGSTOP and SIGCONT: a paused server reads nothing. True when the signal was sent.
    bool pause();
    bool resume();
    // SIGTERM, then a bounded wait. True when it exited with status 0 and left no
    // registration behind.
    bool stop();

  private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace transport_test
