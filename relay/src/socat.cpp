#include "socat.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "namespaces.hpp"
#include "text.hpp"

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
constexpr LineRule lineRules[] = {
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
        return Error::platform(formatText("exit status %d", info.si_status));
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
            formatText("TCP-LISTEN:%llu,fork,reuseaddr,ip-tos=0xc0", static_cast<unsigned long long>(srcPort)),
            formatText("TCP:%s:%llu,ip-tos=0xc0", dstIP.c_str(), static_cast<unsigned long long>(dstPort))};
}

std::optional<Error> classifySocatLine(std::string_view line)
{
    for (const LineRule &rule : lineRules) {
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
        // An empty or relative element names the working directory, which is not a place to
        // take programs from when running as root.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + name;
            struct stat st {
            };
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return {candidate, {}};
        }
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return {{}, Error::platform("exec: \"" + name + "\": executable file not found in $PATH")};
}

Error SocatRelay::Start(int ns)
{
    Error end;
    try {
        end = withNetNamespace(ns, [&] { return run(); });
    } catch (...) {
        end = errorFromCurrentException();
    }
    errorChan.send(end);
    return end;
}

Error SocatRelay::run()
{
    auto socatExecutable = lookPath("socat");
    if (socatExecutable.err)
        return logging::logged(socatExecutable.err, "Socat executable not found: ");
    // Declared before the command: on every way out the command closes its write ends first,
    // so that the readers see the end of their input and can be joined.
    std::vector<std::jthread> readers;
    SocatCommand cmd{socatArguments(socatExecutable.value, srcPort, dstIP, dstPort)};
    if (Error err = SetupMessageHandlers(cmd, readers))
        return logging::logged(err, "Error setting up message handlers: ");
    logging::debug("Executing %s", formatList(cmd.argv).c_str());
    Error err = spawn(cmd);
    // The child holds its own copies now; without ours the readers see the end of input.
    close(cmd.stdoutWrite);
    close(cmd.stderrWrite);
    cmd.stdoutWrite = cmd.stderrWrite = -1;
    if (err)
        return logging::logged(err, "Error starting socat relay: ");
    return waitForEnd(readers);
}

Error SocatRelay::SetupMessageHandlers(SocatCommand &cmd, std::vector<std::jthread> &readers)
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return logging::logged(Error::fromErrno("pipe", errno), "Error creating stdout pipe: ");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        Error err = logging::logged(Error::fromErrno("pipe", errno), "Error creating stderr pipe: ");
        close(outPipe[0]);
        close(outPipe[1]);
        return err;
    }
    cmd.stdoutWrite = outPipe[1];
    cmd.stderrWrite = errPipe[1];
    auto self = shared_from_this();
    for (int readEnd : {outPipe[0], errPipe[0]}) {
        try {
            readers.emplace_back([self, readEnd] { self->HandleMessage(LineScanner(readEnd)); });
        } catch (const std::system_error &) {
            close(readEnd);
            if (readEnd == outPipe[0])
                close(errPipe[0]);
            return errorFromCurrentException();
        }
    }
    return {};
}

void SocatRelay::HandleMessage(LineScanner scanner)
{
    Error failure;
    try {
        while (auto line = scanner.next()) {
            logging::debug("%s", line->c_str());
            if (auto notice = classifySocatLine(*line))
                errorChan.send(*notice);
        }
    } catch (...) {
        failure = errorFromCurrentException();
    }
    close(scanner.fd());
    // A reader that stopped early would leave the child blocked on a full pipe: end the relay.
    if (failure)
        errorChan.send(failure);
}

namespace
{

// What the forked child does before it becomes socat; only async-signal-safe calls, since
// other threads of the parent may hold locks that the child's copy would never see released.
[[noreturn]] void execSocat(char *const argv[], int stdinFd, int stdoutFd, int stderrFd, pid_t parent, int statusFd)
{
    // A group of its own, which the connection handlers it forks share, so that the relay can
    // stop them all at once.
    setpgid(0, 0);
    // The listener must not outlive the relay, even when the relay is killed outright; the
    // parent may already be gone by the time the request is made.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    // Standard input, output and error only: descriptors that nsferry inherited without
    // close-on-exec stay out of socat and of every connection handler it forks.
    if (dup2(stdinFd, STDIN_FILENO) < 0 || dup2(stdoutFd, STDOUT_FILENO) < 0 || dup2(stderrFd, STDERR_FILENO) < 0 ||
        close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        int err = errno;
        (void)!write(statusFd, &err, sizeof err);
        _exit(127);
    }
    // Default dispositions and an open mask, whatever the relay itself ignores or blocks.
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, environ);
    int err = errno;
    (void)!write(statusFd, &err, sizeof err);
    _exit(127);
}

} // namespace

// The child asks for a parent-death signal, which the kernel sends when the thread that forked
// it ends, not when the process does. So the fork here and the wait for the child's end
// (waitForEnd) must stay on one thread that lives until the child has been reaped: run() does
// both on the thread withNetNamespace gives it. Forking from a short-lived thread would kill
// socat as soon as that thread ended.
Error SocatRelay::spawn(const SocatCommand &cmd)
{
    std::vector<char *> argv;
    for (const std::string &arg : cmd.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0)
        return Error::fromErrno("open /dev/null", errno);
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        close(devNull);
        return Error::fromErrno("pipe", errno);
    }

    Error err;
    pid_t parent = getpid();
    {
        std::lock_guard lock(mutex_);
        if (stopRequested_) {
            err = Error::platform("socat relay stopped before it started");
        } else if (pid_t pid = fork(); pid < 0) {
            err = Error::fromErrno("fork/exec " + cmd.argv[0], errno);
        } else if (pid == 0) {
            execSocat(argv.data(), devNull, cmd.stdoutWrite, cmd.stderrWrite, parent, status[1]);
        } else {
            close(status[1]);
            status[1] = -1;
            int childErr = 0;
            ssize_t n;
            while ((n = read(status[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
            }
            if (n == sizeof childErr) {
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                err = Error::fromErrno("fork/exec " + cmd.argv[0], childErr);
            } else {
                pid_ = pid;
            }
        }
    }
    if (status[1] >= 0)
        close(status[1]);
    close(status[0]);
    close(devNull);
    return err;
}

Error SocatRelay::waitForEnd(std::vector<std::jthread> &readers)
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
    for (std::jthread &reader : readers)
        reader.join();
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

} // namespace nsferry
