// Round trips through liborbin_api to a real orbin-server process, against the floor: a raw
// Unix-socket ping-pong of the same framed bytes between two processes.
//
//   transport_bench [seconds per trial (default 0.5)] [trials (default 15)]
//
// Trials of the two sides alternate. Prints, for a small request (app-activate), the median
// and best round trips per second of each side and the median ratio of adjacent trials; for a
// 1 MiB exec (1 MiB each way), the median time of one round trip.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "evm.h"
#include "orbin_async_api.h"

namespace
{

using bench::die;
using bench::encode;
using bench::framed;
using bench::start_server;
using Clock = std::chrono::steady_clock;

struct Result {
    uint64_t round_trips;
    double seconds;
    double per_second() const { return double(round_trips) / seconds; }
};

// A write may take only part of the data, so the loop continues after the accepted bytes until n
// reaches 0.
void write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            die("write");
        p += w;
        n -= size_t(w);
    }
}

// Buffered frame reader of the raw side: each read takes all that the socket holds, so a
// small frame costs one read, as on the library's side.
class FrameReader
{
  public:
    explicit FrameReader(int fd) : fd_(fd), buf_(64 * 1024) {}

    // Reads until one whole frame is buffered, then drops it; false at end of file.
    bool next()
    {
        for (;;) {
            if (have_ >= 4) {
                // A frame takes its length plus the 4 bytes of the header: a length of 300 makes
                // want 304. The buffer is enlarged first if the frame could never fit.
                size_t want = 4 + (uint32_t(buf_[0]) | uint32_t(buf_[1]) << 8 | uint32_t(buf_[2]) << 16 |
                                   uint32_t(buf_[3]) << 24);
                if (want > buf_.size())
                    buf_.resize(want);
                if (have_ >= want) {
                    // Bytes after the frame belong to the next one and move to the front, where
                    // the next call finds them without a read.
                    memmove(buf_.data(), buf_.data() + want, have_ - want);
                    have_ -= want;
                    return true;
                }
            }
            ssize_t r = read(fd_, buf_.data() + have_, buf_.size() - have_);
            // An error is reported like the end of the stream; the callers only need to know that
            // no further frame comes.
            if (r <= 0)
                return false;
            have_ += size_t(r);
        }
    }

  private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t have_ = 0;
};

// The floor: a child answers each request frame with the response frame.
Result raw_ping_pong(const std::vector<uint8_t> &request, const std::vector<uint8_t> &response, double seconds)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        die("socketpair");
    pid_t child = fork();
    if (child == 0) {
        // The child must give up its copy of the parent's end. Otherwise it would never see the
        // end of the stream after the parent closes, and the waitpid below would not return.
        close(sv[0]);
        std::vector<uint8_t> frame = framed(response);
        FrameReader in(sv[1]);
        while (in.next())
            write_all(sv[1], frame.data(), frame.size());
        // Leaves without running the exit handlers or flushing the output buffers inherited from
        // the parent, which would print buffered text twice.
        _exit(0);
    }
    close(sv[1]);
    std::vector<uint8_t> frame = framed(request);
    FrameReader in(sv[0]);
    uint64_t n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point now;
    // The clock is tested after the round trip, so at least one is counted and now is set, however
    // short the time.
    do {
        write_all(sv[0], frame.data(), frame.size());
        if (!in.next())
            die("raw peer");
        ++n;
    } while ((now = Clock::now()) < end);
    // Closing this end is what stops the child: its next() returns false and it exits, so that
    // waitpid can collect it.
    close(sv[0]);
    waitpid(child, nullptr, 0);
    // Uses the time that really passed, since the last round trip may end after the planned time.
    // Planning 0.5 s and finishing at 0.6 s divides by 0.6.
    return {n, std::chrono::duration<double>(now - start).count()};
}

// Talks to the library from one thread: the callbacks store what arrived, and the waiting methods
// dispatch events until the stored state shows what they need. The callbacks receive this object's
// address, so it must not move or go away between start and stop.
struct Client {
    evm_t *evm = evm_create();
    // Nothing is removed from this list, so wait_notif also accepts a notification that came
    // before the call. A second wait for the same type would return at once.
    std::vector<orbin_notif_t> notifs;
    uint64_t last_response = 0;
    uint64_t responses = 0;

    static void on_notif(const orbin_notif_t *n, void *ctx) { static_cast<Client *>(ctx)->notifs.push_back(*n); }
    static void on_resp(const orbin_resp_t *r, void *ctx)
    {
        auto *c = static_cast<Client *>(ctx);
        c->last_response = r->request_id;
        ++c->responses;
    }

    void wait_notif(uint32_t type)
    {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (std::none_of(notifs.begin(), notifs.end(), [&](const orbin_notif_t &n) { return n.type == type; })) {
            if (Clock::now() > deadline)
                die("waiting for a notification");
            if (evm_dispatch(evm, 10) < 0)
                die("dispatch failed");
        }
    }

    // The order matters: connecting is requested only after the initialization has been reported,
    // and requests may follow only after the connect notification.
    void start()
    {
        orbin_init_params_t params{evm, &on_notif, this, &on_resp, this};
        if (orbin_init_async(&params) != 0)
            die("orbin_init_async");
        wait_notif(INIT_STATUS);
        if (orbin_connect_async() != 0)
            die("orbin_connect_async");
        wait_notif(CONNECT);
    }

    void stop()
    {
        if (orbin_disconnect_async() == 0)
            wait_notif(DISCONNECT);
        // Destroyed last, because waiting for the disconnect notification still dispatches on it.
        evm_destroy(evm);
    }

    void round_trip(orbin_msg_t &msg)
    {
        uint64_t id = ++msg.req.request_id;
        if (orbin_send_msg_async(&msg) != 0)
            die("orbin_send_msg_async");
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (last_response != id) {
            if (Clock::now() > deadline)
                die("no answer from orbin-server within 10 s");
            if (evm_dispatch(evm, 100) < 0)
                die("dispatch failed");
        }
    }
};

// Has the same loop and timing as raw_ping_pong, with one request in flight at a time, so that the
// two rates differ only by what a round trip costs.
Result api_round_trips(Client &client, orbin_msg_t &msg, double seconds)
{
    uint64_t n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point now;
    do {
        client.round_trip(msg);
        ++n;
    } while ((now = Clock::now()) < end);
    return {n, std::chrono::duration<double>(now - start).count()};
}

// Takes a copy to sort, so the caller's trials keep the order that pairing depends on. With 15
// values the result is element 7; {1, 2, 3, 4} gives 2.5. The vector must not be empty, which main
// ensures by refusing a trial count of 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rates of the trials of each side; trial i of one side ran right after trial i of the other,
// so their ratio compares the two under the same load.
struct Trials {
    std::vector<double> raw, api;
    void add(const Result &r, const Result &a)
    {
        raw.push_back(r.per_second());
        api.push_back(a.per_second());
    }
    // Divides trial by trial before taking the median. Raw rates of 100 and 200 with API rates of
    // 50 and 120 give 0.5 and 0.6, so 0.55, where dividing the medians would give 0.57.
    double paired_ratio() const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < raw.size(); ++i)
            ratios.push_back(api[i] / raw[i]);
        return median(ratios);
    }
};

void report_rate(const char *what, const Trials &t)
{
    printf("%s\n", what);
    printf("  raw unix-socket ping-pong  : %8.0f round trips/s (median; best %.0f)\n", median(t.raw),
           *std::max_element(t.raw.begin(), t.raw.end()));
    printf("  liborbin_api + orbin-server: %8.0f round trips/s (median; best %.0f)\n", median(t.api),
           *std::max_element(t.api.begin(), t.api.end()));
    printf("  liborbin_api / raw         : %8.2f (median of paired trials)\n", t.paired_ratio());
}

// Turns rates into times: 500 round trips per second are 2 ms each. The ratio is inverted for the
// same reason, so a rate ratio of 0.8 is printed as a time ratio of 1.25.
void report_time(const char *what, const Trials &t)
{
    printf("%s\n", what);
    printf("  raw unix-socket ping-pong  : %8.3f ms per round trip (median)\n", 1000 / median(t.raw));
    printf("  liborbin_api + orbin-server: %8.3f ms per round trip (median)\n", 1000 / median(t.api));
    printf("  time liborbin_api / raw    : %8.2f (median of paired trials)\n", 1 / t.paired_ratio());
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number is read as 0 by atof and atoi, and so leads to the usage message.
    double seconds = argc > 1 ? atof(argv[1]) : 0.5;
    int trials = argc > 2 ? atoi(argv[2]) : 15;
    if (seconds <= 0 || trials <= 0) {
        fprintf(stderr, "usage: transport_bench [seconds per trial] [trials]\n");
        return 2;
    }

    char tmpl[] = "/tmp/orbin-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    std::string dir = tmpl;
    // Set before the client starts, because nothing in Client hands the directory to the library.
    // The server gets the same directory as an argument.
    setenv("ORBIN_PLATFORM_DIR", dir.c_str(), 1);
    pid_t server = start_server(dir);
    Client client;
    client.start();

    static char app_id[] = "app-1";
    orbin_msg_t small{};
    small.msg_type = ORBIN_MSG_TYPE_REQ;
    small.req.type = APP_ACTIVATE_REQ;
    // round_trip raises the id before it sends, so the first request on the wire carries 1.
    small.req.request_id = 0;
    small.req.app_activate.app_id = app_id;
    orbin_msg_t small_resp{};
    small_resp.msg_type = ORBIN_MSG_TYPE_RESP;
    small_resp.resp.type = APP_ACTIVATE_RESP;
    small_resp.resp.request_id = 1;

    // 1048576 characters, used both as the command of the request and as the stdout of the
    // response. The messages only point to it, so it has to outlive them.
    static std::string command(1 << 20, 'x');
    orbin_msg_t large{};
    large.msg_type = ORBIN_MSG_TYPE_REQ;
    large.req.type = APP_EXEC_REQ;
    large.req.app_exec.app_id = app_id;
    large.req.app_exec.command = command.data();
    static char empty[] = "";
    orbin_msg_t large_resp{};
    large_resp.msg_type = ORBIN_MSG_TYPE_RESP;
    large_resp.resp.type = APP_EXEC_RESP;
    large_resp.resp.request_id = 1;
    large_resp.resp.app_exec.stdout = command.data();
    large_resp.resp.app_exec.stderr = empty;

    // Encoded once, before the trials, for the raw side and for the sizes printed below. The API
    // side is given the message records instead.
    std::vector<uint8_t> small_req_bytes = encode(small), small_resp_bytes = encode(small_resp);
    std::vector<uint8_t> large_req_bytes = encode(large), large_resp_bytes = encode(large_resp);

    // Trials alternate between the two sides, so that both see the same load.
    Trials small_trials, large_trials;
    // Four timed runs per trial: with the defaults, 15 trials of 4 times 0.5 s take about 30
    // seconds.
    for (int t = 0; t < trials; ++t) {
        Result raw = raw_ping_pong(small_req_bytes, small_resp_bytes, seconds);
        small_trials.add(raw, api_round_trips(client, small, seconds));
        raw = raw_ping_pong(large_req_bytes, large_resp_bytes, seconds);
        large_trials.add(raw, api_round_trips(client, large, seconds));
    }

    printf("transport benchmark: %d trials of %.2f s per side and size\n", trials, seconds);
    char what[128];
    snprintf(what, sizeof what, "small request (app-activate, %zu B request, %zu B response):", small_req_bytes.size(),
             small_resp_bytes.size());
    report_rate(what, small_trials);
    snprintf(what, sizeof what, "1 MiB exec (%zu B request, %zu B response):", large_req_bytes.size(),
             large_resp_bytes.size());
    report_time(what, large_trials);

    // The client disconnects while the server is still running, since stop waits for the
    // disconnect notification. Only then is the server ended and collected, and its directory
    // removed last.
    client.stop();
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
