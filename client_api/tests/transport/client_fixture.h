// Fixture of the end-to-end tests: the process-wide client of liborbin_api on an event manager
// of the test's own, with every notification and response it delivers recorded by value.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evm.h"
#include "ipc_sim.h"
#include "orbin_async_api.h"
#include "server_process.h"

namespace transport_test
{

struct Response {
    uint32_t type;
    uint64_t request_id;
    uint32_t status;
    int32_t exit_code = 0;
    std::string stdout_text, stderr_text;
    uint32_t conf_state = 0, state = 0;
    std::vector<std::string> stats; // get-stats: the six strings in order
};

class ClientTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    // Disconnects when connected, stops the server, and checks that no IPC buffer is left.
    void TearDown() override;

    // Starts a server with the options; the client then finds it.
    void start_server(const std::vector<std::string> &options = {});
    // orbin_init_async with the recording callbacks, then waits for INIT_STATUS 0.
    void init();
    // init(), then orbin_connect_async and a wait for CONNECT 0.
    void init_and_connect();
    // Dispatches the event manager until done() holds, for a bounded time.
    bool run_until(const std::function<bool()> &done);
    // A request of any type with every member set; its strings live as long as the fixture.
    orbin_msg_t request(uint32_t type, uint64_t request_id, const std::string &command = "echo hi");
    // Runs what the event manager has ready, until nothing is.
    void drain();
    // Sends a request and waits for the response carrying its id.
    const Response *round_trip(const orbin_msg_t &request);

    std::vector<orbin_notif_t> notifications_of(uint32_t type) const;
    std::vector<Response> responses_for(uint64_t request_id) const;
    ipc_sim_stats_t stats() const;

    evm_t *evm_ = nullptr;
    std::unique_ptr<ServerProcess> server_;
    std::vector<orbin_notif_t> notifications_;
    std::vector<Response> responses_;
    std::vector<size_t> responses_at_disconnect_; // responses_.size() when each DISCONNECT came
    bool connected_ = false;
    orbin_init_params_t params_{};

  private:
    static void record_notif(const orbin_notif_t *notif, void *ctx);
    static void record_resp(const orbin_resp_t *resp, void *ctx);
    char *keep(const std::string &text);
    std::deque<std::string> kept_;
};

} // namespace transport_test
