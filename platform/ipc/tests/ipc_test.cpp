// The stand-in IPC library and service directory, both sides in one process on one event
// manager: a server from ipc_server.h and client connections from ipc.h.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc.h"
#include "ipc_server.h"
#include "ipc_sim.h"
#include "zarq.h"

namespace
{

// One callback as on_event saw it, kept so that tests can check order and contents after the
// dispatch has returned. The status is the callback's own argument.
struct Event {
    uint32_t type;
    uint32_t status;
    std::vector<uint8_t> data; // IPC_EVENT_MSG
    void *send_ctx = nullptr;  // IPC_EVENT_SEND_STATUS
};

// Fixture with a fresh directory and event manager for each test. The usual course is to open a
// server, connect(), send, then run_until() the wanted events are in events_, which on_event
// fills.
class IpcTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X's in place. The directory it makes has
        // mode 0700, so it is not open to group or others.
        char tmpl[] = "/tmp/ipc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set ahead of the zarq calls, so that registrations of this test land in its own
        // directory.
        setenv("ORBIN_PLATFORM_DIR", dir_.c_str(), 1);
        evm_ = evm_create();
        ASSERT_NE(evm_, nullptr);
        ipc_sim_reset();
        ipc_init_params_t init{};
        init.app_profile = &profile_;
        init.evm = evm_;
        ASSERT_EQ(ipc_init_v2(&init), 0u);
        ASSERT_EQ(zarq_init_v2(
                      evm_, [](uint32_t, void *, void *, uint32_t) {}, nullptr),
                  0u);
        run_until([] { return false; }, 0); // delivers the directory's notification
    }

    // The order matters: the server goes first, then the clients drain, and only then are the
    // event manager and the directory removed. Registrations that a test made by hand, such as
    // "gone", vanish with the directory.
    void TearDown() override
    {
        // Null when the test opened no server or has already closed it.
        if (server_)
            ipc_server_close(server_);
        // Let the connections deliver their last events, so that none outlives the event manager.
        run_until([] { return ipc_sim_connections(nullptr, 0) == 0; });
        evm_destroy(evm_);
        std::filesystem::remove_all(dir_);
        unsetenv("ORBIN_PLATFORM_DIR");
    }

    // Checks done() before each dispatch, so a condition that already holds dispatches nothing.
    // Running out of rounds is not a failure here: callers must assert what they waited for.
    void run_until(const std::function<bool()> &done, int max_rounds = 2000)
    {
        for (int i = 0; i < max_rounds && !done(); ++i)
            ASSERT_GE(evm_dispatch(evm_, 5), 0);
    }

    // A server that answers each message with the same bytes, or with what reply() makes.
    void open_echo_server(uint32_t role = HAROLE_ACTIVE)
    {
        ipc_server_callbacks_t cbs{};
        // Captures nothing, since it has to convert to a plain function pointer; the connection to
        // answer comes as an argument.
        cbs.message = [](ipc_server_t *server, ipc_server_conn_t conn, const uint8_t *data, size_t len, void *) {
            ASSERT_EQ(ipc_server_send(server, conn, data, len), 0u);
        };
        ASSERT_EQ(ipc_server_open(evm_, "echo", role, &cbs, this, &server_), 0u);
    }

    // Looks up one service. A missing service is told through *status while the call itself still
    // returns 0, and the result is then a zeroed struct.
    zarq_service_info_t lookup(const char *name, uint32_t *status)
    {
        zarq_service_info_t query{};
        query.instance = ~uint64_t(0);
        strcpy(query.name, name);
        uint32_t type = ZARQ_SERVICE_IPC, count = 0;
        zarq_service_info_t *results = nullptr;
        EXPECT_EQ(zarq_lookup_ipc_service(&type, &query, status, 1, &results, &count), 0u);
        zarq_service_info_t first{};
        if (count) {
            first = results[0];
            // The endpoint text is copied before the results are freed, and the returned ep_desc
            // points into ep_. It therefore holds only until the next lookup that finds something.
            ep_ = std::string(static_cast<char *>(first.ep_desc));
            first.ep_desc = ep_.data();
        }
        zarq_free_service_info(results, count);
        return first;
    }

    // Receives the events of the client connection, with the fixture as ctx. It also plays the
    // application's part in memory requests, then records every event in order of delivery.
    static void on_event(ipc_conn_hdl_t, uint32_t status, void *event, void *ctx, uint32_t *result, uint32_t *)
    {
        auto *self = static_cast<IpcTest *>(ctx);
        // Read before the event's real struct is known, so this relies on the type being the first
        // member of each one.
        uint32_t type = *static_cast<uint32_t *>(event);
        Event e{type, status, {}, nullptr};
        if (type == IPC_EVENT_CONNECTED) {
            auto *ev = static_cast<ipc_event_connected_t *>(event);
            // A failed connect leaves conn_ at 0, which is how a test tells the two outcomes
            // apart.
            if (ev->status == 0)
                self->conn_ = ev->con_hdl;
        } else if (type == IPC_EVENT_MSG) {
            auto *ev = static_cast<ipc_event_msg_t *>(event);
            void *data = nullptr;
            EXPECT_EQ(ipc_get_buffer_datap(ev->buf_hdl, &data), 0u);
            // Copied, because the tests compare the bytes long after this callback has returned.
            e.data.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + ev->len);
        } else if (type == IPC_EVENT_SEND_STATUS) {
            e.send_ctx = static_cast<ipc_event_send_status_t *>(event)->send_ctx;
        } else if (type == IPC_EVENT_CLOSED) {
            self->conn_ = 0;
        } else if (type == IPC_EVENT_ALLOC_REQ) {
            auto *ev = static_cast<ipc_event_mem_t *>(event);
            // The library takes the memory from ev->ptr; the matching release request below hands
            // it back to be freed.
            ev->ptr = calloc(1, ev->size);
        } else if (type == IPC_EVENT_RELEASE_REQ) {
            auto *ev = static_cast<ipc_event_mem_t *>(event);
            free(ev->ptr);
            ev->ptr = nullptr;
        }
        self->events_.push_back(std::move(e));
        *result = 0;
    }

    // Returns once a CONNECTED event has arrived, whether it reports success or failure. An
    // earlier CONNECTED in events_ would end the wait at once, so it suits one connection per
    // test.
    void connect(const char *service = "echo")
    {
        // Starts nonzero, so a lookup that never writes the status cannot pass for a success.
        uint32_t status = 1;
        zarq_service_info_t info = lookup(service, &status);
        ASSERT_EQ(status, 0u);
        ipc_conn_params_t params{};
        params.instance = ~uint64_t(0);
        strcpy(params.service_name, service);
        params.ctx = this;
        params.event_cb = &IpcTest::on_event;
        params.evm = evm_;
        params.app_profile = &profile_;
        ASSERT_EQ(ipc_connect_v2(&params, info.ep_desc, info.ep_desc_len), 0u);
        run_until([this] { return has(IPC_EVENT_CONNECTED); });
    }

    // True for at least count events of the type, not exactly count; tests that need the exact
    // number use of_type().
    bool has(uint32_t type, size_t count = 1) const
    {
        size_t n = 0;
        for (const Event &e : events_)
            n += e.type == type;
        return n >= count;
    }

    std::vector<Event> of_type(uint32_t type) const
    {
        std::vector<Event> out;
        for (const Event &e : events_)
            if (e.type == type)
                out.push_back(e);
        return out;
    }

    // Returns the send's code instead of asserting it, since some tests expect a refusal. The
    // buffer is noted in buffers_ either way, and the test gives it back with release_buffers().
    uint32_t send_small(const std::vector<uint8_t> &bytes, void *ctx)
    {
        ipc_buf_hdl_t hdl = 0;
        void *data = nullptr;
        EXPECT_EQ(ipc_get_buffer_v2(uint32_t(bytes.size()), &hdl, &data), 0u);
        memcpy(data, bytes.data(), bytes.size());
        ipc_send_desc_t desc{};
        desc.kind = IPC_SEND_DESC_BUFFER;
        desc.buf_hdl = hdl;
        desc.len = uint32_t(bytes.size());
        buffers_.push_back(hdl);
        return ipc_send_v2(conn_, &desc, 1, 0, ctx);
    }

    void release_buffers()
    {
        for (ipc_buf_hdl_t hdl : buffers_)
            EXPECT_EQ(ipc_release_buffer(0, hdl), 0u);
        // Forgets the handles, so that a second call does not release them twice.
        buffers_.clear();
    }

    // Bytes 3, 10, 17 and so on modulo 256: index 36 gives 255 and index 37 wraps to 6. As 7 is
    // odd, the values repeat only after 256 bytes, so lost or shifted data shows up in a
    // comparison.
    static std::vector<uint8_t> pattern(size_t len)
    {
        std::vector<uint8_t> v(len);
        for (size_t i = 0; i < len; ++i)
            v[i] = uint8_t(i * 7 + 3);
        return v;
    }

    std::string dir_;
    std::string ep_;
    evm_t *evm_ = nullptr;
    ipc_app_profile_t profile_{};
    ipc_server_t *server_ = nullptr;
    ipc_conn_hdl_t conn_ = 0;
    std::vector<Event> events_;
    std::vector<ipc_buf_hdl_t> buffers_;
};

TEST_F(IpcTest, RegistrationIsAFileWithSocketAndRoleAndGoesWithTheServer)
{
    // Standby instead of the helper's default, so the role found below must come from the
    // registration.
    open_echo_server(HAROLE_STANDBY);
    uint32_t status = 1;
    zarq_service_info_t info = lookup("echo", &status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(ep_, dir_ + "/echo.sock");
    // The length counts the terminating NUL.
    EXPECT_EQ(info.ep_desc_len, int32_t(ep_.size() + 1));
    EXPECT_EQ(info.ha_role, uint32_t(HAROLE_STANDBY));
    EXPECT_EQ(info.owner_pid, uint64_t(getpid()));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/echo.service"));

    ipc_server_close(server_);
    // Keeps TearDown from closing the server a second time.
    server_ = nullptr;
    lookup("echo", &status);
    EXPECT_EQ(status, ZARQ_ERR_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/echo.service"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/echo.sock"));
}

TEST_F(IpcTest, ServiceNamesThatAreNotPlainFileNamesAreRefused)
{
    // One case for each rule: empty, leading dot, slash, a path upwards, a space, and 256
    // characters, one more than the limit of 255.
    for (const std::string &name :
         std::vector<std::string>{"", ".hidden", "a/b", "../escape", "sp ace", std::string(256, 'x')}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zarq_register_ipc_service(name.c_str(), "/tmp/x.sock", HAROLE_ACTIVE), ZARQ_ERR_INVALID);
        zarq_service_info_t query{};
        memcpy(query.name, name.data(), std::min(name.size(), sizeof query.name)); // 256: no NUL
        uint32_t type = ZARQ_SERVICE_IPC, status = 0, count = 0;
        zarq_service_info_t *results = nullptr;
        // A malformed name fails the whole call, unlike an unknown one, which only sets the
        // status.
        EXPECT_EQ(zarq_lookup_ipc_service(&type, &query, &status, 1, &results, &count), ZARQ_ERR_INVALID);
    }
    // The name is valid here, so the refusal is due to the newline in the socket path.
    EXPECT_EQ(zarq_register_ipc_service("ok", "/tmp/new\nline", HAROLE_ACTIVE), ZARQ_ERR_INVALID);
}

// Answers above the MTU arrive in memory of the application, asked for and given back around
// each of them: whether memory is kept from one message to the next is the application's
// choice, and the connection holds none of it when it closes.
TEST_F(IpcTest, SmallAndVectorSendsRoundTripWithMemoryRequestsAboveTheMtu)
{
    open_echo_server();
    connect();
    ASSERT_NE(conn_, 0u);
    uint32_t mtu = 0;
    ASSERT_EQ(ipc_get_conn_mtu(conn_, &mtu), 0u);
    EXPECT_EQ(mtu, IPC_DEFAULT_MTU);

    // Small is exactly the MTU, the most a buffer send may carry, and its echo needs no memory
    // request. The others are 1 MiB and 5 MiB.
    auto small = pattern(mtu), big = pattern(1 << 20), huge = pattern(5 << 20);
    int small_ctx = 0, big_ctx = 0;
    ASSERT_EQ(send_small(small, &small_ctx), 0u);
    // Big goes twice, to show that a second message of the same size asks for memory again.
    for (const auto *bytes : {&big, &big, &huge}) {
        ipc_iovec_t seg{bytes->data(), bytes->size()};
        ASSERT_EQ(ipc_sendv_v2(conn_, &seg, 1, 1, 0, &big_ctx), 0u);
    }
    // Releases are awaited too, as each is an event of its own and the counters below include
    // them.
    run_until(
        [this] { return has(IPC_EVENT_MSG, 4) && has(IPC_EVENT_SEND_STATUS, 4) && has(IPC_EVENT_RELEASE_REQ, 3); });
    release_buffers();

    auto msgs = of_type(IPC_EVENT_MSG);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].data, small);
    EXPECT_EQ(msgs[1].data, big);
    EXPECT_EQ(msgs[2].data, big);
    EXPECT_EQ(msgs[3].data, huge);
    auto statuses = of_type(IPC_EVENT_SEND_STATUS);
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0].send_ctx, &small_ctx);
    EXPECT_EQ(statuses[1].send_ctx, &big_ctx);
    for (const Event &e : statuses)
        EXPECT_EQ(e.status, 0u);

    ipc_sim_stats_t st;
    ipc_sim_get_stats(&st);
    EXPECT_EQ(st.small_sends, 1u);
    EXPECT_EQ(st.vector_sends, 3u);
    // Three large answers make three requests; the echo of the small message adds none.
    EXPECT_EQ(st.alloc_requests, 3u);
    EXPECT_EQ(st.release_requests, 3u);
    EXPECT_EQ(st.buffers_live, 0u);
    EXPECT_EQ(st.unhandled_events, 0u);

    ASSERT_EQ(ipc_disconnect_v2(conn_, IPC_DISCONNECT_ABORT), 0u);
    run_until([this] { return has(IPC_EVENT_CLOSED); });
    ipc_sim_get_stats(&st);
    // Still 3 after the close: no memory was left to give back.
    EXPECT_EQ(st.release_requests, 3u);
    EXPECT_EQ(events_.back().type, uint32_t(IPC_EVENT_CLOSED));
}

TEST_F(IpcTest, SmallSendAboveTheMtuIsRefused)
{
    open_echo_server();
    connect();
    // Lowered on the live connection, so 17 bytes are one too many.
    ipc_sim_set_mtu(16);
    EXPECT_EQ(send_small(pattern(17), nullptr), IPC_ERR_INVALID);
    release_buffers();
}

// Segment lengths that add up past 64 bits are refused, not taken for their wrapped sum.
TEST_F(IpcTest, VectorWhoseLengthsWrapIsRefused)
{
    open_echo_server();
    connect();
    static const uint8_t byte = 0;
    // 2^63 + 2^63 is 2^64, which wraps to 0 in 64 bits. Only one byte lies behind each segment, so
    // the refusal has to come before any data is read.
    const ipc_iovec_t segs[2] = {{&byte, uint64_t{1} << 63}, {&byte, uint64_t{1} << 63}};
    EXPECT_EQ(ipc_sendv_v2(conn_, segs, 2, 1, 0, nullptr), IPC_ERR_INVALID);
}

TEST_F(IpcTest, GracefulDisconnectWritesWhatIsQueuedFirst)
{
    std::vector<uint8_t> got;
    ipc_server_callbacks_t cbs{};
    cbs.message = [](ipc_server_t *, ipc_server_conn_t, const uint8_t *data, size_t len, void *ctx) {
        static_cast<std::vector<uint8_t> *>(ctx)->assign(data, data + len);
    };
    // The context is the vector got, not the fixture, so the callback can store what arrives. It
    // sends no answer.
    ASSERT_EQ(ipc_server_open(evm_, "echo", HAROLE_ACTIVE, &cbs, &got, &server_), 0u);
    connect();
    auto big = pattern(4 << 20);
    ipc_iovec_t seg{big.data(), big.size()};
    ASSERT_EQ(ipc_sendv_v2(conn_, &seg, 1, 1, 0, nullptr), 0u);
    ASSERT_EQ(ipc_disconnect_v2(conn_, IPC_DISCONNECT_GRACEFUL), 0u);
    // Waits for both sides, since the client's close and the server's receipt of the whole message
    // are separate events.
    run_until([&] { return has(IPC_EVENT_CLOSED) && got.size() == big.size(); });
    EXPECT_EQ(got, big);
    auto statuses = of_type(IPC_EVENT_SEND_STATUS);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, 0u);
    EXPECT_EQ(of_type(IPC_EVENT_CLOSED).at(0).status, 0u);
}

TEST_F(IpcTest, DroppedConnectionFailsUnsentMessagesThenCloses)
{
    open_echo_server();
    connect();
    auto big = pattern(8 << 20); // more than the socket takes at once
    ipc_iovec_t seg{big.data(), big.size()};
    int ctx = 0;
    ASSERT_EQ(ipc_sendv_v2(conn_, &seg, 1, 1, 0, &ctx), 0u);
    ASSERT_EQ(ipc_sim_drop_connection(conn_, 0x1234), 0u);
    // Refused at once, although the CLOSED event has not been dispatched yet.
    EXPECT_EQ(ipc_sendv_v2(conn_, &seg, 1, 1, 0, &ctx), IPC_ERR_NO_CONN);
    run_until([this] { return has(IPC_EVENT_CLOSED); });
    // CONNECTED, the failed send and CLOSED; the refused second send produces no event.
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[1].type, uint32_t(IPC_EVENT_SEND_STATUS));
    EXPECT_EQ(events_[1].status, IPC_ERR_CLOSED);
    EXPECT_EQ(events_[2].type, uint32_t(IPC_EVENT_CLOSED));
    EXPECT_EQ(events_[2].status, 0x1234u);
}

TEST_F(IpcTest, ChosenFailuresOfTheNextCalls)
{
    open_echo_server();
    connect();
    // This send is accepted with 0 and fails later, through its status event.
    ipc_sim_fail_next(IPC_SIM_SEND_STATUS, 0x77, 1);
    int ctx = 0;
    ASSERT_EQ(send_small(pattern(8), &ctx), 0u);
    // This one fails in the call itself, so it yields no status event and only one is counted
    // below.
    ipc_sim_fail_next(IPC_SIM_SEND, 0x99, 1);
    EXPECT_EQ(send_small(pattern(8), &ctx), 0x99u);
    // The count of 2 covers the next two calls; the third goes through.
    ipc_sim_fail_next(IPC_SIM_DISCONNECT, IPC_ERR_AGAIN, 2);
    EXPECT_EQ(ipc_disconnect_v2(conn_, IPC_DISCONNECT_GRACEFUL), IPC_ERR_AGAIN);
    EXPECT_EQ(ipc_disconnect_v2(conn_, IPC_DISCONNECT_GRACEFUL), IPC_ERR_AGAIN);
    EXPECT_EQ(ipc_disconnect_v2(conn_, IPC_DISCONNECT_GRACEFUL), 0u);
    run_until([this] { return has(IPC_EVENT_CLOSED); });
    release_buffers();
    auto statuses = of_type(IPC_EVENT_SEND_STATUS);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, 0x77u);
    EXPECT_FALSE(has(IPC_EVENT_MSG)); // the failed send wrote nothing
    ipc_sim_stats_t st;
    ipc_sim_get_stats(&st);
    EXPECT_EQ(st.disconnect_calls, 3u);
}

TEST_F(IpcTest, ConnectingWhereNobodyListensReportsRefusal)
{
    // Registers a path where no socket exists: the lookup succeeds and only the connect fails.
    ASSERT_EQ(zarq_register_ipc_service("gone", (dir_ + "/gone.sock").c_str(), HAROLE_ACTIVE), 0u);
    connect("gone");
    auto connected = of_type(IPC_EVENT_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].status, IPC_ERR_CONN_REFUSED);
    EXPECT_EQ(conn_, 0u);
}

TEST_F(IpcTest, PeerAnnouncingAnOversizedMessageIsCutOff)
{
    // A raw peer that sends a header announcing more than the largest message.
    std::string path = dir_ + "/raw.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // With a backlog the kernel completes the connection before accept() is called, so connect()
    // below can finish on this one thread.
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(zarq_register_ipc_service("raw", path.c_str(), HAROLE_ACTIVE), 0u);
    connect("raw");
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // All ones, so the announced length is 4294967295 in either byte order.
    const uint8_t header[4] = {0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(write(peer, header, 4), 4);
    run_until([this] { return has(IPC_EVENT_CLOSED); });
    // The raw peer is still open at this point, so it is the client that ended the connection.
    EXPECT_EQ(of_type(IPC_EVENT_CLOSED).at(0).status, IPC_ERR_PEER_CLOSED);
    EXPECT_FALSE(has(IPC_EVENT_MSG));
    close(peer);
    close(lfd);
}

} // namespace
