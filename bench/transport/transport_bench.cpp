// Round trips through liborbin_api to a real orbin-server process, against the floor: a raw
// Unix-socket ping-pong of the same framed bytes between two processes.
//
//   transport_bench [seconds per trial (default 1)] [trials (default 5)]
//
// Prints, for a small request (app-activate) and for a 1 MiB exec (1 MiB each way), the best
// trial of each side; the small figure as round trips per second, the large one as the time
// of one round trip.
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

#include "evm.h"
#include "orbin_async_api.h"

namespace
{

using Clock = std::chrono::steady_clock;

struct Result {
    uint64_t round_trips;
    double seconds;
    double per_second() const { return double(round_trips) / seconds; }
    double micros_each() const { return seconds * 1e6 / double(round_trips); }
};

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(1);
}

std::vector<uint8_t> encode(const orbin_msg_t &msg)
{
    uint8_t *buf = nullptr;
    size_t len = 0;
    if (orbin_gpb_serialize_msg(&msg, &buf, &len) != 0)
        die("serialize");
    std::vector<uint8_t> out(buf, buf + len);
    free(buf);
    return out;
}

std::vector<uint8_t> framed(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> f(4 + bytes.size());
    uint32_t n = uint32_t(bytes.size());
    for (int i = 0; i < 4; ++i)
        f[i] = uint8_t(n >> (8 * i));
    memcpy(f.data() + 4, bytes.data(), bytes.size());
    return f;
}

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

// Reads one frame into buf (header included); false at end of file.
bool read_frame(int fd, std::vector<uint8_t> &buf)
{
    buf.resize(4);
    size_t have = 0, want = 4;
    while (have < want) {
        ssize_t r = read(fd, buf.data() + have, want - have);
        if (r <= 0)
            return false;
        have += size_t(r);
        if (have == 4 && want == 4) {
            want = 4 + (uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24);
            buf.resize(want);
        }
    }
    return true;
}

// The floor: a child answers each request frame with the response frame.
Result raw_ping_pong(const std::vector<uint8_t> &request, const std::vector<uint8_t> &response, double seconds)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        die("socketpair");
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        std::vector<uint8_t> frame = framed(response), in;
        while (read_frame(sv[1], in))
            write_all(sv[1], frame.data(), frame.size());
        _exit(0);
    }
    close(sv[1]);
    std::vector<uint8_t> frame = framed(request), in;
    uint64_t n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point now;
    do {
        write_all(sv[0], frame.data(), frame.size());
        if (!read_frame(sv[0], in))
            die("raw peer");
        ++n;
    } while ((now = Clock::now()) < end);
    close(sv[0]);
    waitpid(child, nullptr, 0);
    return {n, std::chrono::duration<double>(now - start).count()};
}

struct Client {
    evm_t *evm = evm_create();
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
            evm_dispatch(evm, 10);
        }
    }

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
        evm_destroy(evm);
    }

    void round_trip(orbin_msg_t &msg)
    {
        uint64_t id = ++msg.req.request_id;
        if (orbin_send_msg_async(&msg) != 0)
            die("orbin_send_msg_async");
        while (last_response != id)
            evm_dispatch(evm, 1000);
    }
};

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

pid_t start_server(const std::string &dir)
{
    int out[2];
    if (pipe(out) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(ORBIN_SERVER_PATH, ORBIN_SERVER_PATH, "--platform-dir", dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    char line[512];
    ssize_t n = read(out[0], line, sizeof line - 1); // the ready line (bounded by the server's start)
    close(out[0]);
    if (n <= 0 || strncmp(line, "orbin-server ready", 18) != 0)
        die("orbin-server did not get ready");
    return pid;
}

void report(const char *what, const Result &raw, const Result &api, bool rate)
{
    printf("%s\n", what);
    if (rate) {
        printf("  raw unix-socket ping-pong : %10.0f round trips/s\n", raw.per_second());
        printf("  liborbin_api + orbin-server: %10.0f round trips/s  (%.2f of raw)\n", api.per_second(),
               api.per_second() / raw.per_second());
    } else {
        printf("  raw unix-socket ping-pong : %10.3f ms per round trip\n", raw.micros_each() / 1000);
        printf("  liborbin_api + orbin-server: %10.3f ms per round trip  (%.2fx raw)\n", api.micros_each() / 1000,
               api.micros_each() / raw.micros_each());
    }
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    int trials = argc > 2 ? atoi(argv[2]) : 5;
    if (seconds <= 0 || trials <= 0) {
        fprintf(stderr, "usage: transport_bench [seconds per trial] [trials]\n");
        return 2;
    }

    char tmpl[] = "/tmp/orbin-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    std::string dir = tmpl;
    setenv("ORBIN_PLATFORM_DIR", dir.c_str(), 1);
    pid_t server = start_server(dir);
    Client client;
    client.start();

    static char app_id[] = "app-1";
    orbin_msg_t small{};
    small.msg_type = ORBIN_MSG_TYPE_REQ;
    small.req.type = APP_ACTIVATE_REQ;
    small.req.request_id = 0;
    small.req.app_activate.app_id = app_id;
    orbin_msg_t small_resp{};
    small_resp.msg_type = ORBIN_MSG_TYPE_RESP;
    small_resp.resp.type = APP_ACTIVATE_RESP;
    small_resp.resp.request_id = 1;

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

    std::vector<uint8_t> small_req_bytes = encode(small), small_resp_bytes = encode(small_resp);
    std::vector<uint8_t> large_req_bytes = encode(large), large_resp_bytes = encode(large_resp);

    // Trials alternate between the two sides; the best of each counts (least disturbed).
    Result raw_small{0, 1}, api_small{0, 1}, raw_large{0, 1}, api_large{0, 1};
    auto better_rate = [](Result &best, Result r) {
        if (r.per_second() > best.per_second())
            best = r;
    };
    for (int t = 0; t < trials; ++t) {
        better_rate(raw_small, raw_ping_pong(small_req_bytes, small_resp_bytes, seconds));
        better_rate(api_small, api_round_trips(client, small, seconds));
        better_rate(raw_large, raw_ping_pong(large_req_bytes, large_resp_bytes, seconds));
        better_rate(api_large, api_round_trips(client, large, seconds));
    }

    printf("transport benchmark: best of %d trials of %.1f s each\n", trials, seconds);
    char what[128];
    snprintf(what, sizeof what, "small request (app-activate, %zu B request, %zu B response):", small_req_bytes.size(),
             small_resp_bytes.size());
    report(what, raw_small, api_small, true);
    snprintf(what, sizeof what, "1 MiB exec (%zu B request, %zu B response):", large_req_bytes.size(),
             large_resp_bytes.size());
    report(what, raw_large, api_large, false);

    client.stop();
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
