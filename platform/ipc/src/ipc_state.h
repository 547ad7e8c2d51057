// Process-wide state of the stand-in IPC library: the test controls and counters, and the
// registry of IPC buffers. Used on the dispatching thread only, like the library itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "ipc_sim.h"

namespace ipc
{

struct Buffer {
    uint8_t *data;
    size_t len;
    bool owned; // from ipc_get_buffer_v2; otherwise a received message, valid during its event
};

struct Failure {
    uint32_t code = 0;
    uint32_t times = 0;
};

struct State {
    bool initialised = false;
    uint32_t mtu = IPC_DEFAULT_MTU;
    size_t send_queue_limit = IPC_DEFAULT_SEND_QUEUE_LIMIT;
    uint32_t drain_timeout_ms = IPC_DEFAULT_DRAIN_TIMEOUT_MS;
    ipc_sim_lookup_answer_t lookup_answer = IPC_SIM_LOOKUP_REGISTRATION;
    Failure failures[IPC_SIM_CALL_COUNT];
    ipc_sim_stats_t stats{};
    ipc_buf_hdl_t next_buffer = 1;
    std::unordered_map<ipc_buf_hdl_t, Buffer> buffers;
};

State &state();

// The code that the next call of `call` must fail with, or 0 (consumes one failure).
uint32_t take_failure(ipc_sim_call_t call);

// Makes received bytes reachable through ipc_get_buffer_datap until forget_buffer.
ipc_buf_hdl_t lend_buffer(const uint8_t *data, size_t len);
void forget_buffer(ipc_buf_hdl_t buf_hdl);

} // namespace ipc
