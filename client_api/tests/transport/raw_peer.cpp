/*
 * Gives tests a bare Unix stream socket client that sends bytes as given and counts the
 * length-prefixed frames coming back, plus readings of a process's memory and CPU use from /proc.
 * The constructor connects in blocking mode and then makes the socket non-blocking, so the waiting
 * methods pair each attempt with poll. Reads gather in one buffer, and both the frame count and
 * the closed state last across calls.
 */
#include "raw_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace transport_test
{

namespace
{

constexpr int kWaitMs = 10000;

// Gives -1 when the file can't be opened or has no such field, as for a process that is gone. stol
// skips the padding before the number and stops at the unit after it.
long status_field_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace

long rss_kib(pid_t pid)
{
    return status_field_kib(pid, "VmRSS");
}

long peak_rss_kib(pid_t pid)
{
    return status_field_kib(pid, "VmHWM");
}

long virtual_kib(pid_t pid)
{
    return status_field_kib(pid, "VmSize");
}

double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so splitting starts
    // after the last closing one.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2)); // fields from the third on
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::vector<uint8_t> framed(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> f(4 + bytes.size());
    uint32_t n = uint32_t(bytes.size());
    // Least significant byte first: a 300-byte payload gets the prefix 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        f[size_t(i)] = uint8_t(n >> (8 * i));
    memcpy(f.data() + 4, bytes.data(), bytes.size());
    return f;
}

RawPeer::RawPeer(const std::string &socket_path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // Blocking connect (the backlog takes it at once), then non-blocking use.
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
        close(fd_);
        // Keeps the destructor from closing the same descriptor again.
        fd_ = -1;
    }
}

RawPeer::~RawPeer()
{
    if (fd_ >= 0)
        close(fd_);
}

// True means no hard error, not that all is sent: a full socket buffer also returns true, with
// *done short of the size, so a later call can resume from there.
bool RawPeer::write_some(const std::vector<uint8_t> &bytes, size_t *done)
{
    while (*done < bytes.size()) {
        ssize_t w = send(fd_, bytes.data() + *done, bytes.size() - *done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno == EAGAIN;
        *done += size_t(w);
    }
    return true;
}

bool RawPeer::write_all(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (write_some(bytes, &done) && done < bytes.size())
        if (!wait_writable(kWaitMs))
            return false;
    return done == bytes.size();
}

bool RawPeer::wait_writable(int timeout_ms)
{
    pollfd p{fd_, POLLOUT, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLOUT);
}

long RawPeer::read_frames()
{
    uint8_t buf[64 * 1024];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // End of stream and read errors both count as closed, but frames already buffered are
        // still counted below.
        if (n <= 0) {
            closed_ = true;
            break;
        }
        in_.insert(in_.end(), buf, buf + n);
    }
    size_t at = 0;
    while (in_.size() - at >= 4) {
        size_t len =
            uint32_t(in_[at]) | uint32_t(in_[at + 1]) << 8 | uint32_t(in_[at + 2]) << 16 | uint32_t(in_[at + 3]) << 24;
        if (in_.size() - at - 4 < len)
            break;
        at += 4 + len;
        ++frames_;
    }
    // Keeps an incomplete frame for the next call: with 10 bytes buffered and a first length of 3,
    // 7 are dropped and 3 stay.
    in_.erase(in_.begin(), in_.begin() + long(at));
    return closed_ ? -1 : frames_;
}

bool RawPeer::wait_frames(long count)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (read_frames() >= 0 && frames_ < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 50);
    }
    // Checked again because the peer may close right after sending enough frames.
    return frames_ >= count;
}

bool RawPeer::wait_closed()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (read_frames() >= 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 50);
    }
    return true;
}

bool RawPeer::wait_hung_up(int timeout_ms)
{
    pollfd p{fd_, 0, 0}; // a hang-up is reported whatever is asked for
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLHUP);
}

} // namespace transport_test
