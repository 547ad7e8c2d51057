/*
 * Probes an IPv4 address with ICMP echo requests from a given local address. One raw socket serves
 * a whole probe: it is opened and bound once, then each attempt sends a request and filters what
 * arrives until its reply comes or a second has passed. The first reply ends the probe with
 * success; otherwise the last attempt's error is returned.
 */
#include "icmp.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "log.hpp"
#include "namespaces.hpp"
#include "text.hpp"

namespace nsferry
{

namespace
{

using Clock = std::chrono::steady_clock;
constexpr size_t payloadSize = 56;
constexpr auto replyWait = std::chrono::seconds(1);

// The Internet checksum in host byte order: big-endian 16-bit words are summed, an odd last byte
// is padded with a zero, and the folded sum is inverted. The bytes 08 00 00 01 sum to 0x0801 and
// give 0xF7FE.
uint16_t checksum(const unsigned char *data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += uint32_t{data[i]} << 8 | data[i + 1];
    if (len % 2)
        sum += uint32_t{data[len - 1]} << 8;
    // Adding the carry back in can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One echo client: a raw ICMP socket that lives for one probe.
class EchoClient
{
  public:
    ~EchoClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    Error open(const std::string &bindAddress)
    {
        auto local = parseIPv4(bindAddress);
        if (!local)
            return Error::platform("invalid bind address: " + bindAddress);
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0)
            return Error::fromErrno("socket", errno);
        sockaddr_in addr = toSockaddr(*local);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return Error::fromErrno("bind", errno);
        return {};
    }

    // Sends one request and waits up to a second for its reply. A send that fails returns its
    // error at once.
    Error attempt(IPv4 remote, uint16_t seq, std::chrono::nanoseconds &rtt)
    {
        unsigned char packet[sizeof(icmphdr) + payloadSize];
        auto *header = reinterpret_cast<icmphdr *>(packet);
        std::memset(header, 0, sizeof *header);
        header->type = ICMP_ECHO;
        header->un.echo.id = htons(id_);
        header->un.echo.sequence = htons(seq);
        for (size_t i = sizeof(icmphdr); i < sizeof packet; ++i)
            packet[i] = static_cast<unsigned char>(random_());
        // Computed last, over header and payload, while the checksum field is still zero from the
        // memset; a later change to the packet would invalidate it.
        header->checksum = htons(checksum(packet, sizeof packet));

        sockaddr_in to = toSockaddr(remote);
        auto sent = Clock::now();
        if (sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            return Error::fromErrno("sendto " + remote.str(), errno);

        // The deadline is fixed at the send, so unrelated packets and interrupted polls use up the
        // same second instead of starting it anew.
        auto deadline = sent + replyWait;
        for (auto now = sent; now < deadline; now = Clock::now()) {
            // Rounded up: with 0.4 ms left, a truncated wait of 0 would make poll return at once
            // and the loop spin.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            pollfd pfd{fd_, POLLIN, 0};
            int ready = poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR)
                return Error::fromErrno("poll", errno);
            if (ready <= 0)
                continue;
            if (isReply(remote, seq, packet + sizeof(icmphdr))) {
                rtt = Clock::now() - sent;
                return {};
            }
        }
        return Error::platform("i/o timeout");
    }

  private:
    static sockaddr_in toSockaddr(IPv4 ip)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = ip.networkOrder();
        return addr;
    }

    // Reads one datagram: whether it is the reply to request seq from remote.
    bool isReply(IPv4 remote, uint16_t seq, const unsigned char *payload)
    {
        unsigned char buf[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < static_cast<ssize_t>(sizeof(iphdr)))
            return false;
        // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. A
        // header with options is longer and moves the ICMP part.
        size_t ipLen = static_cast<size_t>(buf[0] & 0x0F) * 4;
        if (static_cast<size_t>(n) < ipLen + sizeof(icmphdr) + payloadSize)
            return false;
        const auto *reply = reinterpret_cast<const icmphdr *>(buf + ipLen);
        // A raw ICMP socket also receives replies meant for other processes, so everything must
        // match; the random payload tells apart processes whose pids share their low 16 bits.
        return from.sin_addr.s_addr == remote.networkOrder() && reply->type == ICMP_ECHOREPLY && reply->code == 0 &&
               ntohs(reply->un.echo.id) == id_ && ntohs(reply->un.echo.sequence) == seq &&
               std::memcmp(buf + ipLen + sizeof(icmphdr), payload, payloadSize) == 0;
    }

    int fd_ = -1;
    uint16_t id_ = static_cast<uint16_t>(getpid() & 0xFFFF);
    std::mt19937 random_{std::random_device{}()};
};

} // namespace

Error unicastPing(const std::string &bindAddress, IPv4 ip)
{
    EchoClient client;
    if (Error err = client.open(bindAddress))
        return err;
    // Shared by all probes of the process, which send the same id_, so that simultaneous requests
    // differ in their sequence number; it wraps from 65535 to 0.
    static std::atomic<uint16_t> nextSeq{1};
    Error last;
    for (int i = 0; i < probeAttempts; ++i) {
        std::chrono::nanoseconds rtt{};
        last = client.attempt(ip, nextSeq++, rtt);
        if (!last) {
            logging::info("ICMP '%s' -> '%s' RTT=%s", bindAddress.c_str(), ip.str().c_str(),
                          formatDuration(rtt).c_str());
            return {};
        }
    }
    return last;
}

Error unicastPingInNS(int ns, const std::string &bindAddress, IPv4 ip)
{
    // The whole probe runs inside the callback because a socket belongs to the network namespace
    // its thread is in when it is created.
    return withNetNamespace(ns, [&] { return unicastPing(bindAddress, ip); });
}

} // namespace nsferry
