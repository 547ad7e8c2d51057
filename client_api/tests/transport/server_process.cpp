/*
 * Runs an orbin-server child in a fresh temporary directory, waits for its ready line on a pipe
 * and later ends it with signals. The constructor sets ready_ only when the spawn and the wait
 * both succeeded, so a test has to look at ready() first. The signal methods depend on pid_, which
 * is -1 before a successful spawn and again after stop() has reaped the child; that lets the
 * destructor call stop() a second time without signalling a stranger's pid.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

extern char **environ;

namespace transport_test
{

namespace
{

constexpr auto kWait = std::chrono::seconds(10);

// Reads from fd until a line starting with prefix arrives, the pipe closes or time runs out.
bool wait_for_line(int fd, const std::string &prefix)
{
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The short poll lets the loop look at the deadline again while the pipe is silent.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        seen.append(buf, size_t(n));
        // The prefix has to open the output as a whole, since seen is never trimmed; the line may
        // arrive in several reads.
        if (seen.rfind(prefix, 0) == 0 && seen.find('\n') != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

const std::vector<std::string> &emulator_command()
{
    static const std::vector<std::string> command = [] {
        std::vector<std::string> words;
        std::istringstream in(getenv("ORBIN_EMULATOR") ? getenv("ORBIN_EMULATOR") : "");
        for (std::string word; in >> word;)
            words.push_back(word);
        return words;
    }();
    return command;
}

ServerProcess::ServerProcess(const std::vector<std::string> &options)
{
    char tmpl[] = "/tmp/orbin-transport-XXXXXX";
    // On failure dir_ stays empty, and the destructor then removes nothing.
    if (!mkdtemp(tmpl))
        return;
    dir_ = tmpl;

    std::vector<std::string> args = emulator_command();
    args.insert(args.end(), {ORBIN_SERVER_PATH, "--platform-dir", dir_});
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // argv points into the strings of args, so args must not change between here and the spawn.
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 action gives it a stdout copy
    // without that flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that dies early ends the read at once instead of
    // using up the whole wait.
    close(out[1]);
    ready_ = pid_ > 0 && wait_for_line(out[0], "orbin-server ready ");
    close(out[0]);
}

ServerProcess::~ServerProcess()
{
    stop();
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
}

bool ServerProcess::pause()
{
    return pid_ > 0 && kill(pid_, SIGSTOP) == 0;
}

bool ServerProcess::resume()
{
    return pid_ > 0 && kill(pid_, SIGCONT) == 0;
}

bool ServerProcess::stop()
{
    if (pid_ <= 0)
        return false;
    kill(pid_, SIGTERM);
    // A stopped process does not act on SIGTERM until it is continued, hence this order.
    kill(pid_, SIGCONT); // in case a test left it paused
    int status = 0;
    pid_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be ignored, so this wait may block. done stays 0, which makes the result
        // false.
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           !std::filesystem::exists(dir_ + "/orbin.service") && !std::filesystem::exists(dir_ + "/orbin.sock");
}

} // namespace transport_test
