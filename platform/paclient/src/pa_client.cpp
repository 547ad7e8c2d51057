// Port-arbitration stand-in: records every call, answers with the codes that tests queue and
// delivers the callbacks that tests trigger through the client's event manager.
#include "pa_client.h"
#include "pa_client_sim.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// Stands in for the port-arbitration service: client calls are recorded and answered from queues
// that tests fill, and callbacks run only when tests trigger them. A trigger appends an event to
// its client and posts deliver() to the client's event manager, which later takes the event and
// calls back. One process-wide Sim owns the clients, queues and records, and its mutex guards them
// all, including each client's pending events. Callbacks run without that mutex, visitors run with
// it held.
struct pa_client {
    // Counts from 1 in order of opening and goes on across resets, as clients are never removed; a
    // successful open hands it out as the event value.
    uint32_t serial;
    evm_t *evm;
    pa_connect_cb_t connect_cb;
    pa_error_cb_t error_cb;

    struct Event {
        // Selects the callback: status is used when true, error when false.
        bool connect;
        pa_client_hdl_t handle;
        uint32_t status;
        int error;
    };
    std::deque<Event> pending; // one per post, taken in posting order
};

namespace
{

struct OpenCall {
    uint32_t client_id, flags;
    evm_t *evm;
    pa_client_hdl_t client;
    uint32_t code;
};

struct BindCall {
    pa_client_hdl_t handle;
    uint32_t mode, count;
    // An own copy, as the caller may reuse its record array once the bind has returned.
    std::vector<uint8_t> records;
    uint32_t code;
};

struct Sim {
    std::mutex mutex;
    // Clients are never freed: a module may hold a handle for as long as the process runs.
    std::vector<std::unique_ptr<pa_client>> clients;
    // Not owning; points into clients, or is null before the first open and after a reset.
    pa_client *latest = nullptr;
    std::deque<uint32_t> open_codes, bind_codes;
    std::vector<OpenCall> opens;
    std::vector<BindCall> binds;
};

Sim &sim()
{
    // Allocated once and never destroyed, so calls made while the process exits still find a live
    // mutex.
    static Sim *s = new Sim;
    return *s;
}

// The caller must hold the mutex. An empty queue means success, so tests queue codes only where
// they want something else.
uint32_t next_code(std::deque<uint32_t> &codes)
{
    if (codes.empty())
        return 0;
    uint32_t code = codes.front();
    codes.pop_front();
    return code;
}

// Runs on the dispatching thread: takes the client's oldest event and calls back without the
// lock, so the callback may call the library again.
void deliver(evm_t *, void *ctx)
{
    auto *client = static_cast<pa_client *>(ctx);
    pa_client::Event ev;
    {
        std::lock_guard lock(sim().mutex);
        if (client->pending.empty())
            return; // forgotten by a reset
        // Copied out so that nothing in the queue is referenced once the lock is gone. Posts do
        // not name their event: if one is posted, a reset follows and another is posted, the first
        // dispatch takes the new event and the second finds the queue empty.
        ev = client->pending.front();
        client->pending.pop_front();
    }
    if (ev.connect && client->connect_cb)
        client->connect_cb(ev.handle, ev.status);
    else if (!ev.connect && client->error_cb)
        client->error_cb(ev.handle, ev.error);
}

int trigger(pa_client_hdl_t client, const pa_client::Event &ev)
{
    Sim &s = sim();
    std::lock_guard lock(s.mutex);
    bool known = false;
    // Compares addresses only, so an unknown or stale value is rejected without being
    // dereferenced.
    for (auto &c : s.clients)
        known = known || c.get() == client;
    if (!known)
        return -ENOENT;
    // Queue and post happen under one lock. A dispatching thread that is already in deliver()
    // waits for it, so when the post fails, the last element is still this event and pop_back()
    // removes no other.
    client->pending.push_back(ev);
    int rc = evm_post(client->evm, deliver, client);
    if (rc < 0)
        client->pending.pop_back();
    return rc;
}

} // namespace

extern "C" uint32_t pa_client_open(uint32_t client_id, uint32_t flags, evm_t *evm, pa_connect_cb_t connect_cb,
                                   pa_error_cb_t error_cb, pa_client_hdl_t *handle, uint32_t *event)
{
    Sim &s = sim();
    std::lock_guard lock(s.mutex);
    uint32_t code = next_code(s.open_codes);
    auto client = std::make_unique<pa_client>();
    client->serial = uint32_t(s.clients.size() + 1);
    client->evm = evm;
    client->connect_cb = connect_cb;
    client->error_cb = error_cb;
    // Set whatever the code is, so a test can also trigger callbacks for an open that was answered
    // with an error.
    s.latest = client.get();
    s.opens.push_back({client_id, flags, evm, client.get(), code});
    // With any other code the caller's handle and event are left untouched.
    if (code == 0) {
        if (handle)
            *handle = client.get();
        if (event)
            *event = client->serial;
    }
    // Comes last because client is null after the move; the pointers stored above stay valid, as
    // only ownership moves and not the object.
    s.clients.push_back(std::move(client));
    return code;
}

extern "C" uint32_t pa_client_bind(pa_client_hdl_t handle, uint32_t mode, uint32_t count, const pa_bind_rec_t *records,
                                   pa_bind_result_t *results)
{
    Sim &s = sim();
    std::lock_guard lock(s.mutex);
    BindCall call{handle, mode, count, {}, 0};
    // Null pointers are accepted with count 0. A refused call is still recorded, without record
    // bytes, and leaves the queued codes for later calls.
    if (count && (!records || !results)) {
        call.code = PA_ERR_INVALID_ARG;
    } else {
        auto *bytes = reinterpret_cast<const uint8_t *>(records);
        // The product is widened to size_t first: from 41297763 records on, count * 104 no longer
        // fits 32 bits.
        call.records.assign(bytes, bytes + size_t(count) * PA_BIND_REC_SIZE);
        call.code = next_code(s.bind_codes);
        for (uint32_t i = 0; i < count; ++i) {
            std::memset(&results[i], 0, sizeof results[i]);
            // One queued code answers the whole call, so each record's result repeats it.
            results[i].code = call.code;
        }
    }
    s.binds.push_back(std::move(call));
    return s.binds.back().code;
}

extern "C" void pa_sim_reset(void)
{
    Sim &s = sim();
    std::lock_guard lock(s.mutex);
    // Only the events go; posts already made still reach deliver(), which then finds nothing to
    // take.
    for (auto &c : s.clients)
        c->pending.clear();
    s.latest = nullptr;
    s.open_codes.clear();
    s.bind_codes.clear();
    s.opens.clear();
    s.binds.clear();
}

extern "C" void pa_sim_answer_open(uint32_t code)
{
    std::lock_guard lock(sim().mutex);
    sim().open_codes.push_back(code);
}

extern "C" void pa_sim_answer_bind(uint32_t code)
{
    std::lock_guard lock(sim().mutex);
    sim().bind_codes.push_back(code);
}

extern "C" void pa_sim_visit_opens(pa_sim_open_visit_fn visit, void *ctx)
{
    std::lock_guard lock(sim().mutex);
    for (const OpenCall &c : sim().opens) {
        // A view into the stored call, built on the stack, hence usable only during the visit.
        pa_sim_open_t view{c.client_id, c.flags, c.evm, c.client, c.code};
        visit(&view, ctx);
    }
}

extern "C" void pa_sim_visit_binds(pa_sim_bind_visit_fn visit, void *ctx)
{
    std::lock_guard lock(sim().mutex);
    for (const BindCall &c : sim().binds) {
        pa_sim_bind_t view{c.handle, c.mode, c.count, c.records.data(), c.records.size(), c.code};
        visit(&view, ctx);
    }
}

extern "C" pa_client_hdl_t pa_sim_latest_client(void)
{
    std::lock_guard lock(sim().mutex);
    return sim().latest;
}

extern "C" int pa_sim_connect(pa_client_hdl_t client, pa_client_hdl_t handle, uint32_t status)
{
    // The last field is the error number, unused for a connection event.
    return trigger(client, {true, handle, status, 0});
}

extern "C" int pa_sim_error(pa_client_hdl_t client, pa_client_hdl_t handle, int error)
{
    return trigger(client, {false, handle, 0, error});
}
