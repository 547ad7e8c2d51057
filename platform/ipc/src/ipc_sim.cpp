// Test controls and counters of the stand-in IPC library.
#include "ipc_sim.h"

#include "ipc_state.h"

namespace ipc
{

// Holds the one process-wide State that the test controls write and the library reads. Planned
// failures are kept per kind of call and used up through take_failure, which the directory code
// asks before it does its work.
State &state()
{
    static State s;
    return s;
}

uint32_t take_failure(ipc_sim_call_t call)
{
    Failure &f = state().failures[call];
    // With times at 2, two calls get the code and the third gets 0.
    if (!f.times)
        return 0;
    --f.times;
    return f.code;
}

} // namespace ipc

using namespace ipc;

extern "C" {

void ipc_sim_fail_next(ipc_sim_call_t call, uint32_t code, uint32_t times)
{
    if (unsigned(call) < IPC_SIM_CALL_COUNT)
        state().failures[call] = Failure{code, times};
}

void ipc_sim_set_mtu(uint32_t mtu)
{
    // Zero is raised to 1, so the MTU is never 0.
    state().mtu = mtu ? mtu : 1;
}

uint32_t ipc_sim_get_mtu(void)
{
    return state().mtu;
}

void ipc_sim_set_send_queue_limit(uint32_t bytes)
{
    state().send_queue_limit = bytes;
}

void ipc_sim_set_drain_timeout(uint32_t ms)
{
    state().drain_timeout_ms = ms ? ms : 1;
}

void ipc_sim_get_stats(ipc_sim_stats_t *stats)
{
    *stats = state().stats;
}

void ipc_sim_reset(void)
{
    State &s = state();
    // The buffer registry is not emptied here, so its live count has to outlast the reset.
    uint64_t live = s.stats.buffers_live;
    s.stats = ipc_sim_stats_t{};
    s.stats.buffers_live = live;
    for (Failure &f : s.failures)
        f = Failure{};
    s.mtu = IPC_DEFAULT_MTU;
    s.send_queue_limit = IPC_DEFAULT_SEND_QUEUE_LIMIT;
    s.drain_timeout_ms = IPC_DEFAULT_DRAIN_TIMEOUT_MS;
    s.lookup_answer = IPC_SIM_LOOKUP_REGISTRATION;
}

void ipc_sim_set_lookup_answer(ipc_sim_lookup_answer_t answer)
{
    state().lookup_answer = answer;
}

} // extern "C"
