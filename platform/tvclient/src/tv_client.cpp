// Socket-broker stand-in: an in-process broker that records every call, answers registrations
// and unregistrations, and delivers whatever a test triggers, all through the event manager of
// the connection concerned.
#include "tv_client.h"
#include "tv_client_sim.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

// The packed socket records are the same on every target. The others hold pointers, which take
// the target's width: a count before a pointer is padded to the pointer's width, and a 64-bit
// member after pointers to its own alignment (the offsets written for x86-64 hold there).
constexpr size_t kPtr = sizeof(void *);
// Rounds an offset up to the next multiple of uint64_t's alignment. With 4-byte pointers and an
// alignment of 8, three pointers end at 12 and (12 + 7) / 8 * 8 gives 16; with 8-byte pointers 24
// stays 24.
constexpr size_t align_u64(size_t offset)
{
    return (offset + alignof(uint64_t) - 1) / alignof(uint64_t) * alignof(uint64_t);
}
// The Python module decodes recorded bytes by these offsets, so a change that trips an assertion
// here must be carried over there too.
static_assert(sizeof(tv_client_sock_reg_type) == 28 && offsetof(tv_client_sock_reg_type, is_local) == 6 &&
              offsetof(tv_client_sock_reg_type, port) == 10);
static_assert(sizeof(tv_client_sock_info_type) == 42 && offsetof(tv_client_sock_info_type, local_port) == 6 &&
              offsetof(tv_client_sock_info_type, remote_port) == 24);
static_assert(sizeof(tv_client_reg_reply_entry_type) == 32 && offsetof(tv_client_reg_reply_entry_type, rc) == 28);
static_assert(sizeof(tv_client_sock_reg_batch_type) == 2 * kPtr && offsetof(tv_client_sock_reg_batch_type, entries) == kPtr);
static_assert(offsetof(tv_client_claim_resp_info_type, socks) == kPtr &&
              offsetof(tv_client_claim_resp_info_type, results) == 2 * kPtr &&
              offsetof(tv_client_claim_resp_info_type, flags) == align_u64(3 * kPtr));
static_assert(offsetof(tv_client_del_sock_resp_info_type, socks) == kPtr);
static_assert(offsetof(tv_client_error_info_type, rc) == 76);
// Two 32-bit fields take the first 8 bytes, then come eight pointers: evm and seven callbacks.
// With 8-byte pointers that makes 8 + 64 = 72, with error_cb last at 64.
static_assert(sizeof(tv_client_init_params_type) == 8 + 8 * kPtr && offsetof(tv_client_init_params_type, evm) == 8 &&
              offsetof(tv_client_init_params_type, error_cb) == 8 + 7 * kPtr);
// Pins the plain 64-bit numbers as well, so a mistake in the formulas above can't hide behind
// itself.
static_assert(kPtr != 8 || (offsetof(tv_client_claim_resp_info_type, flags) == 24 &&
                            sizeof(tv_client_init_params_type) == 72));

// A socket as the broker owns it for a client: VRF id, protocol, address family, network-order port.
using OwnedSocket = std::tuple<uint32_t, uint8_t, uint8_t, uint16_t>;

// One client connection. `params` is a copy, so the caller's struct may go away after init.
// `closed` goes from false to true once and is never reset; `closed`, `queue` and `owned` are read
// and changed under the broker lock.
struct tv_client_conn {
    tv_client_init_params_type params;
    bool closed = false;
    std::deque<std::function<void()>> queue; // deliveries, one posted evm call each
    std::set<OwnedSocket> owned;             // registered, accepted and not unregistered since
};

namespace
{

struct Record {
    tv_sim_kind kind;
    uintptr_t conn;
    uint32_t rc;
    uint32_t count;
    bool records_null;
    std::vector<uint8_t> data;
};

using CodeKey = std::tuple<uint16_t, int, int>; // host-order port, protocol or -1, family or -1

// All state of the simulated broker, guarded by the one non-recursive `lock`. The member functions
// don't take it: their callers must already hold it.
struct Broker {
    std::mutex lock;
    std::vector<std::unique_ptr<tv_client_conn>> conns; // never freed: handles stay valid
    tv_client_conn *latest = nullptr;
    std::vector<Record> records;
    std::map<CodeKey, uint32_t> codes;
    std::optional<uint32_t> fail_next[TV_SIM_KINDS];

    // Compares addresses without following `conn`, so NULL or a foreign pointer just gives false.
    // Callers must ask this before they dereference a handle.
    bool is_open(tv_client_conn_h_td conn) const
    {
        for (auto &c : conns)
            if (c.get() == conn)
                return !c->closed;
        return false;
    }

    // Hands out the pending code once and clears it. The optional tells "nothing pending" from a
    // chosen code of 0, which also cuts the call short.
    std::optional<uint32_t> take_failure(tv_sim_kind kind)
    {
        auto code = fail_next[kind];
        fail_next[kind].reset();
        return code;
    }

    // Looks from the most specific key to the least, with a protocol match ranking above a family
    // match. With code 5 for (5000, -1, -1) and 7 for (5000, 17, -1), a UDP socket on port 5000
    // gets 7 and a TCP one gets 5.
    uint32_t code_for(const tv_client_sock_reg_type &sock) const
    {
        uint16_t port = ntohs(sock.port);
        for (CodeKey key : {CodeKey{port, sock.protocol, sock.addr_family}, CodeKey{port, sock.protocol, -1},
                            CodeKey{port, -1, sock.addr_family}, CodeKey{port, -1, -1}}) {
            auto it = codes.find(key);
            if (it != codes.end())
                return it->second;
        }
        return 0;
    }
};

// Never destroyed: a delivery may still run while the process exits.
Broker &broker()
{
    static Broker *b = new Broker;
    return *b;
}

// Event-manager callback: runs the oldest delivery of the connection in `ctx`. Connections are
// never freed, so a call still posted when the connection is closed has a valid object to look at.
// The queue can also be empty because tv_sim_deliver_now ran its entry earlier.
void deliver(evm_t *, void *ctx)
{
    auto *conn = static_cast<tv_client_conn *>(ctx);
    std::function<void()> fn;
    {
        std::lock_guard guard(broker().lock);
        if (conn->queue.empty())
            return; // dropped by tv_sim_reset
        fn = std::move(conn->queue.front());
        conn->queue.pop_front();
    }
    // Runs after the lock is released: client callbacks may call the library again, and those
    // calls take the same lock, which would deadlock.
    fn();
}

// Called with the broker lock held.
uint32_t enqueue(tv_client_conn *conn, std::function<void()> fn)
{
    if (!conn || conn->closed)
        return TV_CLIENT_ERR_BAD_HANDLE;
    // The entry is queued before the post, and the lock is held across both, so a dispatching
    // thread waits in deliver() until the pair is complete.
    conn->queue.push_back(std::move(fn));
    if (evm_post(conn->params.evm, deliver, conn) != 0) {
        // Takes back the entry just pushed, which is still the last one because the lock was never
        // released. Left in place, it would have no posted call of its own to run it.
        conn->queue.pop_back();
        return TV_CLIENT_ERR_INVALID;
    }
    return 0;
}

// Gives an empty vector for a null pointer whatever `size` says, so a call with a count but no
// records can still be recorded.
std::vector<uint8_t> bytes_of(const void *p, size_t size)
{
    if (!p)
        return {};
    auto *b = static_cast<const uint8_t *>(p);
    return {b, b + size};
}

// The records are packed: each member is read by value, never bound to a reference.
OwnedSocket owned_socket(const tv_client_sock_reg_type &s)
{
    return {uint32_t(s.vrf_id), uint8_t(s.protocol), uint8_t(s.addr_family), uint16_t(s.port)};
}

// Must build the same key as the overload above, or claims would never match registrations: both
// take the port in network order, and here it is the local one. Addresses and the remote port play
// no part.
OwnedSocket owned_socket(const tv_client_sock_info_type &s)
{
    return {uint32_t(s.vrf_id), uint8_t(s.protocol), uint8_t(s.addr_family), uint16_t(s.local_port)};
}

// Registration and unregistration share everything but the reply.
uint32_t submit(tv_sim_kind kind, tv_client_conn_h_td conn, const tv_client_sock_reg_batch_type *batch)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    // The arguments are captured before any check, so refused calls show up in the records too.
    // This reads `count` entries from the caller's pointer even when the handle turns out to be
    // bad.
    Record rec{kind, reinterpret_cast<uintptr_t>(conn), 0, batch ? batch->count : 0, batch && !batch->entries, {}};
    if (batch)
        rec.data = bytes_of(batch->entries, size_t(batch->count) * sizeof(tv_client_sock_reg_type));
    uint32_t rc = 0;
    // A chosen failure comes first, so it is used up even by a call that would have been refused
    // anyway. The handle check must stay ahead of the later branches, which dereference `conn`.
    if (auto failure = b.take_failure(kind))
        rc = *failure;
    else if (!b.is_open(conn))
        rc = TV_CLIENT_ERR_BAD_HANDLE;
    else if (!batch || (batch->count && !batch->entries))
        rc = TV_CLIENT_ERR_INVALID;
    else if (kind == TV_SIM_REG_SOCK_OWN) {
        // The reply runs after the caller has returned and its batch may be gone, so the entries
        // are copied here. Codes are looked up now as well: a code set later does not change a
        // reply already queued.
        std::vector<tv_client_reg_reply_entry_type> reply(batch->count);
        for (uint32_t i = 0; i < batch->count; ++i)
            reply[i] = {batch->entries[i], b.code_for(batch->entries[i])};
        // Ownership is entered at the call, not when the reply is delivered. A test can therefore
        // trigger a claim straight after registering, and it queues behind the reply. A nonzero
        // code adds nothing, and does not remove ownership gained earlier.
        for (const auto &r : reply)
            if (r.rc == 0)
                conn->owned.insert(owned_socket(r.sock));
        // The closure owns the reply entries and is mutable because the callback receives a
        // non-const pointer to them. An empty batch still gets a reply, with count 0.
        rc = enqueue(conn, [conn, reply = std::move(reply)]() mutable {
            tv_client_reg_reply_info_type info{uint32_t(reply.size()), reply.data()};
            conn->params.reg_reply_cb(conn, &info);
        });
    } else {
        // Every entry is echoed in the reply, whether or not it was owned; erasing an absent key
        // does nothing.
        std::vector<tv_client_sock_reg_type> reply(batch->entries, batch->entries + batch->count);
        for (const auto &e : reply)
            conn->owned.erase(owned_socket(e));
        rc = enqueue(conn, [conn, reply = std::move(reply)]() mutable {
            tv_client_unreg_reply_info_type info{uint32_t(reply.size()), reply.data()};
            conn->params.unreg_reply_cb(conn, &info);
        });
    }
    rec.rc = rc;
    // Still under the lock that deliver() needs, so the call is on record before its reply can
    // run, even if another thread dispatches.
    b.records.push_back(std::move(rec));
    return rc;
}

bool callbacks_set(const tv_client_init_params_type *p)
{
    return p->open_cb && p->sock_add_cb && p->claim_resp_cb && p->sock_del_cb && p->reg_reply_cb && p->unreg_reply_cb &&
           p->error_cb;
}

// Runs make_delivery(conn) on the latest connection.
template <typename F> uint32_t trigger(F make_delivery)
{
    // Shared body of the triggers. make_delivery runs with the broker lock held, so it may only
    // build the closure; calling a library or tv_sim function from it would deadlock. What the
    // closure itself does runs later, from deliver(), without the lock.
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    tv_client_conn *conn = b.latest;
    if (!conn || conn->closed)
        return TV_CLIENT_ERR_BAD_HANDLE;
    std::function<void()> delivery = make_delivery(conn);
    // An empty function is the claim's way of saying that a socket is not owned. The other
    // triggers return a lambda, which never converts to an empty function.
    if (!delivery)
        return TV_SIM_ERR_NOT_REGISTERED;
    return enqueue(conn, std::move(delivery));
}

} // namespace

extern "C" {

uint32_t tv_client_init(const tv_client_init_params_type *params, tv_client_conn_h_td *conn)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    Record rec{TV_SIM_INIT, 0, 0, 0, params == nullptr, bytes_of(params, sizeof *params)};
    uint32_t rc = 0;
    if (auto failure = b.take_failure(TV_SIM_INIT))
        rc = *failure;
    else if (!params || !conn || !params->evm || !callbacks_set(params))
        rc = TV_CLIENT_ERR_INVALID;
    else {
        // A new connection becomes the target of the triggers, while earlier ones stay open and
        // keep their queues. Nothing is queued here: open_cb runs only once a test calls
        // tv_sim_open.
        auto c = std::make_unique<tv_client_conn>();
        c->params = *params;
        b.latest = c.get();
        *conn = c.get();
        // Set only on success, so a failed init is recorded with conn 0. The raw pointer must be
        // taken before `c` is moved into the list on the next line.
        rec.conn = reinterpret_cast<uintptr_t>(c.get());
        b.conns.push_back(std::move(c));
    }
    rec.rc = rc;
    b.records.push_back(std::move(rec));
    return rc;
}

uint32_t tv_client_reg_sock_own(tv_client_conn_h_td conn, const tv_client_sock_reg_batch_type *batch)
{
    return submit(TV_SIM_REG_SOCK_OWN, conn, batch);
}

uint32_t tv_client_unreg_sock_own(tv_client_conn_h_td conn, const tv_client_sock_reg_batch_type *batch)
{
    return submit(TV_SIM_UNREG_SOCK_OWN, conn, batch);
}

uint32_t tv_client_confirm_sock_del(tv_client_conn_h_td conn, const tv_client_del_sock_resp_info_type *resp)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    Record rec{TV_SIM_CONFIRM_SOCK_DEL,
               reinterpret_cast<uintptr_t>(conn),
               0,
               resp ? resp->count : 0,
               resp && !resp->socks,
               {}};
    if (resp)
        rec.data = bytes_of(resp->socks, size_t(resp->count) * sizeof(tv_client_sock_info_type));
    // The confirmation is only checked and recorded. It leaves `owned` alone, and so does the
    // delete notice: a socket stays claimable until it is unregistered.
    uint32_t rc = 0;
    if (auto failure = b.take_failure(TV_SIM_CONFIRM_SOCK_DEL))
        rc = *failure;
    else if (!b.is_open(conn))
        rc = TV_CLIENT_ERR_BAD_HANDLE;
    else if (!resp || (resp->count && !resp->socks))
        rc = TV_CLIENT_ERR_INVALID;
    rec.rc = rc;
    b.records.push_back(std::move(rec));
    return rc;
}

uint32_t tv_client_notify_resync_complete(tv_client_conn_h_td conn)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    Record rec{TV_SIM_RESYNC_COMPLETE, reinterpret_cast<uintptr_t>(conn), 0, 0, false, {}};
    if (auto failure = b.take_failure(TV_SIM_RESYNC_COMPLETE))
        rec.rc = *failure;
    else if (!b.is_open(conn))
        rec.rc = TV_CLIENT_ERR_BAD_HANDLE;
    uint32_t rc = rec.rc;
    b.records.push_back(std::move(rec));
    return rc;
}

void tv_sim_reset(void)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    for (auto &c : b.conns) {
        // Connections are marked closed rather than erased, so old handles get
        // TV_CLIENT_ERR_BAD_HANDLE instead of pointing at freed memory. Event-manager calls
        // already posted find the queue empty and return.
        c->closed = true;
        c->queue.clear();
    }
    b.latest = nullptr;
    b.records.clear();
    b.codes.clear();
    for (auto &f : b.fail_next)
        f.reset();
}

void tv_sim_fail_next(tv_sim_kind kind, uint32_t code)
{
    // `kind` indexes a fixed array, so a value outside the enum is ignored. A second code for the
    // same kind replaces one not yet used.
    if (int(kind) < 0 || int(kind) >= TV_SIM_KINDS)
        return;
    std::lock_guard guard(broker().lock);
    broker().fail_next[kind] = code;
}

void tv_sim_set_socket_code(uint16_t port, int protocol, int addr_family, uint32_t code)
{
    std::lock_guard guard(broker().lock);
    // The port is in host order, as code_for looks it up. Choosing again for the same port,
    // protocol and family replaces the code.
    broker().codes[{port, protocol, addr_family}] = code;
}

uint32_t tv_sim_open(void)
{
    // The outer lambda runs at once under the lock and only builds the inner one, which calls the
    // client when it is dispatched.
    return trigger([](tv_client_conn *conn) { return [conn] { conn->params.open_cb(conn); }; });
}

uint32_t tv_sim_claim(const tv_client_sock_info_type *socks, const uint32_t *results, uint32_t count, uint64_t flags,
                      int unregistered)
{
    if (count && !socks)
        return TV_CLIENT_ERR_INVALID;
    // Both arrays are copied now, since delivery comes after the caller's arrays may be gone.
    // Missing results become zeros, one per socket.
    std::vector<tv_client_sock_info_type> s(socks, socks + count);
    std::vector<uint32_t> r = results ? std::vector<uint32_t>(results, results + count) : std::vector<uint32_t>(count);
    return trigger([&](tv_client_conn *conn) -> std::function<void()> {
        // All sockets are checked before anything is moved or queued, so one unowned socket stops
        // the whole claim. An empty claim passes and is delivered with count 0.
        if (!unregistered)
            for (const auto &sock : s)
                if (!conn->owned.count(owned_socket(sock)))
                    return nullptr;
        return [conn, s = std::move(s), r = std::move(r), flags]() mutable {
            tv_client_claim_resp_info_type info{uint32_t(s.size()), s.data(), r.data(), flags};
            conn->params.claim_resp_cb(conn, &info, nullptr);
        };
    });
}

uint32_t tv_sim_delete(const tv_client_sock_info_type *socks, uint32_t count)
{
    if (count && !socks)
        return TV_CLIENT_ERR_INVALID;
    std::vector<tv_client_sock_info_type> s(socks, socks + count);
    return trigger([&](tv_client_conn *conn) {
        return [conn, s = std::move(s)]() mutable {
            tv_client_del_sock_info_type info{uint32_t(s.size()), s.data()};
            // An empty response that nobody reads after the callback. A client confirms through
            // tv_client_confirm_sock_del, which is what gets recorded.
            tv_client_del_sock_resp_info_type resp{0, nullptr};
            conn->params.sock_del_cb(conn, &info, &resp);
        };
    });
}

uint32_t tv_sim_sock_add(uint32_t count)
{
    return trigger([count](tv_client_conn *conn) {
        return [conn, count] {
            std::vector<uint32_t> results(count, 0xffffffffu); // shows a result the client left unset
            tv_client_sock_add_info_type info{count};
            tv_client_sock_add_resp_info_type resp{results.data()};
            conn->params.sock_add_cb(conn, &info, &resp);
            // The lock is taken only after the callback has returned, because the callback may
            // call the library. The answer is thus recorded after any calls the client made from
            // inside it.
            Broker &b = broker();
            std::lock_guard guard(b.lock);
            b.records.push_back({TV_SIM_SOCK_ADD_ANSWER, reinterpret_cast<uintptr_t>(conn), 0, count, false,
                                 bytes_of(results.data(), results.size() * sizeof(uint32_t))});
        };
    });
}

uint32_t tv_sim_error(tv_client_error_flow_type flow, uint32_t code, const char *text)
{
    // Zero-filled, and at most 71 of the 72 text bytes are copied, so the text stays
    // NUL-terminated; longer text is cut. A NULL text is delivered as an empty string.
    tv_client_error_info_type info{};
    info.flow = flow;
    info.rc = code;
    if (text)
        std::strncpy(info.text, text, sizeof info.text - 1);
    return trigger(
        [&](tv_client_conn *conn) { return [conn, info]() mutable { conn->params.error_cb(conn, &info); }; });
}

size_t tv_sim_deliver_now(void)
{
    size_t ran = 0;
    // The queues are searched afresh each round, since a callback may queue more deliveries, and
    // those run in this call too. Connections are served oldest first, each until its queue is
    // empty, so order holds within a connection and not between them.
    for (;;) {
        tv_client_conn *conn = nullptr;
        {
            Broker &b = broker();
            std::lock_guard guard(b.lock);
            for (auto &c : b.conns)
                if (!c->queue.empty()) {
                    conn = c.get();
                    break;
                }
        }
        if (!conn)
            return ran;
        // Called outside the scope of the guard, because deliver() takes the lock itself. The
        // event-manager calls posted for these entries remain; a later one may run a newer
        // delivery early, still from the front of the queue.
        deliver(nullptr, conn);
        ++ran;
    }
}

size_t tv_sim_pending(void)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    size_t n = 0;
    for (auto &c : b.conns)
        n += c->queue.size();
    return n;
}

tv_client_conn_h_td tv_sim_connection(void)
{
    std::lock_guard guard(broker().lock);
    return broker().latest;
}

void tv_sim_clear_records(void)
{
    std::lock_guard guard(broker().lock);
    broker().records.clear();
}

int tv_sim_record_at(size_t i, tv_sim_record *out)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    if (i >= b.records.size() || !out)
        return -1;
    // `data` points into the kept record and is not a copy. It survives more records being added,
    // since moving a Record keeps its buffer, but tv_sim_reset and tv_sim_clear_records both free
    // it.
    const Record &r = b.records[i];
    *out = {r.kind, r.conn, r.rc, r.count, r.records_null, r.data.data(), r.data.size()};
    return 0;
}

int tv_sim_registered(const tv_client_sock_info_type *sock)
{
    Broker &b = broker();
    std::lock_guard guard(b.lock);
    // The tests run left to right, so a NULL socket or the absence of a connection gives 0 before
    // anything is dereferenced.
    return sock && b.latest && !b.latest->closed && b.latest->owned.count(owned_socket(*sock));
}

} // extern "C"
