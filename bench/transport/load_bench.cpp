// Load on one orbin-server process: many clients at once, each keeping requests in flight,
// and a client that floods large requests beside one that makes small round trips.
//
//   load_bench [seconds per run (default 3)]
//
// The clients are raw Unix-socket connections that speak the framing themselves, all driven
// from one epoll loop of this process, so that the figures are the server's: round trips per
// second, p50 and p99 latency (from writing a request to reading its answer; a connection's
// answers come in the order of its requests), and the server's peak RSS (VmHWM). Each run
// has a server of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace
{

using Clock = std::chrono::steady_clock;

// One client connection: keeps `depth` copies of its request in flight.
struct Conn {
    int fd = -1;
    // Borrowed, not copied: the vector given to Load::add must outlive the Load.
    const std::vector<uint8_t> *request = nullptr;
    int depth = 0;
    bool measured = false;
    // Times of the requests not yet answered, oldest first. Since answers arrive in request order,
    // the front belongs to the next answer.
    std::deque<Clock::time_point> sent;
    std::vector<uint8_t> out;
    // Bytes of out already handed to the socket; the rest is still waiting.
    size_t out_done = 0;
    std::vector<uint8_t> in;
    // Bytes of in that hold received data. The size of in is only the room available.
    size_t in_have = 0;
};

struct Figures {
    double per_second = 0;
    double p50_ms = 0, p99_ms = 0;
    long server_peak_kib = 0;
};

// Reads the peak from the process's status file. The text after the six characters of "VmHWM:"
// starts with blanks, which stol skips, and it stops at the unit. The process must still be
// running; without such a line the result is -1.
long peak_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Drives its connections from one thread. The order of use is add for the connections, one run,
// then figures, which reads the latencies and the duration that run left behind.
class Load
{
  public:
    explicit Load(const std::string &socket_path) : path_(socket_path), ep_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~Load()
    {
        for (auto &c : conns_)
            close(c->fd);
        close(ep_);
    }

    void add(const std::vector<uint8_t> &request, int depth, bool measured)
    {
        auto c = std::make_unique<Conn>();
        c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The terminating zero is copied too. For the sockets of Server the path has 33
        // characters, so 34 bytes go into sun_path, which holds 108 on Linux.
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (c->fd < 0 || connect(c->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            bench::die("connect");
        // Set only after connect, so that connect itself still blocks until the connection is
        // made.
        if (fcntl(c->fd, F_SETFL, O_NONBLOCK) != 0)
            bench::die("non-blocking");
        c->request = &request;
        c->depth = depth;
        c->measured = measured;
        c->in.resize(64 * 1024);
        // The event carries the address of the Conn. It stays valid while conns_ grows, because
        // the vector moves the unique_ptrs and not the objects.
        epoll_event ev{EPOLLIN, {.ptr = c.get()}};
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev) != 0)
            bench::die("epoll_ctl");
        conns_.push_back(std::move(c));
    }

    // Runs every connection for warm-up, then measures for seconds.
    void run(double warm_up, double seconds)
    {
        // Puts the full depth in flight once. From then on read_answers queues one new request per
        // answer, which keeps the number constant.
        for (auto &c : conns_)
            for (int i = 0; i < c->depth; ++i)
                queue_request(*c);
        auto start = Clock::now();
        measure_from_ = start + to_duration(warm_up);
        auto end = measure_from_ + to_duration(seconds);
        epoll_event events[64];
        while (Clock::now() < end) {
            // The timeout of 100 ms lets the loop look at the clock even when no answers come.
            // With more than 64 ready connections, the rest are reported by the next call.
            int n = epoll_wait(ep_, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                auto *c = static_cast<Conn *>(events[i].data.ptr);
                // Errors and hang-ups go to the reader as well, where the failing read ends the
                // benchmark.
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    read_answers(*c);
                if (events[i].events & EPOLLOUT)
                    write_out(*c);
            }
        }
        seconds_ = seconds;
    }

    Figures figures(pid_t server)
    {
        Figures f;
        f.per_second = double(latencies_.size()) / seconds_;
        std::sort(latencies_.begin(), latencies_.end());
        if (!latencies_.empty()) {
            // Index into the sorted latencies: with 1000 of them, p50 is element 500 and p99
            // element 990. The factor turns seconds into milliseconds.
            f.p50_ms = latencies_[latencies_.size() / 2] * 1000;
            f.p99_ms = latencies_[latencies_.size() * 99 / 100] * 1000;
        }
        f.server_peak_kib = peak_kib(server);
        return f;
    }

  private:
    static Clock::duration to_duration(double s)
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }

    void queue_request(Conn &c)
    {
        // If older bytes are still waiting, the request is only appended, and the EPOLLOUT event
        // sends it later. Its time is taken now, so the wait in this buffer counts as latency.
        bool was_empty = c.out_done == c.out.size();
        if (was_empty) {
            c.out.clear();
            c.out_done = 0;
        }
        c.out.insert(c.out.end(), c.request->begin(), c.request->end());
        c.sent.push_back(Clock::now());
        if (was_empty)
            write_out(c);
    }

    void write_out(Conn &c)
    {
        while (c.out_done < c.out.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error that reaches die, where a plain write
            // would raise SIGPIPE.
            ssize_t w = send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EAGAIN)
                break;
            if (w < 0)
                bench::die("send");
            c.out_done += size_t(w);
        }
        // EPOLLOUT is asked for only while bytes are left over. A socket is writable most of the
        // time, so asking for it permanently would wake the loop without any work to do.
        uint32_t wanted = c.out_done < c.out.size() ? EPOLLIN | EPOLLOUT : EPOLLIN;
        epoll_event ev{wanted, {.ptr = &c}};
        epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void read_answers(Conn &c)
    {
        for (;;) {
            // There must be room before the read: a read of zero bytes returns 0, which would be
            // taken for a closed connection.
            if (c.in_have == c.in.size())
                c.in.resize(c.in.size() * 2);
            ssize_t n = read(c.fd, c.in.data() + c.in_have, c.in.size() - c.in_have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0)
                bench::die("orbin-server closed a connection");
            c.in_have += size_t(n);
        }
        size_t at = 0;
        auto now = Clock::now();
        while (c.in_have - at >= 4) {
            const uint8_t *p = c.in.data() + at;
            size_t len = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            // The frame is incomplete, so it stays in the buffer until more data arrives, and the
            // buffer is enlarged to hold all of it.
            if (c.in_have - at - 4 < len) {
                if (4 + len > c.in.size())
                    c.in.resize(4 + len);
                break;
            }
            at += 4 + len;
            // Requests sent during warm-up are left out, even if their answers arrive after it.
            if (c.measured && c.sent.front() >= measure_from_)
                latencies_.push_back(std::chrono::duration<double>(now - c.sent.front()).count());
            c.sent.pop_front();
            queue_request(c);
        }
        // Moves the incomplete rest to the front. With 250 bytes received and two frames of 100,
        // at is 200 and the last 50 bytes are kept.
        memmove(c.in.data(), c.in.data() + at, c.in_have - at);
        c.in_have -= at;
    }

    std::string path_;
    int ep_;
    std::vector<std::unique_ptr<Conn>> conns_;
    Clock::time_point measure_from_;
    double seconds_ = 1;
    std::vector<double> latencies_;
};

// A server process with a temporary directory of its own. The destructor waits for the process to
// end before it removes the directory the process was using.
struct Server {
    std::string dir;
    pid_t pid;
    Server()
    {
        char tmpl[] = "/tmp/orbin-load-XXXXXX";
        if (!mkdtemp(tmpl))
            bench::die("mkdtemp");
        dir = tmpl;
        pid = bench::start_server(dir);
    }
    ~Server()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    std::string socket() const { return dir + "/orbin.sock"; }
};

orbin_msg_t exec_request(const char *command)
{
    // Static, because the returned message points to it after this function has returned. The
    // command is borrowed in the same way and must live until the message is encoded.
    static char app_id[] = "app-1";
    orbin_msg_t msg{};
    msg.msg_type = ORBIN_MSG_TYPE_REQ;
    msg.req.type = APP_EXEC_REQ;
    msg.req.request_id = 1;
    msg.req.app_exec.app_id = app_id;
    msg.req.app_exec.command = const_cast<char *>(command);
    return msg;
}

} // namespace

int main(int argc, char **argv)
{
    // atof gives 0 for text that is not a number, so such an argument ends in the usage message.
    double seconds = argc > 1 ? atof(argv[1]) : 3;
    if (seconds <= 0) {
        fprintf(stderr, "usage: load_bench [seconds per run]\n");
        return 2;
    }
    constexpr double kWarmUp = 0.3;
    constexpr int kInFlight = 32;
    const std::vector<uint8_t> small = bench::framed(bench::encode(exec_request("echo hi")));
    static std::string large_command(60 * 1000, 'x');
    const std::vector<uint8_t> large = bench::framed(bench::encode(exec_request(large_command.c_str())));

    printf("load benchmark: %.1f s per run, one orbin-server each, %d requests in flight per client\n", seconds,
           kInFlight);
    // The peak RSS of a process never goes down, so each client count needs a fresh server. With
    // 256 clients, 8192 requests are in flight at once.
    for (int clients : {1, 16, 256}) {
        Server server;
        // Declared after the server, so it is destroyed first and the connections close before the
        // server is stopped.
        Load load(server.socket());
        for (int i = 0; i < clients; ++i)
            load.add(small, kInFlight, true);
        load.run(kWarmUp, seconds);
        Figures f = load.figures(server.pid);
        printf("  %3d clients x %d in flight: %8.0f round trips/s, p50 %7.3f ms, p99 %7.3f ms, server peak RSS %5.1f "
               "MB\n",
               clients, kInFlight, f.per_second, f.p50_ms, f.p99_ms, f.server_peak_kib / 1024.0);
    }
    // The two blocks end the first server before the second one starts, so the runs do not compete
    // for the machine.
    Figures alone, beside;
    {
        Server server;
        Load load(server.socket());
        load.add(small, 1, true);
        load.run(kWarmUp, seconds);
        alone = load.figures(server.pid);
    }
    {
        Server server;
        Load load(server.socket());
        // The flooding client is not measured; the latencies are those of the small client alone,
        // in both runs.
        load.add(large, kInFlight, false);
        load.add(small, 1, true);
        load.run(kWarmUp, seconds);
        beside = load.figures(server.pid);
    }
    printf("  small round trips beside a 60 KB flooder: p99 %.3f ms (alone %.3f ms), server peak RSS %.1f MB\n",
           beside.p99_ms, alone.p99_ms, beside.server_peak_kib / 1024.0);
    return 0;
}
