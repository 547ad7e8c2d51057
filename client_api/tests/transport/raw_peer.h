// What the hostile-peer tests need beside the library: a client of orbin-server that speaks
// the framing by hand over a raw socket, and readings of a process from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transport_test
{

// Resident memory of a process now (VmRSS) and at its peak (VmHWM), in KiB; -1 when unknown.
long rss_kib(pid_t pid);
long peak_rss_kib(pid_t pid);
// Address space of a process (VmSize), in KiB.
long virtual_kib(pid_t pid);
// User and system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid);

// A frame: the 4-byte little-endian length, then the bytes.
std::vector<uint8_t> framed(const std::vector<uint8_t> &bytes);

// One non-blocking connection to a Unix socket; every wait is bounded.
class RawPeer
{
  public:
    explicit RawPeer(const std::string &socket_path);
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool connected() const { return fd_ >= 0; }
    // Writes what the socket takes now of bytes[*done..]; false on an error.
    bool write_some(const std::vector<uint8_t> &bytes, size_t *done);
    // Writes all of bytes, waiting (bounded) while the socket is full.
    bool write_all(const std::vector<uint8_t> &bytes);
    // Waits (bounded) until the socket can take more; false when it did not.
    bool wait_writable(int timeout_ms);
    // Reads whole frames as they come: the number of frames complete so far; -1 once the
    // peer closed (or on an error).
    long read_frames();
    // Waits (bounded) for count frames in all; false when they did not come.
    bool wait_frames(long count);
    // Waits (bounded) for the peer to close the connection.
    bool wait_closed();
    // Waits at most timeout_ms for the peer to close the connection, reading nothing.
    bool wait_hung_up(int timeout_ms);

  private:
    int fd_ = -1;
    std::vector<uint8_t> in_;
    long frames_ = 0;
    bool closed_ = false;
};

} // namespace transport_test
