// The library and orbin-server against peers that stall, flood or stop reading, each case
// over real processes: what the application sees, and memory (or CPU time) read from /proc
// that stays under a bound.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "raw_peer.h"
#include "zarq.h"

namespace transport_test
{

namespace
{

constexpr long kMiB = 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Under AddressSanitizer a process's RSS is mostly the sanitizer's (freed memory waits in its
// quarantine), its allocator cannot live under an address-space limit, and its reports need
// descriptors of their own: those readings and cases are for the plain build.
#define EXPECT_MEMORY_BELOW(kib, bound)                                                                                \
    do {                                                                                                               \
        if (!kSanitized) {                                                                                             \
            EXPECT_LT(kib, bound);                                                                                     \
        }                                                                                                              \
    } while (0)

// Under an emulator a process's memory is mostly the emulator's own (its code cache and the
// target's address space it reserves): readings of a whole process, and an address-space
// limit, measure the emulator there. Growth between two readings still shows the server's.
#define SKIP_UNDER_EMULATOR(what)                                                                                      \
    do {                                                                                                               \
        if (!emulator_command().empty())                                                                               \
            GTEST_SKIP() << "under an emulator " what " would measure the emulator";                                  \
    } while (0)

std::vector<uint8_t> encoded(const orbin_msg_t &msg)
{
    uint8_t *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(orbin_gpb_serialize_msg(&msg, &buf, &len), 0u);
    std::vector<uint8_t> out(buf, buf + len);
    free(buf);
    return out;
}

class HostilePeer : public ClientTest
{
  protected:
    std::string socket_path() const { return server_->platform_dir() + "/orbin.sock"; }
    std::vector<uint8_t> request_frame(uint64_t id, size_t command_len = 8)
    {
        return framed(encoded(request(APP_EXEC_REQ, id, std::string(command_len, 'c'))));
    }
};

// A stopped server reads nothing: sends fill the connection's queue up to its limit, then fail
// at once with the IPC's "try again" code, and the client's memory stays bounded. Once the
// server reads again, everything queued is answered and sending works again.
TEST_F(HostilePeer, StoppedServerMakesSendsFailWithTryAgainAtTheCap)
{
    start_server();
    init_and_connect();
    ASSERT_TRUE(server_->pause());
    long before = rss_kib(getpid());
    orbin_msg_t msg = request(APP_EXEC_REQ, 0, std::string(100 * 1000, 'f'));
    uint32_t rc = 0;
    uint64_t accepted = 0;
    while (accepted < 2000 && (rc = orbin_send_msg_async(&msg)) == 0)
        msg.req.request_id = ++accepted;
    EXPECT_EQ(rc, IPC_ERR_AGAIN);
    EXPECT_LT(accepted, 200u);
    long growth = rss_kib(getpid()) - before;
    RecordProperty("client_rss_growth_kib", std::to_string(growth));
    EXPECT_MEMORY_BELOW(growth, 24 * kMiB);

    ASSERT_TRUE(server_->resume());
    EXPECT_TRUE(run_until([&] { return responses_.size() == accepted; }));
    EXPECT_EQ(responses_for(accepted - 1).size(), 1u);
    ASSERT_NE(round_trip(request(APP_START_REQ, 5000)), nullptr);
}

// A client that sends 1 MiB requests and never reads: the server stops reading it while its
// answers wait, so the flood stalls and the server's peak memory stays bounded; once the
// client reads, it gets every answer.
TEST_F(HostilePeer, FloodingClientThatNeverReadsIsNoLongerRead)
{
    start_server();
    RawPeer peer(socket_path());
    ASSERT_TRUE(peer.connected());
    constexpr long kRequests = 64;
    std::vector<uint8_t> frame = request_frame(1, 1 << 20);
    long sent = 0;
    size_t done = 0;
    while (sent < kRequests) {
        ASSERT_TRUE(peer.write_some(frame, &done));
        if (done == frame.size()) {
            ++sent;
            done = 0;
        } else if (!peer.wait_writable(1000)) {
            break; // not read for a second: the server holds back
        }
    }
    EXPECT_LT(sent, kRequests);
    RecordProperty("server_peak_rss_kib", std::to_string(peak_rss_kib(server_->pid())));
    EXPECT_MEMORY_BELOW(peak_rss_kib(server_->pid()), 40 * kMiB);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((sent < kRequests || peer.read_frames() < kRequests) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_GE(peer.read_frames(), 0);
        if (sent < kRequests && peer.write_some(frame, &done) && done == frame.size()) {
            ++sent;
            done = 0;
        }
        peer.wait_writable(10);
    }
    EXPECT_EQ(peer.read_frames(), kRequests);
    EXPECT_MEMORY_BELOW(peak_rss_kib(server_->pid()), 40 * kMiB);
}

// Part of a frame, then nothing: the server closes the connection after its frame time-out
// and gives the memory of the part back; other clients are served meanwhile.
TEST_F(HostilePeer, PartialFrameHeldIsClosedAfterTheFrameTimeOut)
{
    start_server({"--frame-timeout-ms", "100"});
    std::vector<uint8_t> frame = request_frame(1, 8 << 20);
    frame.resize(frame.size() / 2);
    std::vector<std::unique_ptr<RawPeer>> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<RawPeer>(socket_path()));
        ASSERT_TRUE(holders.back()->write_all(frame));
    }
    for (auto &holder : holders)
        EXPECT_TRUE(holder->wait_closed());
    init_and_connect();
    ASSERT_NE(round_trip(request(APP_START_REQ, 2)), nullptr);
    SKIP_UNDER_EMULATOR("the server's resident memory");
    EXPECT_MEMORY_BELOW(rss_kib(server_->pid()), 16 * kMiB);
}

// Idle connections cost the server no read area; a connection above the cap is closed at once
// while those below it are served.
TEST_F(HostilePeer, IdleConnectionsAreCheapAndThoseAboveTheCapAreClosed)
{
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr int kIdle = 600;
    start_server({"--max-connections", std::to_string(kIdle + 1)});
    long before = rss_kib(server_->pid());
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawPeer>(socket_path()));
        ASSERT_TRUE(idle.back()->connected());
    }
    RawPeer last(socket_path()), refused(socket_path());
    ASSERT_TRUE(last.write_all(request_frame(1)));
    EXPECT_TRUE(last.wait_frames(1)); // accepted in order: every idle one is open by now
    EXPECT_TRUE(refused.wait_closed());
    long growth = rss_kib(server_->pid()) - before;
    RecordProperty("server_rss_growth_kib", std::to_string(growth));
    EXPECT_MEMORY_BELOW(growth, 8 * kMiB); // a 64 KiB area each would be 37 MiB
}

// Out of descriptors, the server waits for one of its connections to close instead of
// spinning on the listener (CPU time over a pause stays small); then the waiting client is
// accepted and served.
TEST_F(HostilePeer, OutOfDescriptorsTheServerWaitsWithoutSpinning)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' runtime in orbin-server needs descriptors of its own";
    start_server();
    pid_t pid = server_->pid();
    std::set<long> open_fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open_fds.insert(std::stol(entry.path().filename()));
    long lowest_free = 0;
    while (open_fds.count(lowest_free))
        ++lowest_free;
    rlimit files{rlim_t(lowest_free + 1), rlim_t(lowest_free + 1)}; // room for one more descriptor
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &files, nullptr), 0);
    auto first = std::make_unique<RawPeer>(socket_path());
    RawPeer waiting(socket_path());
    ASSERT_TRUE(first->write_all(request_frame(1)));
    ASSERT_TRUE(waiting.write_all(request_frame(2)));
    ASSERT_TRUE(first->wait_frames(1));
    double cpu = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(cpu_seconds(pid) - cpu, 0.05); // spinning takes most of the 0.3 s
    EXPECT_EQ(waiting.read_frames(), 0);
    first.reset();
    EXPECT_TRUE(waiting.wait_frames(1));
}

// A graceful disconnect finishes against a peer that waits for its own output to be read
// before it reads (the connection goes on reading while it drains), and against one that
// reads nothing at all (the drain ends as an abort after the drain time-out, or at once when
// the application aborts; what was not written reports SEND_FAILED). A second disconnect
// while draining is accepted.
TEST_F(HostilePeer, DisconnectFinishesAgainstAPeerThatDoesNotRead)
{
    start_server({"--close-after", "1"});
    init_and_connect();
    orbin_msg_t big = request(APP_EXEC_REQ, 1, std::string(3 << 20, 'd')); // two fit the send queue
    ASSERT_EQ(orbin_send_msg_async(&big), 0u);
    big.req.request_id = 2;
    ASSERT_EQ(orbin_send_msg_async(&big), 0u);
    ASSERT_EQ(orbin_disconnect_async(), 0u);
    EXPECT_EQ(orbin_disconnect_async(), 0u);
    ASSERT_TRUE(run_until([this] { return notifications_of(DISCONNECT).size() == 1; }));
    EXPECT_EQ(responses_for(1).size(), 1u); // its answer was read while draining

    ipc_sim_set_drain_timeout(100);
    start_server();
    size_t connects = notifications_of(CONNECT).size();
    ASSERT_EQ(orbin_connect_async(), 0u);
    ASSERT_TRUE(run_until([&] { return notifications_of(CONNECT).size() > connects; }));
    ASSERT_TRUE(server_->pause());
    big.req.request_id = 3;
    ASSERT_EQ(orbin_send_msg_async(&big), 0u);
    ASSERT_EQ(orbin_disconnect_async(), 0u);
    ASSERT_TRUE(run_until([this] { return notifications_of(DISCONNECT).size() == 2; }));
    EXPECT_EQ(notifications_of(DISCONNECT)[1].status, 0u);
    ASSERT_EQ(responses_for(3).size(), 1u);
    EXPECT_EQ(responses_for(3)[0].type, uint32_t(SEND_FAILED));
    EXPECT_EQ(responses_for(3)[0].status, IPC_ERR_CLOSED);

    // Against the same stopped server, with no time-out in reach: an abort ends the drain.
    ipc_sim_set_drain_timeout(600 * 1000);
    connects = notifications_of(CONNECT).size();
    ASSERT_EQ(orbin_connect_async(), 0u);
    ASSERT_TRUE(run_until([&] { return notifications_of(CONNECT).size() > connects; }));
    big.req.request_id = 4;
    ASSERT_EQ(orbin_send_msg_async(&big), 0u);
    ASSERT_EQ(orbin_disconnect_async(), 0u);
    ipc_conn_hdl_t draining = 0;
    ASSERT_EQ(ipc_sim_connections(&draining, 1), 1u);
    EXPECT_EQ(ipc_disconnect_v2(draining, IPC_DISCONNECT_ABORT), 0u);
    ASSERT_TRUE(run_until([this] { return notifications_of(DISCONNECT).size() == 3; }));
    EXPECT_EQ(responses_for(4).size(), 1u);
}

// The server closes a connection once its answers are written. Towards a peer that never
// reads, that drain stalls; it ends as the client's does, when a drain time-out passes with
// nothing written (not before: the queued answers are not dropped at once), and the server
// serves on.
TEST_F(HostilePeer, ServerCloseEndsAgainstAPeerThatNeverReads)
{
    start_server({"--close-after", "2"});
    RawPeer peer(socket_path());
    ASSERT_TRUE(peer.connected());
    std::vector<uint8_t> frame = request_frame(1, 1 << 20); // 2 MiB of answers: more than the socket holds
    ASSERT_TRUE(peer.write_all(frame));
    ASSERT_TRUE(peer.write_all(frame));
    // The drain begins once the server has read the whole second request: not before now.
    auto written = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.wait_hung_up(3 * int(IPC_DEFAULT_DRAIN_TIMEOUT_MS)));
    auto drained = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written);
    EXPECT_GE(drained.count(), int(IPC_DEFAULT_DRAIN_TIMEOUT_MS) * 9 / 10); // a tenth of margin for the clocks

    init_and_connect();
    EXPECT_NE(round_trip(request(APP_START_REQ, 3)), nullptr);
}

// An attempt that fails while connected gets its CONNECT with the failure; the connection
// that is current stays and works.
TEST_F(HostilePeer, ConnectAttemptThatFailsWhileConnectedIsReported)
{
    start_server();
    init_and_connect();
    std::string aside = socket_path() + ".aside";
    ASSERT_EQ(rename(socket_path().c_str(), aside.c_str()), 0);
    ASSERT_EQ(orbin_connect_async(), 0u);
    ASSERT_TRUE(run_until([this] { return notifications_of(CONNECT).size() == 2; }));
    EXPECT_EQ(notifications_of(CONNECT)[1].status, IPC_ERR_CONN_REFUSED);
    ASSERT_EQ(rename(aside.c_str(), socket_path().c_str()), 0);
    ASSERT_NE(round_trip(request(APP_START_REQ, 1)), nullptr);
    EXPECT_TRUE(notifications_of(DISCONNECT).empty());
}

// A request one byte under the largest message, whose answer is over it: the server cannot send
// the answer and closes the connection, so the client hears DISCONNECT instead of waiting.
TEST_F(HostilePeer, AnswerTooLargeForAFrameClosesTheConnection)
{
    start_server();
    init_and_connect();
    size_t command_len = IPC_MAX_MSG_SIZE - 1;
    orbin_msg_t msg = request(APP_EXEC_REQ, 1, std::string(command_len, 'o'));
    command_len -= encoded(msg).size() - (IPC_MAX_MSG_SIZE - 1); // the rest of the request's bytes
    msg = request(APP_EXEC_REQ, 1, std::string(command_len, 'o'));
    ASSERT_EQ(encoded(msg).size(), IPC_MAX_MSG_SIZE - 1);
    orbin_msg_t answer{};
    answer.msg_type = ORBIN_MSG_TYPE_RESP;
    answer.resp.type = APP_EXEC_RESP;
    answer.resp.request_id = 1;
    answer.resp.app_exec.stdout = msg.req.app_exec.command; // what the server echoes
    static char empty[] = "";
    answer.resp.app_exec.stderr = empty;
    ASSERT_GT(encoded(answer).size(), IPC_MAX_MSG_SIZE);
    ASSERT_EQ(orbin_send_msg_async(&msg), 0u);
    ASSERT_TRUE(run_until([this] { return !notifications_of(DISCONNECT).empty(); }));
    EXPECT_EQ(notifications_of(DISCONNECT)[0].status, IPC_ERR_PEER_CLOSED);
    auto failed = responses_for(1); // its answer cannot come: the request fails with the connection
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].type, uint32_t(SEND_FAILED));
    EXPECT_EQ(failed[0].status, ORBIN_ERR_NOT_CONNECTED);
}

// A peer announcing a frame that the client has no memory for: the connection closes with
// DISCONNECT, and the process goes on (it ran under an address-space limit in a child).
TEST_F(HostilePeer, FrameTheClientCannotAllocateClosesTheConnection)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space limit";
    SKIP_UNDER_EMULATOR("an address-space limit");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [this] {
        char dir[] = "/tmp/orbin-transport-XXXXXX";
        if (!mkdtemp(dir))
            exit(2);
        setenv("ORBIN_PLATFORM_DIR", dir, 1);
        std::string path = std::string(dir) + "/peer.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
            zarq_register_ipc_service("orbin", path.c_str(), HAROLE_ACTIVE) != 0)
            exit(3);
        init_and_connect();
        int peer = accept(listener, nullptr, nullptr);
        const uint8_t header[4] = {0x00, 0x00, 0x00, 0x04}; // 64 MiB
        if (peer < 0 || write(peer, header, sizeof header) != 4)
            exit(4);
        rlimit space{};
        getrlimit(RLIMIT_AS, &space);
        long vm_kib = virtual_kib(getpid());
        space.rlim_cur = rlim_t(vm_kib + 32 * kMiB) * 1024; // room for 32 MiB more, not 64
        if (vm_kib < 0 || setrlimit(RLIMIT_AS, &space) != 0)
            exit(5);
        bool closed = run_until([this] { return !notifications_of(DISCONNECT).empty(); });
        exit(closed && notifications_of(DISCONNECT)[0].status == IPC_ERR_PEER_CLOSED ? 0 : 6);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace transport_test
