/*
 * Runs the client from the test's own thread: a call starts an operation, and run_until dispatches
 * the event manager until the outcome shows. The two static callbacks get the fixture as their
 * context and append copies to notifications_ and responses_, which the query methods filter by
 * type or id. start_server has to come before a connect, because it sets the directory in which
 * the client finds the server. TearDown goes the other way round: connections end first, then the
 * server, and the event manager goes last, since the waits need it.
 */
#include "client_fixture.h"

#include <stdlib.h>

#include <chrono>

namespace transport_test
{

namespace
{

constexpr auto kWait = std::chrono::seconds(10);

} // namespace

void ClientTest::record_notif(const orbin_notif_t *notif, void *ctx)
{
    auto *test = static_cast<ClientTest *>(ctx);
    test->notifications_.push_back(*notif);
    // notifications_ and responses_ hold no order between each other, so the number of responses
    // so far is kept here; a test can then tell what came before the DISCONNECT.
    if (notif->type == DISCONNECT)
        test->responses_at_disconnect_.push_back(test->responses_.size());
}

void ClientTest::record_resp(const orbin_resp_t *resp, void *ctx)
{
    Response r;
    r.type = resp->type;
    r.request_id = resp->request_id;
    r.status = resp->status;
    // A null member becomes "<null>", which keeps a missing string apart from an empty one.
    auto text = [](const char *s) { return s ? std::string(s) : std::string("<null>"); };
    switch (resp->type) {
    case APP_EXEC_RESP:
        r.exit_code = resp->app_exec.exit_code;
        r.stdout_text = text(resp->app_exec.stdout);
        r.stderr_text = text(resp->app_exec.stderr);
        break;
    case APP_GET_INFO_RESP:
        r.conf_state = resp->app_get_info.conf_state;
        r.state = resp->app_get_info.state;
        break;
    case APP_GET_STATS_RESP: {
        const auto &s = resp->app_get_stats;
        r.stats = {text(s.cpu_perc), text(s.mem_usage), text(s.net_io),
                   text(s.block_io), text(s.mem_perc),  text(s.pids)};
        break;
    }
    default:
        break;
    }
    static_cast<ClientTest *>(ctx)->responses_.push_back(r);
}

void ClientTest::SetUp()
{
    ipc_sim_reset();
    evm_ = evm_create();
    ASSERT_NE(evm_, nullptr);
    params_ = orbin_init_params_t{evm_, &record_notif, this, &record_resp, this};
}

void ClientTest::TearDown()
{
    // The client is process-wide: leave it without a connection for the next test.
    size_t disconnects = notifications_of(DISCONNECT).size();
    // Zero means a disconnect has started and one more DISCONNECT is due. The test may have
    // recorded some already, hence the comparison with the count taken before the call.
    if (orbin_disconnect_async() == 0) {
        EXPECT_TRUE(run_until([&] { return notifications_of(DISCONNECT).size() > disconnects; }));
    }
    // Connections still reporting their end (a refused attempt, a dropped one) finish here.
    EXPECT_TRUE(run_until([] { return ipc_sim_connections(nullptr, 0) == 0; }));
    if (server_) {
        EXPECT_TRUE(server_->stop()) << "orbin-server did not exit cleanly";
    }
    server_.reset();
    // Read only after the connections have ended, because a connection may hold a buffer until it
    // closes.
    EXPECT_EQ(stats().buffers_live, 0u);
    evm_destroy(evm_);
    unsetenv("ORBIN_PLATFORM_DIR");
}

void ClientTest::start_server(const std::vector<std::string> &options)
{
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->ready()) << "orbin-server did not get ready";
    // The last argument overwrites the value of an earlier server, so a test that starts a second
    // one reaches the new directory.
    setenv("ORBIN_PLATFORM_DIR", server_->platform_dir().c_str(), 1);
}

void ClientTest::init()
{
    ASSERT_EQ(orbin_init_async(&params_), 0u);
    ASSERT_TRUE(run_until([this] { return !notifications_of(INIT_STATUS).empty(); }));
    ASSERT_EQ(notifications_of(INIT_STATUS).at(0).status, 0u);
}

void ClientTest::init_and_connect()
{
    ASSERT_NO_FATAL_FAILURE(init());
    // Counted before the call, so that a CONNECT recorded earlier cannot end the wait.
    size_t before = notifications_of(CONNECT).size();
    ASSERT_EQ(orbin_connect_async(), 0u);
    ASSERT_TRUE(run_until([&] { return notifications_of(CONNECT).size() > before; }));
    ASSERT_EQ(notifications_of(CONNECT).back().status, 0u);
}

bool ClientTest::run_until(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The short wait brings the condition and the deadline round again even when no event
        // comes. A negative result ends the wait at once as a failure.
        if (evm_dispatch(evm_, 10) < 0)
            return false;
    }
    return true;
}

void ClientTest::drain()
{
    while (evm_dispatch(evm_, 0) > 0) {
    }
}

const Response *ClientTest::round_trip(const orbin_msg_t &request)
{
    uint64_t id = request.req.request_id;
    EXPECT_EQ(orbin_send_msg_async(&request), 0u);
    if (!run_until([&] { return !responses_for(id).empty(); }))
        return nullptr;
    // The result points into responses_: it is valid only until another response is recorded or
    // the vector is cleared.
    for (const Response &r : responses_)
        if (r.request_id == id)
            return &r;
    return nullptr;
}

char *ClientTest::keep(const std::string &text)
{
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid. In a vector, short strings stored inside the string object would move.
    return kept_.emplace_back(text).data();
}

orbin_msg_t ClientTest::request(uint32_t type, uint64_t request_id, const std::string &command)
{
    orbin_msg_t msg{};
    msg.msg_type = ORBIN_MSG_TYPE_REQ;
    orbin_req_t &req = msg.req;
    req.type = type;
    req.request_id = request_id;
    switch (type) {
    case CLIENT_REG_REQ:
    case CLIENT_UNREG_REQ:
        req.client_reg.client_id = keep("client-1");
        break;
    case APP_REG_REQ:
        req.app_reg = {keep("app-1"), keep("image:1"), keep("/bin/run"), keep("--opt")};
        break;
    case APP_COPY_REQ:
        req.app_copy = {keep("fs1"), keep("/src"), keep("fs2"), keep("/dst")};
        break;
    case APP_EXEC_REQ:
        req.app_exec = {keep("app-1"), keep(command)};
        break;
    case APP_SET_PORTS_PRIORITY_REQ:
        req.app_set_ports_priority = {keep("app-1"), 2, 3, keep("tcp:80")};
        break;
    default: // the requests whose body is the application id alone
        req.app_unreg.app_id = keep("app-1");
        break;
    }
    return msg;
}

std::vector<orbin_notif_t> ClientTest::notifications_of(uint32_t type) const
{
    std::vector<orbin_notif_t> out;
    for (const orbin_notif_t &n : notifications_)
        if (n.type == type)
            out.push_back(n);
    return out;
}

std::vector<Response> ClientTest::responses_for(uint64_t request_id) const
{
    std::vector<Response> out;
    for (const Response &r : responses_)
        if (r.request_id == request_id)
            out.push_back(r);
    return out;
}

ipc_sim_stats_t ClientTest::stats() const
{
    ipc_sim_stats_t s;
    ipc_sim_get_stats(&s);
    return s;
}

} // namespace transport_test
