// The transport's event callback and the library's steps called directly, on an end point of
// the test's own: what each IPC event does, and the assertions that end the process when the
// platform breaks its contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ipc_sim.h"
#include "orbin_api_comms.h"
#include "orbin_async_api.h"
#include "server_process.h"

namespace transport_test
{

namespace
{

struct Call {
    std::string what;
    // For a "msg" call this is the length of the message, not a status.
    uint32_t status;
    ipc_conn_hdl_t handle_seen; // the end point's handle during the callback
};

// The callbacks are lambdas without captures, so they can only reach the test's state through
// globals. SetUp empties the list before each test.
std::vector<Call> g_calls;
orbin_comms_end_point_t *g_ep = nullptr;

void record(const char *what, uint32_t status)
{
    // The handle is copied at the moment of the call, which lets a test tell whether the end point
    // was updated before or after its callback ran.
    g_calls.push_back({what, status, g_ep ? g_ep->conn_hdl : 0});
}

// A complete set of callbacks, each recording its own name. The Fatal cases take it and clear a
// single entry.
orbin_comms_init_params_t recording_params()
{
    return orbin_comms_init_params_t{
        nullptr,
        [](uint32_t status, void *) { record("init", status); },
        [](uint32_t status, void *) { record("connected", status); },
        [](uint32_t status, void *) { record("closed", status); },
        [](const uint8_t *, size_t len, void *) { record("msg", uint32_t(len)); },
        [](uint32_t status, void *, void *) { record("send", status); },
        nullptr,
    };
}

class CallbackSteps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_calls.clear();
        orbin_comms_init_params_t params = recording_params();
        orbin_comms_init_end_point(&ep_, &params);
        g_ep = &ep_;
    }
    // ep_ is destroyed with the fixture, so the global must not keep pointing at it.
    void TearDown() override { g_ep = nullptr; }

    // Calls the transport's callback the way the platform would. The result starts as unhandled,
    // so a callback that never sets it is reported as such.
    uint32_t deliver(void *event, ipc_conn_hdl_t handle = 0)
    {
        uint32_t result = IPC_EVENT_UNHANDLED, reserved = 0;
        orbin_aipc_cb(handle, 0, event, &ep_, &result, &reserved);
        return result;
    }

    orbin_comms_end_point_t ep_{};
};

class IgnoredEvent : public CallbackSteps, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(IgnoredEvent, ChangesNothingAndCallsNothing)
{
    ep_.conn_hdl = 42;
    orbin_comms_end_point_t before = ep_;
    uint8_t event[320];
    // Filling the whole event with a pattern makes any write to it show in the comparison below;
    // only the type at its start is meaningful. The type is copied in with memcpy because a byte
    // array need not be aligned for a uint32_t.
    memset(event, 0xAB, sizeof event);
    uint32_t type = GetParam();
    memcpy(event, &type, sizeof type);
    uint8_t event_before[sizeof event];
    memcpy(event_before, event, sizeof event);

    EXPECT_EQ(deliver(event, 42), 0u);
    EXPECT_EQ(memcmp(&ep_, &before, sizeof ep_), 0);
    EXPECT_EQ(memcmp(event, event_before, sizeof event), 0);
    EXPECT_TRUE(g_calls.empty());
}

// These types are accepted silently, unlike 1, 2, 3, 6, 7, 9 and 11, which end the process in the
// Fatal cases below.
INSTANTIATE_TEST_SUITE_P(Types, IgnoredEvent, ::testing::Values(5u, 12u, 13u, 14u, 17u, 255u));

TEST_F(CallbackSteps, AllocationRequestGivesZeroFilledMemoryAndReleaseTakesItBack)
{
    ipc_event_mem_t ev{};
    ev.type = IPC_EVENT_ALLOC_REQ;
    ev.size = 4096;
    EXPECT_EQ(deliver(&ev), 0u);
    ASSERT_NE(ev.ptr, nullptr);
    const auto *bytes = static_cast<const uint8_t *>(ev.ptr);
    EXPECT_EQ(std::count(bytes, bytes + ev.size, 0), 4096);

    // The same event is used again, so ptr still names the block that the allocation returned.
    ev.type = IPC_EVENT_RELEASE_REQ;
    EXPECT_EQ(deliver(&ev), 0u);
    EXPECT_EQ(ev.ptr, nullptr); // kept by the end point until its connection closes
    EXPECT_TRUE(g_calls.empty());

    ipc_event_closed_t closed{};
    closed.type = IPC_EVENT_CLOSED;
    // Handle 0 equals the end point's own handle, which was never set, so this counts as the
    // current connection closing and is reported, giving the one call expected below.
    deliver(&closed); // and the sanitizer build sees it freed
    EXPECT_EQ(g_calls.size(), 1u);
}

// A closed callback that sends or connects again must find an end point without a connection, so
// the handle has to be 0 by the time it runs.
TEST_F(CallbackSteps, ClosedClearsTheHandleBeforeReporting)
{
    ep_.conn_hdl = 7;
    ipc_event_closed_t ev{};
    ev.type = IPC_EVENT_CLOSED;
    ev.status = 0x55;
    deliver(&ev, 7);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].what, "closed");
    EXPECT_EQ(g_calls[0].status, 0x55u);
    EXPECT_EQ(g_calls[0].handle_seen, 0u);
}

TEST_F(CallbackSteps, ConnectedStoresTheHandleOnlyOnSuccess)
{
    ipc_event_connected_t ev{};
    ev.type = IPC_EVENT_CONNECTED;
    ev.status = IPC_ERR_CONN_REFUSED;
    ev.con_hdl = 0;
    // The event's handle 0 differs from the 9 it is delivered with, and a refused attempt
    // tolerates that. On success the two must match, as the ConnectedWithAnotherHandle case shows.
    deliver(&ev, 9);
    EXPECT_EQ(ep_.conn_hdl, 0u);
    ev.status = 0;
    ev.con_hdl = 9;
    deliver(&ev, 9);
    EXPECT_EQ(ep_.conn_hdl, 9u);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].status, IPC_ERR_CONN_REFUSED);
    EXPECT_EQ(g_calls[1].handle_seen, 9u);
}

// A connection that the current one replaced closes unseen; an attempt that fails while
// another connection is current is answered all the same, and leaves the current one alone.
TEST_F(CallbackSteps, EventsOfAnotherConnectionLeaveTheCurrentOneAlone)
{
    ep_.conn_hdl = 7;
    ipc_event_closed_t closed{};
    closed.type = IPC_EVENT_CLOSED;
    deliver(&closed, 5); // one that 7 replaced, closing late
    EXPECT_TRUE(g_calls.empty());
    ipc_event_connected_t failed{};
    failed.type = IPC_EVENT_CONNECTED;
    failed.status = IPC_ERR_CONN_REFUSED;
    deliver(&failed, 6); // an attempt made while 7 is open, failing
    EXPECT_EQ(ep_.conn_hdl, 7u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].what, "connected");
    EXPECT_EQ(g_calls[0].status, IPC_ERR_CONN_REFUSED);
    EXPECT_EQ(g_calls[0].handle_seen, 7u);
}

TEST_F(CallbackSteps, MessageWhoseBytesCannotBeObtainedIsDropped)
{
    ipc_event_msg_t ev{};
    ev.type = IPC_EVENT_MSG;
    ev.buf_hdl = 0x7777777; // no such buffer
    ev.len = 10;
    // The event still counts as handled, but the message callback is not called, so the
    // application does not learn of the loss.
    EXPECT_EQ(deliver(&ev), 0u);
    EXPECT_TRUE(g_calls.empty());
}

// The buffer and length are passed by address. When there is no connection both must come back
// unchanged, because the caller still owns the buffer and frees it.
TEST_F(CallbackSteps, SendWithoutConnectionLeavesTheBufferWithTheCaller)
{
    auto *buf = static_cast<uint8_t *>(malloc(10));
    uint8_t *given = buf;
    size_t len = 10;
    EXPECT_EQ(orbin_comms_send(&ep_, &buf, &len, nullptr), ORBIN_ERR_NOT_CONNECTED);
    EXPECT_EQ(buf, given);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(orbin_comms_disconnect(&ep_), ORBIN_ERR_NOT_CONNECTED);
    free(buf);
}

// Assertion texts, as glibc prints them.
std::string assertion(const std::string &text)
{
    std::string re = "Assertion `";
    for (char c : text) {
        // EXPECT_DEATH takes a regular expression, so characters with a special meaning are
        // escaped: "a.b" becomes "a\.b" and matches only itself.
        if (strchr("()[]{}.*+?|^$\\", c))
            re += '\\';
        re += c;
    }
    return re + "' failed";
}

// The text is the asserted expression exactly as the library's source spells it, so rewording a
// condition there means changing it here.
struct FatalCase {
    const char *name;
    std::function<void(orbin_comms_end_point_t &)> call;
    const char *text;
};

// Starting from a full set and clearing one callback ensures that the assertion reached is the one
// for that callback.
void init_without(void (*clear)(orbin_comms_init_params_t &))
{
    orbin_comms_end_point_t ep{};
    orbin_comms_init_params_t params = recording_params();
    clear(params);
    orbin_comms_init_end_point(&ep, &params);
}

void deliver_type(orbin_comms_end_point_t &ep, uint32_t type)
{
    uint8_t event[320] = {};
    memcpy(event, &type, sizeof type);
    // Left unset because the call is expected not to return.
    uint32_t result, reserved;
    orbin_aipc_cb(1, 0, event, &ep, &result, &reserved);
}

class Fatal : public CallbackSteps, public ::testing::WithParamInterface<FatalCase>
{
};

TEST_P(Fatal, EndsTheProcessWithItsAssertionText)
{
    // Under an emulator the binary cannot be run again from inside it (the kernel does not know
    // its format): the child is forked instead, which this single-threaded test allows.
    GTEST_FLAG_SET(death_test_style, emulator_command().empty() ? "threadsafe" : "fast");
    // The call runs in a child process, so its effects on ep_ and the recorded calls are not seen
    // by the test itself.
    EXPECT_DEATH(GetParam().call(ep_), assertion(GetParam().text));
}

// The cases need a build with assertions enabled. Where the text is only "FALSE", the case shows
// that an unconditional assertion was hit, but not which one.
INSTANTIATE_TEST_SUITE_P(
    Contracts, Fatal,
    ::testing::Values(FatalCase{"NoInitCb", [](auto &) { init_without([](auto &p) { p.init_cb = nullptr; }); },
                                "init_params->init_cb != NULL"},
                      FatalCase{"NoConnectedCb",
                                [](auto &) { init_without([](auto &p) { p.connected_cb = nullptr; }); },
                                "init_params->connected_cb != NULL"},
                      FatalCase{"NoClosedCb", [](auto &) { init_without([](auto &p) { p.closed_cb = nullptr; }); },
                                "init_params->closed_cb != NULL"},
                      FatalCase{"NoMsgCb", [](auto &) { init_without([](auto &p) { p.msg_cb = nullptr; }); },
                                "init_params->msg_cb != NULL"},
                      FatalCase{"NoSendCb", [](auto &) { init_without([](auto &p) { p.send_cb = nullptr; }); },
                                "init_params->send_cb != NULL"},
                      FatalCase{"DirectoryNotifiesAnotherType",
                                [](auto &ep) {
                                    uint32_t status = 0;
                                    // The entry count is the valid 1, so only the type check can
                                    // fail; the next case keeps the type right and gets the count
                                    // wrong.
                                    orbin_comms_zarq_init_cb(3, &status, &ep, 1);
                                },
                                "type == ZARQ_NOTIFY_IPC_INIT_STATUS"},
                      FatalCase{"DirectoryNotifiesTwoEntries",
                                [](auto &ep) {
                                    uint32_t status[2] = {};
                                    orbin_comms_zarq_init_cb(ZARQ_NOTIFY_IPC_INIT_STATUS, status, &ep, 2);
                                },
                                "num_entries == 1"},
                      FatalCase{"ConnectedWithAnotherHandle",
                                [](auto &ep) {
                                    // The zeroed status means success, which is what makes the
                                    // handles 5 and 6 be compared.
                                    ipc_event_connected_t ev{};
                                    ev.con_hdl = 5;
                                    orbin_comms_aipc_connected(&ep, 6, &ev);
                                },
                                "conn_hdl == connected_notif->con_hdl"},
                      FatalCase{"MtuOfAnUnknownConnection", [](auto &) { orbin_comms_aipc_get_mtu(0x5151); }, "FALSE"},
                      FatalCase{"SendStatusWithoutRequest", [](auto &) { orbin_api_send_cb(0, nullptr, nullptr); },
                                "req_ctx != NULL"},
                      FatalCase{"Event1", [](auto &ep) { deliver_type(ep, 1); }, "FALSE"},
                      FatalCase{"Event2", [](auto &ep) { deliver_type(ep, 2); }, "FALSE"},
                      FatalCase{"Event3", [](auto &ep) { deliver_type(ep, 3); }, "FALSE"},
                      FatalCase{"Event6", [](auto &ep) { deliver_type(ep, 6); }, "FALSE"},
                      FatalCase{"Event7", [](auto &ep) { deliver_type(ep, 7); }, "FALSE"},
                      FatalCase{"Event9", [](auto &ep) { deliver_type(ep, 9); }, "FALSE"},
                      FatalCase{"Event11", [](auto &ep) { deliver_type(ep, 11); }, "FALSE"}),
    [](const ::testing::TestParamInfo<FatalCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace transport_test
