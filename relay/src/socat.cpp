#include "socat.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log.hpp"
#include "text.hpp"
#include "utils.hpp"
#include "vrf_relay.hpp"

extern char **environ;

namespace nsferry
{

namespace
{

// socat -d -d prints these notices and errors; the first matching test decides.
struct LineRule {
    std::string_view text;
    std::optional<ErrorKind> kind; // none: readiness
};
constexpr LineRule kLineRules[] = {
    {" listening on ", std::nullopt},
    {"Address already in use", ErrorKind::AddressInUseError},
    {"Address in use", ErrorKind::AddressInUseError},
    {"use option \"-h\" for help", ErrorKind::InvalidArgumentError},
    {"Operation timed out", ErrorKind::ConnectTimeoutError},
    {"Network is unreachable", ErrorKind::NetworkUnreachableError},
    {"Permission denied", ErrorKind::PermissionDeniedError},
};

// How the child ended, in words.
Error describeEnd(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED && info.si_status == 0)
        return Error::platform("socat exited with status 0");
    if (info.si_code == CLD_EXITED)
        return Error::platform(strformat("exit status %d", info.si_status));
    std::string name = strsignal(info.si_status);
    if (!name.empty())
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error::platform("signal: " + name);
}

} // namespace

SocatCommand::~SocatCommand()
{
    if (stdoutWrite >= 0)
        close(stdoutWrite);
    if (stderrWrite >= 0)
        close(stderrWrite);
}

std::shared_ptr<SocatRelay> NewSocatSession(uint64_t srcPort, std::string dstIP, uint64_t dstPort)
{
    return std::make_shared<SocatRelay>(srcPort, std::move(dstIP), dstPort);
}

std::vector<std::string> socatArguments(const std::string &path, uint64_t srcPort, const std::string &dstIP,
                                        uint64_t dstPort)
{
    return {path,
            "-d",
            "-d",
            "-6",
            strformat("TCP-LISTEN:%llu,fork,reuseaddr,ip-tos=0xc0", static_cast<unsigned long long>(srcPort)),
            strformat("TCP:%s:%llu,ip-tos=0xc0", dstIP.c_str(), static_cast<unsigned long long>(dstPort))};
}

std::optional<Error> classifySocatLine(std::string_view line)
{
    for (const LineRule &rule : kLineRules) {
        if (line.find(rule.text) == std::string_view::npos)
            continue;
        return rule.kind ? Error::of(*rule.kind) : Error();
    }
    return std::nullopt;
}

Result<std::string> lookPath(const std::string &name)
{
    const char *pathVar = std::getenv("PATH");
    std::string_view dirs = pathVar ? pathVar : "";
    while (true) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {
        };
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return {candidate, {}};
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return {{}, Error::platform("exec: \"" + name + "\": executable file not found in $PATH")};
}

Error SocatRelay::Start()
{
    auto wg = std::make_shared<std::latch>(2);
    auto socatExecutable = lookPath("socat");
    if (socatExecutable.err) {
        logging::error("Socat executable not found: %s", socatExecutable.err.message().c_str());
        errorChan.send(socatExecutable.err);
        return socatExecutable.err;
    }
    SocatCommand cmd{socatArguments(socatExecutable.value, srcPort, dstIP, dstPort)};
    if (Error err = SetupMessageHandlers(cmd, wg)) {
        logging::error("Error setting up message handlers: %s", err.message().c_str());
        errorChan.send(err);
        return err;
    }
    logging::debug("Executing %s", formatList(cmd.argv).c_str());
    Error err = spawn(cmd);
    // The child holds its own copies now; without ours the readers see the end of input.
    close(cmd.stdoutWrite);
    close(cmd.stderrWrite);
    cmd.stdoutWrite = cmd.stderrWrite = -1;
    if (err) {
        logging::error("Error starting socat relay: %s", err.message().c_str());
        errorChan.send(err);
        return err;
    }
    err = waitForEnd(*wg);
    errorChan.send(err);
    return err;
}

Error SocatRelay::SetupMessageHandlers(SocatCommand &cmd, const std::shared_ptr<std::latch> &wg)
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        Error err = Error::fromErrno("pipe", errno);
        logging::error("Error creating stdout pipe: %s", err.message().c_str());
        return err;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        Error err = Error::fromErrno("pipe", errno);
        logging::error("Error creating stderr pipe: %s", err.message().c_str());
        close(outPipe[0]);
        close(outPipe[1]);
        return err;
    }
    cmd.stdoutWrite = outPipe[1];
    cmd.stderrWrite = errPipe[1];
    auto self = shared_from_this();
    for (int readEnd : {outPipe[0], errPipe[0]})
        std::thread([self, wg, readEnd] { self->HandleMessage(LineScanner(readEnd), wg); }).detach();
    return {};
}

void SocatRelay::HandleMessage(LineScanner scanner, const std::shared_ptr<std::latch> &wg)
{
    while (auto line = scanner.next()) {
        logging::debug("%s", line->c_str());
        if (auto notice = classifySocatLine(*line))
            errorChan.send(*notice);
    }
    // Closing the read end makes a child that still writes fail rather than block.
    close(scanner.fd());
    wg->count_down();
}

Error SocatRelay::spawn(const SocatCommand &cmd)
{
    std::vector<char *> argv;
    for (const std::string &arg : cmd.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, cmd.stdoutWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, cmd.stderrWrite, STDERR_FILENO);

    // The child gets an open signal mask and default dispositions, and a process group of its
    // own, which its connection handlers share.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    Error err;
    {
        std::lock_guard lock(mutex_);
        if (stopRequested_) {
            err = Error::platform("socat relay stopped before it started");
        } else if (int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ); rc != 0) {
            pid_ = 0;
            err = Error::fromErrno("fork/exec " + cmd.argv[0], rc);
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

Error SocatRelay::waitForEnd(std::latch &wg)
{
    siginfo_t info{};
    // Wait for the child's end without reaping it: while it is not reaped its process id, and
    // so its group id, cannot be given to another process.
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            return Error::fromErrno("wait", errno);
    }
    {
        // Connection handlers forked by the child would keep relaying, and keep its pipes open.
        std::lock_guard lock(mutex_);
        killpg(pid_, SIGKILL);
    }
    wg.wait();
    logging::debug("Socat pipes are empty now");
    std::lock_guard lock(mutex_);
    while (waitid(P_PID, pid_, &info, WEXITED) != 0) {
        if (errno != EINTR)
            return Error::fromErrno("wait", errno);
    }
    reaped_ = true;
    return describeEnd(info);
}

Error SocatRelay::KillIfAlive()
{
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    if (pid_ == 0)
        return Error::platform("socat was not started");
    if (reaped_)
        return Error::platform("process already finished");
    if (killpg(pid_, SIGKILL) != 0)
        return Error::fromErrno("kill", errno);
    return {};
}

Error VRFRelay::StartSocatRelay()
{
    logging::info("Setting up socat relay");
    auto socat = NewSocatSession(src->port, dst->ipAddress->addr.str(), dst->port);
    adoptSocatSession(socat);

    int ns = src->netns;
    std::thread([socat, ns] {
        bool started = false;
        Error err = withNetNamespace(ns, [&] {
            started = true;
            return socat->Start();
        });
        // Start reports its own end; a thread that never got into the namespace reports here.
        if (!started)
            socat->errorChan.send(err);
    }).detach();

    bool socatInit = false;
    Error err;
    while (true) {
        err = socat->errorChan.receive();
        // Once a signal has been taken, the signal thread stops the child and ends the process.
        if (err && stopping())
            continue;
        if (err)
            break;
        if (socatInit)
            continue;
        socatInit = true;
        if (errorChan)
            errorChan->send({});
        logging::info("Socat relay setup successful! Session started.");
    }
    logging::error("Socat error, killing session: %s", err.message().c_str());
    socat->KillIfAlive();
    return err;
}

} // namespace nsferry
