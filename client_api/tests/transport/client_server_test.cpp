// The asynchronous API and its transport end to end, against a real orbin-server process.
#include <signal.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "orbin_api_comms.h"

namespace transport_test
{

namespace
{

// The id expected in an ERROR_RESP, which names no particular request; the requests of these tests
// use other ids.
constexpr uint64_t kAllOnes = 0xFFFFFFFFFFFFFFFFull;

// Serializes the message just to learn its length, because the MTU and the unsent bytes are
// compared in encoded bytes. The buffer belongs to the caller, who frees it.
uint32_t encoded_size(const orbin_msg_t &msg)
{
    uint8_t *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(orbin_gpb_serialize_msg(&msg, &buf, &len), 0u);
    free(buf);
    return uint32_t(len);
}

TEST_F(ClientTest, InitThenConnectReportStatusZero)
{
    start_server();
    init_and_connect();
    // Exactly two, in this order: a repeated or stray notification fails here.
    ASSERT_EQ(notifications_.size(), 2u);
    EXPECT_EQ(notifications_[0].type, uint32_t(INIT_STATUS));
    EXPECT_EQ(notifications_[1].type, uint32_t(CONNECT));
}

struct RequestCase {
    uint32_t request_type;
    uint32_t response_type;
};

class EveryRequest : public ClientTest, public ::testing::WithParamInterface<RequestCase>
{
};

TEST_P(EveryRequest, GetsItsMatchingResponseWithItsId)
{
    start_server();
    init_and_connect();
    RequestCase c = GetParam();
    // The id needs more than 32 bits. For a request type of 5 it is 0x1000000005; cut to 32 bits
    // on the way it would come back as 5 and fail the comparison.
    uint64_t id = 0x1000000000ull + c.request_type;
    const Response *r = round_trip(request(c.request_type, id, "uname -a"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, c.response_type);
    EXPECT_EQ(r->request_id, id);
    EXPECT_EQ(r->status, 0u);
    if (c.response_type == APP_EXEC_RESP) {
        EXPECT_EQ(r->exit_code, 0);
        // The server answers with the command as its stdout, so this text has made the trip in
        // both directions.
        EXPECT_EQ(r->stdout_text, "uname -a");
        EXPECT_EQ(r->stderr_text, "");
    } else if (c.response_type == APP_GET_INFO_RESP) {
        EXPECT_EQ(r->conf_state, 1u);
        EXPECT_EQ(r->state, 3u);
    } else if (c.response_type == APP_GET_STATS_RESP) {
        EXPECT_EQ(r->stats,
                  (std::vector<std::string>{"0.50%", "12MiB / 1GiB", "1.2kB / 3.4kB", "0B / 0B", "1.17%", "3"}));
    }
    // The one response is all that came: no second answer and no extra status report for the
    // request.
    EXPECT_EQ(responses_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, EveryRequest,
    ::testing::Values(RequestCase{CLIENT_REG_REQ, CLIENT_REG_RESP}, RequestCase{CLIENT_UNREG_REQ, CLIENT_UNREG_RESP},
                      RequestCase{APP_REG_REQ, APP_REG_RESP}, RequestCase{APP_UNREG_REQ, APP_UNREG_RESP},
                      RequestCase{APP_ACTIVATE_REQ, APP_ACTIVATE_RESP},
                      RequestCase{APP_DEACTIVATE_REQ, APP_DEACTIVATE_RESP}, RequestCase{APP_START_REQ, APP_START_RESP},
                      RequestCase{APP_STOP_REQ, APP_STOP_RESP}, RequestCase{APP_KILL_REQ, APP_KILL_RESP},
                      RequestCase{APP_COPY_REQ, APP_COPY_RESP}, RequestCase{APP_EXEC_REQ, APP_EXEC_RESP},
                      RequestCase{APP_GET_INFO_REQ, APP_GET_INFO_RESP},
                      RequestCase{APP_GET_STATS_REQ, APP_GET_STATS_RESP},
                      RequestCase{APP_SET_PORTS_PRIORITY_REQ, APP_SET_PORTS_PRIORITY_RESP}));

TEST_F(ClientTest, ServerStatusIsPassedOn)
{
    // The server answers with this status, and the client has to hand it on as it is, not turn it
    // into a code of its own.
    start_server({"--status", "0x4F7A1234"});
    init_and_connect();
    const Response *r = round_trip(request(APP_START_REQ, 5));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 0x4F7A1234u);
}

TEST_F(ClientTest, MessageOfTheMtuGoesSmallAndOneByteMoreGoesAsAVector)
{
    start_server();
    init_and_connect();
    std::string command(300, 'c');
    orbin_msg_t msg = request(APP_EXEC_REQ, 1, command);
    // The MTU is set from the measured size, so the test sits exactly on the boundary whatever the
    // encoding adds to the 300 characters.
    uint32_t size = encoded_size(msg);

    ipc_sim_set_mtu(size);
    const Response *r = round_trip(msg);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->stdout_text, command);
    EXPECT_EQ(stats().small_sends, 1u);
    EXPECT_EQ(stats().vector_sends, 0u);

    ipc_sim_set_mtu(size - 1);
    // With the old id, round_trip would find the first response and return at once. Ids 1 and 2
    // take the same number of bytes, so the message is still one byte over the new MTU.
    msg.req.request_id = 2;
    r = round_trip(msg);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->stdout_text, command);
    // The counters add up over the test: small sends staying at 1 shows that the second message
    // went as a vector only.
    EXPECT_EQ(stats().small_sends, 1u);
    EXPECT_EQ(stats().vector_sends, 1u);
}

TEST_F(ClientTest, OneMebibyteRequestAndAnswerArriveIntact)
{
    start_server();
    init_and_connect();
    std::string command(1 << 20, '\0');
    // The period of 26 divides no power of two, so blocks that change places show up. With
    // 4096-byte blocks, the second one starts at letter 4096 % 26 = 14, an 'o', where the first
    // starts with 'a'.
    for (size_t i = 0; i < command.size(); ++i)
        command[i] = char('a' + i % 26);
    const Response *r = round_trip(request(APP_EXEC_REQ, 9, command));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->stdout_text, command);
    // The answer is above the MTU: the IPC library asked the client for memory, which the
    // connection keeps until it closes.
    EXPECT_EQ(stats().alloc_requests, 1u);
    EXPECT_EQ(stats().vector_sends, 1u);
    // Disconnects here and not in TearDown, because the release of the memory can be checked only
    // once the connection has closed.
    ASSERT_EQ(orbin_disconnect_async(), 0u);
    ASSERT_TRUE(run_until([] { return ipc_sim_connections(nullptr, 0) == 0; }));
    EXPECT_EQ(stats().release_requests, 1u);
    EXPECT_EQ(stats().unhandled_events, 0u);
}

TEST_F(ClientTest, SendOrDisconnectBeforeConnectingIsNotConnected)
{
    start_server();
    init();
    orbin_msg_t msg = request(APP_KILL_REQ, 3);
    // The refusal is the return value; no SEND_FAILED follows it, as the empty responses_ shows
    // after the drain.
    EXPECT_EQ(orbin_send_msg_async(&msg), ORBIN_ERR_NOT_CONNECTED);
    EXPECT_EQ(orbin_disconnect_async(), ORBIN_ERR_NOT_CONNECTED);
    drain(); // nothing may follow
    EXPECT_TRUE(notifications_of(DISCONNECT).empty());
    EXPECT_TRUE(responses_.empty());
    EXPECT_EQ(stats().small_sends + stats().vector_sends, 0u);
}

TEST_F(ClientTest, ServerClosingGivesDisconnectThenNotConnectedUntilANewConnect)
{
    start_server({"--close-after", "1"});
    init_and_connect();
    ASSERT_NE(round_trip(request(APP_START_REQ, 1)), nullptr);
    ASSERT_TRUE(run_until([this] { return !notifications_of(DISCONNECT).empty(); }));
    EXPECT_EQ(notifications_of(DISCONNECT)[0].status, IPC_ERR_PEER_CLOSED);
    orbin_msg_t msg = request(APP_STOP_REQ, 2);
    EXPECT_EQ(orbin_send_msg_async(&msg), ORBIN_ERR_NOT_CONNECTED);
    // Sent a second time to show that the first refusal left the state as it was.
    EXPECT_EQ(orbin_send_msg_async(&msg), ORBIN_ERR_NOT_CONNECTED);

    ASSERT_EQ(orbin_connect_async(), 0u);
    // The first CONNECT is still recorded, so the new one makes two.
    ASSERT_TRUE(run_until([this] { return notifications_of(CONNECT).size() == 2; }));
    EXPECT_EQ(notifications_of(CONNECT)[1].status, 0u);
    const Response *r = round_trip(request(APP_STOP_REQ, 3));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, uint32_t(APP_STOP_RESP));
    // The refused request was not kept back and sent on the new connection.
    EXPECT_TRUE(responses_for(2).empty());
}

// The old connection is still writing a large request to a server that reads nothing (stopped)
// when the application disconnects and connects again at once: the new connection opens
// first, and the old one's closed event arrives only once the server reads again.
TEST_F(ClientTest, ReconnectWhileTheOldConnectionDrainsKeepsTheNewOne)
{
    start_server();
    init_and_connect();
    ipc_conn_hdl_t old_conn = 0;
    ASSERT_EQ(ipc_sim_connections(&old_conn, 1), 1u);
    // The server has to stop before the large send; otherwise it might read the request and let
    // the old connection close before the new one opens.
    ASSERT_TRUE(server_->pause());
    orbin_msg_t big = request(APP_EXEC_REQ, 50, std::string(4 << 20, 'q'));
    ASSERT_EQ(orbin_send_msg_async(&big), 0u);
    ASSERT_EQ(orbin_disconnect_async(), 0u);
    ASSERT_EQ(orbin_connect_async(), 0u);
    ASSERT_TRUE(run_until([this] { return notifications_of(CONNECT).size() == 2; }));
    EXPECT_EQ(notifications_of(CONNECT)[1].status, 0u);
    ipc_conn_hdl_t conns[2] = {};
    ASSERT_EQ(ipc_sim_connections(conns, 2), 2u); // the old one still drains
    // The older connection is expected first in the list, which shows that the handle still open
    // is the one from before the disconnect.
    EXPECT_EQ(conns[0], old_conn);

    ASSERT_TRUE(server_->resume());
    // A count of one alone would not do: the handle must also differ from the old one, or the
    // wrong connection would have survived.
    ASSERT_TRUE(run_until([&] { return ipc_sim_connections(conns, 2) == 1 && conns[0] != old_conn; }));
    drain();
    EXPECT_EQ(notifications_of(CONNECT).size(), 2u);
    // The end of the old connection stays unreported. The application already has its new CONNECT,
    // and a DISCONNECT now would read as the loss of that connection.
    EXPECT_TRUE(notifications_of(DISCONNECT).empty());
    EXPECT_TRUE(responses_for(50).empty()); // written in full (no SEND_FAILED); its answer went nowhere
    const Response *r = round_trip(request(APP_START_REQ, 51)); // on the new connection
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, uint32_t(APP_START_RESP));

    ASSERT_EQ(orbin_disconnect_async(), 0u);
    ASSERT_TRUE(run_until([] { return ipc_sim_connections(nullptr, 0) == 0; }));
    // The single DISCONNECT of the whole test belongs to the new connection.
    EXPECT_EQ(notifications_of(DISCONNECT).size(), 1u);
}

TEST_F(ClientTest, FailedSendStatusGivesExactlyOneSendFailed)
{
    start_server();
    init_and_connect();
    // The fault hits the status reported after the send and not the call itself, so the send below
    // returns 0 and the failure arrives through the response callback.
    ipc_sim_fail_next(IPC_SIM_SEND_STATUS, 0x875A1100, 1);
    orbin_msg_t failing = request(APP_ACTIVATE_REQ, 77);
    ASSERT_EQ(orbin_send_msg_async(&failing), 0u);
    ASSERT_NE(round_trip(request(APP_ACTIVATE_REQ, 78)), nullptr); // everything before it has arrived
    auto failed = responses_for(77);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].type, uint32_t(SEND_FAILED));
    EXPECT_EQ(failed[0].status, 0x875A1100u);
    ASSERT_EQ(responses_for(78).size(), 1u);
    EXPECT_EQ(responses_for(78)[0].type, uint32_t(APP_ACTIVATE_RESP)); // a good send reports no status
}

TEST_F(ClientTest, SendRefusedByTheTransportIsReturnedAndReleased)
{
    start_server();
    init_and_connect();
    orbin_msg_t small = request(APP_ACTIVATE_REQ, 40);
    orbin_msg_t large = request(APP_EXEC_REQ, 41, std::string(4000, 'x'));
    // The count of 2 makes both sends below fail, the small and the large one; the third request
    // then shows that the connection outlived the refusals.
    ipc_sim_fail_next(IPC_SIM_SEND, 0x875A1300, 2);
    EXPECT_EQ(orbin_send_msg_async(&small), 0x875A1300u);
    EXPECT_EQ(orbin_send_msg_async(&large), 0x875A1300u);
    ASSERT_NE(round_trip(request(APP_ACTIVATE_REQ, 42)), nullptr);
    // The caller has the failure as a return value already, so no SEND_FAILED may repeat it.
    EXPECT_TRUE(responses_for(40).empty());
    EXPECT_TRUE(responses_for(41).empty());
    EXPECT_EQ(stats().unsent_bytes, encoded_size(small)); // the failed small send gave its buffer back
}

struct BadAnswerCase {
    const char *option;
    uint32_t status;
};

class BadAnswer : public ClientTest, public ::testing::WithParamInterface<BadAnswerCase>
{
};

TEST_P(BadAnswer, GivesErrorRespWithIdAllOnes)
{
    start_server({GetParam().option});
    init_and_connect();
    orbin_msg_t msg = request(APP_GET_STATS_REQ, 12);
    // round_trip would not do here: it waits for a response with id 12, and the error carries
    // another id.
    ASSERT_EQ(orbin_send_msg_async(&msg), 0u);
    ASSERT_TRUE(run_until([this] { return !responses_.empty(); }));
    ASSERT_EQ(responses_.size(), 1u);
    EXPECT_EQ(responses_[0].type, uint32_t(ERROR_RESP));
    EXPECT_EQ(responses_[0].request_id, kAllOnes);
    EXPECT_EQ(responses_[0].status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Faults, BadAnswer,
                         ::testing::Values(BadAnswerCase{"--undecodable", ORBIN_ERR_UNDECODABLE_MSG},
                                           BadAnswerCase{"--missing-member", ORBIN_ERR_INVALID_MSG}));

// Requests sent in full whose answers cannot come any more, because the server closed the
// connection or died: each gets one SEND_FAILED with ORBIN_ERR_NOT_CONNECTED, in the order
// they were sent, before the DISCONNECT. When the client disconnects itself they end with
// the DISCONNECT it asked for, without a response.
enum class Ending { ServerCloses, ServerKilled, ClientDisconnects };

struct ServerGoneCase {
    const char *name;
    std::vector<std::string> options;
    Ending ending; // what ends the connection once both sends have reported their status
};

class ServerGone : public ClientTest, public ::testing::WithParamInterface<ServerGoneCase>
{
};

TEST_P(ServerGone, RequestsInFlightFailBeforeTheDisconnect)
{
    start_server(GetParam().options);
    init_and_connect();
    // One short and one long request, so that requests of both sizes are waiting for an answer
    // when the connection ends.
    orbin_msg_t first = request(APP_GET_INFO_REQ, 21), second = request(APP_EXEC_REQ, 22, std::string(4000, 'x'));
    // A snapshot, so that the wait below counts only these two sends. Ending the connection before
    // both have reported would test requests that were not sent in full, which is another case.
    uint64_t statuses = stats().send_statuses;
    ASSERT_EQ(orbin_send_msg_async(&first), 0u);
    ASSERT_EQ(orbin_send_msg_async(&second), 0u);
    ASSERT_TRUE(run_until([&] { return stats().send_statuses >= statuses + 2; })); // both written: status 0
    if (GetParam().ending == Ending::ServerKilled) {
        ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);
        (void)server_->stop(); // reaps it; it did not exit cleanly
    } else if (GetParam().ending == Ending::ClientDisconnects) {
        ASSERT_EQ(orbin_disconnect_async(), 0u);
    }
    ASSERT_TRUE(run_until([this] { return !notifications_of(DISCONNECT).empty(); }));
    // Runs what is still ready after the DISCONNECT, so that a late or repeated response is
    // recorded before the counts are checked.
    drain();
    if (GetParam().ending == Ending::ClientDisconnects) {
        EXPECT_TRUE(responses_.empty());
        return;
    }
    ASSERT_EQ(responses_.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(responses_[i].type, uint32_t(SEND_FAILED));
        // The ids follow the order of sending: 21 for i = 0, then 22 for i = 1.
        EXPECT_EQ(responses_[i].request_id, uint64_t(21 + i));
        EXPECT_EQ(responses_[i].status, ORBIN_ERR_NOT_CONNECTED);
    }
    // A single entry also shows that there was only one DISCONNECT.
    EXPECT_EQ(responses_at_disconnect_, std::vector<size_t>{2}); // both came before the DISCONNECT
    // The killed server has been reaped above. Left in place, TearDown would stop it again and
    // expect a clean exit.
    if (GetParam().ending == Ending::ServerKilled)
        server_.reset();
}

// A silent server reads requests and answers none, which keeps both in flight. In the first case
// it closes by itself after the second request; in the others the test ends the connection.
INSTANTIATE_TEST_SUITE_P(
    Ends, ServerGone,
    ::testing::Values(ServerGoneCase{"ClosesAfterReading", {"--silent", "--close-after", "2"}, Ending::ServerCloses},
                      ServerGoneCase{"Killed", {"--silent"}, Ending::ServerKilled},
                      ServerGoneCase{"ClientDisconnects", {"--silent"}, Ending::ClientDisconnects}),
    [](const auto &info) { return info.param.name; });

// Every entry point refuses a missing argument with ORBIN_ERR_INVALID_ARG and changes nothing,
// before initialisation and with a connection alike.
TEST_F(ClientTest, NullArgumentsAreRefusedAtEveryEntryPoint)
{
    orbin_msg_t msg = request(APP_START_REQ, 5);
    orbin_msg_t out{};
    // no_buf gives the send calls a valid pointer to a null buffer. With a length of five, that
    // describes bytes which do not exist.
    uint8_t *buf = nullptr, *no_buf = nullptr;
    size_t len = 0, five = 5;
    const uint8_t bytes[] = {0x08, 0x02};
    orbin_init_params_t no_evm = params_;
    no_evm.evm = nullptr;
    orbin_comms_end_point_t ep{};
    // Complete except for send_cb, so the refusal can come from that one member only.
    orbin_comms_init_params_t comms{evm_, orbin_api_init_cb, orbin_api_connected_cb, orbin_api_closed_cb,
                                    orbin_api_msg_cb, nullptr /* send_cb */, nullptr};
    // The lambdas capture by reference: all calls in both rounds share buf, len and ep, and the
    // checks after each round see whatever any of them changed.
    const std::vector<std::pair<const char *, std::function<uint32_t()>>> calls = {
        {"orbin_init_async(NULL)", [] { return orbin_init_async(nullptr); }},
        {"orbin_init_async(no evm)", [&] { return orbin_init_async(&no_evm); }},
        {"orbin_send_msg_async(NULL)", [] { return orbin_send_msg_async(nullptr); }},
        {"orbin_gpb_serialize_msg(NULL msg)", [&] { return orbin_gpb_serialize_msg(nullptr, &buf, &len); }},
        {"orbin_gpb_serialize_msg(NULL buf)", [&] { return orbin_gpb_serialize_msg(&msg, nullptr, &len); }},
        {"orbin_gpb_serialize_msg(NULL len)", [&] { return orbin_gpb_serialize_msg(&msg, &buf, nullptr); }},
        {"orbin_gpb_deserialize_msg(NULL bytes)", [&] { return orbin_gpb_deserialize_msg(nullptr, 2, &out); }},
        {"orbin_gpb_deserialize_msg(NULL msg)", [&] { return orbin_gpb_deserialize_msg(bytes, 2, nullptr); }},
        {"orbin_comms_init(NULL end point)", [&] { return orbin_comms_init(nullptr, &comms); }},
        {"orbin_comms_init(NULL params)", [&] { return orbin_comms_init(&ep, nullptr); }},
        {"orbin_comms_init(no send_cb)", [&] { return orbin_comms_init(&ep, &comms); }},
        {"orbin_comms_connect(NULL)", [] { return orbin_comms_connect(nullptr); }},
        {"orbin_comms_disconnect(NULL)", [] { return orbin_comms_disconnect(nullptr); }},
        {"orbin_comms_send(NULL end point)", [&] { return orbin_comms_send(nullptr, &no_buf, &len, nullptr); }},
        {"orbin_comms_send(NULL buf)", [&] { return orbin_comms_send(&ep, nullptr, &len, nullptr); }},
        {"orbin_comms_send(NULL len)", [&] { return orbin_comms_send(&ep, &no_buf, nullptr, nullptr); }},
        {"orbin_comms_send(5 bytes at NULL)", [&] { return orbin_comms_send(&ep, &no_buf, &five, nullptr); }},
    };
    start_server();
    // The round without a connection has to come first, since init_and_connect changes the
    // process-wide client for the rest of the test.
    for (bool connected : {false, true}) {
        if (connected)
            init_and_connect();
        for (const auto &[name, call] : calls)
            EXPECT_EQ(call(), ORBIN_ERR_INVALID_ARG) << name << (connected ? ", connected" : ", before init");
        orbin_gpb_free_contents(nullptr); // nothing to free
        // Still null: none of the refused serialize calls left a buffer behind.
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(ep.evm, nullptr); // untouched
    }
    const Response *r = round_trip(msg); // the client is as it was
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, uint32_t(APP_START_RESP));
}

TEST_F(ClientTest, DisconnectAnsweredTwiceWithRetryIsRetried)
{
    start_server();
    init_and_connect();
    // The first two disconnect calls get the retry code and the third goes through, which makes
    // the 3 calls counted below.
    ipc_sim_fail_next(IPC_SIM_DISCONNECT, 0x875A8E00, 2);
    EXPECT_EQ(orbin_disconnect_async(), 0u);
    // Read before anything is dispatched, so the retries took place inside orbin_disconnect_async
    // itself.
    EXPECT_EQ(stats().disconnect_calls, 3u);
    ASSERT_TRUE(run_until([this] { return !notifications_of(DISCONNECT).empty(); }));
    EXPECT_EQ(notifications_of(DISCONNECT)[0].status, 0u);
    EXPECT_EQ(orbin_disconnect_async(), ORBIN_ERR_NOT_CONNECTED);
}

struct UnusableEntryCase {
    const char *name;
    std::vector<std::string> server_options;
    ipc_sim_lookup_answer_t answer;
    uint32_t code;
};

class UnusableDirectoryEntry : public ClientTest, public ::testing::WithParamInterface<UnusableEntryCase>
{
};

TEST_P(UnusableDirectoryEntry, IsRefusedWithItsCodeAndNothingIsAttempted)
{
    start_server(GetParam().server_options);
    init();
    // Set after init, just before the call that looks the service up. The code is that call's
    // return value, so no CONNECT may follow and no connection may be open.
    ipc_sim_set_lookup_answer(GetParam().answer);
    EXPECT_EQ(orbin_connect_async(), GetParam().code);
    drain();
    EXPECT_TRUE(notifications_of(CONNECT).empty());
    EXPECT_EQ(ipc_sim_connections(nullptr, 0), 0u);
}

// The standby case uses the server's real registration, made with another role; the other two
// start a normal server and replace the answer of the lookup.
INSTANTIATE_TEST_SUITE_P(
    Entries, UnusableDirectoryEntry,
    ::testing::Values(
        UnusableEntryCase{"Standby", {"--role", "standby"}, IPC_SIM_LOOKUP_REGISTRATION, ORBIN_ERR_SERVICE_NOT_ACTIVE},
        UnusableEntryCase{"NoResult", {}, IPC_SIM_LOOKUP_NO_RESULT, ORBIN_ERR_SERVICE_NOT_FOUND},
        UnusableEntryCase{"NegativeLength", {}, IPC_SIM_LOOKUP_NEGATIVE_LENGTH, ORBIN_ERR_SERVICE_BAD_ENDPOINT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, ConnectWithoutARegisteredServerGivesTheLookupStatus)
{
    // The server is registered under another name, so the directory answers but has no entry for
    // the client's service. The lookup's own code is returned unchanged.
    start_server({"--service", "other"});
    init();
    EXPECT_EQ(orbin_connect_async(), ZARQ_ERR_NOT_FOUND);
}

TEST_F(ClientTest, UnreachableDirectoryAtInitialisationIsMapped)
{
    // Each fault lasts for one call, so the next initialisation starts afresh and meets only its
    // own fault.
    ipc_sim_fail_next(IPC_SIM_ZARQ_INIT, 0xA124F200, 1);
    EXPECT_EQ(orbin_init_async(&params_), ORBIN_ERR_ZARQ_INIT);
    ipc_sim_fail_next(IPC_SIM_INIT, 0x875A1500, 1);
    EXPECT_EQ(orbin_init_async(&params_), 0x875A1500u);
    // The same step fails as in the first attempt but with another code, which comes back as it
    // is: the mapping covers particular codes, not every failure of this step.
    ipc_sim_fail_next(IPC_SIM_ZARQ_INIT, 0xA1240100, 1);
    EXPECT_EQ(orbin_init_async(&params_), 0xA1240100u);
    drain();
    // A failed initialisation is reported by its return value alone, without an INIT_STATUS.
    EXPECT_TRUE(notifications_.empty());
}

TEST_F(ClientTest, SendingAResponseRecordIsInvalid)
{
    start_server();
    init_and_connect();
    orbin_msg_t msg{};
    msg.msg_type = ORBIN_MSG_TYPE_RESP;
    msg.resp.type = APP_START_RESP;
    EXPECT_EQ(orbin_send_msg_async(&msg), ORBIN_ERR_INVALID_MSG);
    orbin_msg_t bad_type = request(APP_START_REQ, 1);
    // The rest is a well-formed start request, so the type alone causes the refusal.
    bad_type.req.type = 14;
    EXPECT_EQ(orbin_send_msg_async(&bad_type), ORBIN_ERR_INVALID_MSG);
    drain();
    EXPECT_TRUE(responses_.empty());
    // Neither message got as far as a send: both were refused before anything was written.
    EXPECT_EQ(stats().small_sends + stats().vector_sends, 0u);
}

TEST_F(ClientTest, WithoutCallbacksEverythingIsDropped)
{
    start_server();
    // The recording callbacks are installed first and then replaced by null ones: a client
    // that went on calling the old ones would show in the recordings.
    ASSERT_NO_FATAL_FAILURE(init());
    // Removes the INIT_STATUS of the first initialisation, so that anything found at the end came
    // through the old callbacks after they were replaced.
    notifications_.clear();
    orbin_init_params_t silent = params_;
    silent.notif_cb = nullptr;
    silent.resp_cb = nullptr;
    ASSERT_EQ(orbin_init_async(&silent), 0u);
    drain(); // INIT_STATUS
    ASSERT_EQ(orbin_connect_async(), 0u);
    orbin_msg_t msg = request(APP_START_REQ, 1);
    // No callback can announce the connection, so the send itself is tried until it is accepted.
    // The refused tries send nothing, which is why exactly one answer is awaited next.
    ASSERT_TRUE(run_until([&] { return orbin_send_msg_async(&msg) == 0; })); // once CONNECT has passed
    ASSERT_TRUE(run_until([this] { return stats().messages_received == 1; }));
    // The test has to disconnect by itself: with no callback recording the DISCONNECT, the wait in
    // TearDown would run into its deadline.
    ASSERT_EQ(orbin_disconnect_async(), 0u);
    ASSERT_TRUE(run_until([] { return ipc_sim_connections(nullptr, 0) == 0; })); // DISCONNECT
    EXPECT_TRUE(notifications_.empty());
    EXPECT_TRUE(responses_.empty());
}

} // namespace

} // namespace transport_test
