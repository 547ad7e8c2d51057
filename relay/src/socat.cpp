#include "socat.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "namespaces.hpp"
#include "privileges.hpp"
#include "syscall_filter.hpp"
#include "text.hpp"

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
    if (lifeline >= 0)
        close(lifeline);
}

std::shared_ptr<SocatRelay> NewSocatSession(uint64_t srcPort, std::string dstIP, uint64_t dstPort,
                                            RelayConfinement confinement)
{
    return std::make_shared<SocatRelay>(srcPort, std::move(dstIP), dstPort, std::move(confinement));
}

namespace
{

// TCP keepalive on both sockets of every connection: a peer that has gone without a word is
// found after two minutes of silence (60 s, then 6 probes 10 s apart) instead of the kernel's
// two hours and more, and its handler ends.
constexpr const char *keepalive = "keepalive,keepidle=60,keepintvl=10,keepcnt=6";

} // namespace

std::vector<std::string> socatArguments(const std::string &path, uint64_t srcPort, const std::string &dstIP,
                                        uint64_t dstPort, const RelayConfinement &confinement)
{
    auto number = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    std::vector<std::string> argv{path, "-d", "-d", "-6"};
    if (confinement.idleTimeout != 0)
        argv.insert(argv.end(), {"-T", std::to_string(confinement.idleTimeout)});
    // At most maxConnections handlers at once: the listener accepts no more until one ends, and
    // further connections wait in the listen queue.
    argv.push_back(formatText("TCP-LISTEN:%llu,fork,reuseaddr,ip-tos=0xc0,max-children=%llu,backlog=%llu,%s",
                              number(srcPort), number(confinement.maxConnections),
                              number(std::max(confinement.maxConnections, minBacklog)), keepalive));
    argv.push_back(formatText("TCP:%s:%llu,ip-tos=0xc0,connect-timeout=%d,%s", dstIP.c_str(), number(dstPort),
                              connectTimeoutSeconds, keepalive));
    return argv;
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
    SocatCommand cmd{socatArguments(socatExecutable.value, srcPort, dstIP, dstPort, confinement)};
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

// The whole environment of socat: its messages, which the relay classifies by their text, stay
// in the C locale's words whatever locale nsferry was started with. Nothing of nsferry's own
// environment reaches the process that faces the network.
const char *const socatEnvironment[] = {"LC_ALL=C", nullptr};

// What the child needs, all prepared before the fork.
struct ChildPlan {
    char *const *argv;
    int stdinFd, stdoutFd, stderrFd;
    // The read end of a pipe whose write end only nsferry holds (the child closes its copy):
    // it reads as the end of input once nsferry is gone.
    int lifelineRead, lifelineWrite;
    // Where the child says why it could not become socat; a successful exec closes it.
    int statusFd;
    const PrivilegeDrop *privileges;
    const SyscallFilter *filter;
};

// What the child writes on its status pipe when it fails.
struct ChildFailure {
    int err;
    char step[48];
};

[[noreturn]] void failChild(int statusFd, const char *step)
{
    ChildFailure failure{errno, {}};
    for (size_t i = 0; step[i] != '\0' && i + 1 < sizeof failure.step; ++i)
        failure.step[i] = step[i];
    (void)!write(statusFd, &failure, sizeof failure);
    _exit(127);
}

// What the forked child does before it becomes socat; only async-signal-safe calls, since
// other threads of the parent may hold locks that the child's copy would never see released.
[[noreturn]] void execSocat(const ChildPlan &plan)
{
    // A group of its own, which the connection handlers it forks share, so that the relay can
    // stop them all at once, and terminal signals meant for nsferry do not reach them.
    setpgid(0, 0);
    // Standard input, output and error only: descriptors that nsferry inherited without
    // close-on-exec stay out of socat and of every connection handler it forks.
    if (dup2(plan.stdinFd, STDIN_FILENO) < 0 || dup2(plan.stdoutFd, STDOUT_FILENO) < 0 ||
        dup2(plan.stderrFd, STDERR_FILENO) < 0 || close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        failChild(plan.statusFd, "standard descriptors");
    if (chdir("/") != 0)
        failChild(plan.statusFd, "chdir /");
    // A box of its own, made while the child may still mount: a copy of the mount tree whose
    // /proc is that of the child's PID namespace, so that the listener and its handlers see
    // only each other, never another relay's handlers or anything else of the host. The copy
    // is a slave of the original: nothing mounted here shows outside, and a namespace file
    // unmounted outside (a VRF removed) goes here too, so that the copy never keeps a removed
    // VRF's namespace alive.
    if (unshare(CLONE_NEWNS) != 0)
        failChild(plan.statusFd, "unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        failChild(plan.statusFd, "making the mounts slaves");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        failChild(plan.statusFd, "mounting /proc");
    if (const char *step = plan.privileges->apply())
        failChild(plan.statusFd, step);
    // The child is the first process of a PID namespace of its own: when it ends, the kernel ends
    // every connection handler it forked. It must end with the relay, even when the relay is
    // killed outright: the parent-death signal comes when the thread that forked it ends. It is
    // asked for once the ids have changed, since a change of ids clears it. The relay may be
    // gone before the request is made; getppid() cannot tell (it reads 0 inside the new
    // namespace), the lifeline can.
    close(plan.lifelineWrite);
    char byte;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || read(plan.lifelineRead, &byte, 1) == 0)
        _exit(127);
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
    // Last, once no-new-privileges is set: from here on the refused calls fail.
    if (plan.filter->install() != 0)
        failChild(plan.statusFd, "installing the system-call filter");
    execve(plan.argv[0], plan.argv, const_cast<char *const *>(socatEnvironment));
    failChild(plan.statusFd, "exec");
}

// Closes the descriptors of fds that are open.
void closeAll(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

// The child asks for a parent-death signal, which the kernel sends when the thread that forked
// it ends, not when the process does. So the fork here and the wait for the child's end
// (waitForEnd) must stay on one thread that lives until the child has been reaped: run() does
// both on the thread withNetNamespace gives it. Forking from a short-lived thread would kill
// socat as soon as that thread ended. That thread also makes the PID namespace: its next child
// (and only that one) becomes the namespace's first process; it starts no thread after that.
Error SocatRelay::spawn(SocatCommand &cmd)
{
    if (!confinement.identity)
        return Error::platform("no identity to run socat as");
    auto privileges = PrivilegeDrop::prepare(*confinement.identity, srcPort < 1024);
    if (privileges.err)
        return privileges.err;
    auto filter = SyscallFilter::prepare();
    if (filter.err)
        return filter.err;
    std::vector<char *> argv;
    for (const std::string &arg : cmd.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0)
        return Error::fromErrno("open /dev/null", errno);
    // The child says through status why it could not become socat; a successful exec closes it.
    int status[2] = {-1, -1}, lifeline[2] = {-1, -1};
    if (pipe2(status, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC | O_NONBLOCK) != 0) {
        Error err = Error::fromErrno("pipe", errno);
        closeAll({devNull, status[0], status[1], lifeline[0], lifeline[1]});
        return err;
    }
    cmd.lifeline = lifeline[1];
    if (unshare(CLONE_NEWPID) != 0) {
        Error err = Error::fromErrno("unshare(CLONE_NEWPID)", errno);
        closeAll({devNull, status[0], status[1], lifeline[0]});
        return err;
    }

    Error err;
    ChildPlan plan{argv.data(), devNull,   cmd.stdoutWrite,   cmd.stderrWrite, lifeline[0],
                   lifeline[1], status[1], &privileges.value, &filter.value};
    {
        std::lock_guard lock(mutex_);
        if (stopRequested_) {
            err = Error::platform("socat relay stopped before it started");
        } else if (pid_t pid = fork(); pid < 0) {
            err = Error::fromErrno("fork/exec " + cmd.argv[0], errno);
        } else if (pid == 0) {
            execSocat(plan);
        } else {
            close(status[1]);
            status[1] = -1;
            ChildFailure failure{};
            ssize_t n;
            while ((n = read(status[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
            }
            if (n == sizeof failure) {
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                std::string step = std::string_view(failure.step, strnlen(failure.step, sizeof failure.step)) == "exec"
                                       ? std::string()
                                       : ": " + std::string(failure.step);
                err = Error::fromErrno("fork/exec " + cmd.argv[0] + step, failure.err);
            } else {
                pid_ = pid;
            }
        }
    }
    closeAll({status[0], status[1], lifeline[0], devNull});
    return err;
}

Error SocatRelay::waitForEnd(std::vector<std::jthread> &readers)
{
    siginfo_t info{};
    // Wait for the child's end without reaping it: while it is not reaped its process id, and
    // so its group id, cannot be given to another process.
    // By then the kernel has ended every connection handler of the child's PID namespace: none
    // is left to keep relaying or to hold the output pipes open.
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            return Error::fromErrno("wait", errno);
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
