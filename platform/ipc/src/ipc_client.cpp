// Client connections of the stand-in IPC library. Every event of a connection reaches the
// application from the dispatch of the connection's event manager: messages (and the memory
// requests that come with them) straight from the socket's callback, everything else from a
// zero-delay timer that drains the connection's queue of pending events in order.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "connection.h"
#include "ipc.h"
#include "ipc_state.h"

namespace ipc
{

namespace
{

// How long the status of a completed send may wait for the answer to go with: long enough
// that an answer slowed by a busy machine still takes it along, instead of the status waking
// the application on its own first.
constexpr uint64_t kStatusDelayMs = 10;
// What a queued message costs beyond its bytes (the records of both sides), charged against
// the connection's send queue limit so that many small messages are bounded too.
constexpr size_t kQueuedMessageCost = 256;

// A client connection: the phases, drain and stall policy of every connection (Connection),
// and the queue of events that reach the application.
class ClientConn final : public Connection::Side
{
  public:
    // fd -1: an attempt that failed, closed from the start.
    ClientConn(ipc_conn_hdl_t hdl, const ipc_conn_params_t &params, int fd)
        : hdl_(hdl), cb_(params.event_cb), ctx_(params.ctx), evm_(params.evm), instance_(params.instance),
          conn_(params.evm, fd, *this)
    {
        memcpy(service_name_, params.service_name, sizeof service_name_);
        service_name_[sizeof service_name_ - 1] = '\0';
    }
    ~ClientConn()
    {
        if (timer_)
            (void)evm_timer_cancel(evm_, timer_); // ours and pending: it cannot fail
    }

    // The outcome of the attempt, reported as IPC_EVENT_CONNECTED.
    void report_connect(uint32_t status)
    {
        ipc_event_connected_t ev{};
        ev.type = IPC_EVENT_CONNECTED;
        ev.instance = instance_;
        memcpy(ev.service_name, service_name_, sizeof ev.service_name);
        ev.con_hdl = hdl_;
        ev.status = status;
        queue(ev);
    }

    bool open() const { return conn_.phase() == Connection::Phase::Open; }
    bool closed() const { return conn_.phase() == Connection::Phase::Closed; }

    // Whether the send queue takes a message of len bytes more: an empty one takes any.
    bool has_room(size_t len) const
    {
        const FrameStream &stream = conn_.stream();
        size_t queued = stream.unwritten_bytes() + stream.unwritten_count() * kQueuedMessageCost;
        return queued == 0 || queued + len + kQueuedMessageCost <= state().send_queue_limit;
    }

    void send(FrameStream::Message message)
    {
        if (uint32_t code = take_failure(IPC_SIM_SEND_STATUS))
            queue(send_status(message.token, code));
        else
            conn_.send(std::move(message));
    }

    // What arrives while a graceful close drains is delivered as usual.
    uint32_t disconnect(uint32_t mode)
    {
        if (mode != IPC_DISCONNECT_ABORT && mode != IPC_DISCONNECT_GRACEFUL)
            return IPC_ERR_INVALID;
        if (closed())
            return IPC_ERR_NO_CONN;
        if (mode == IPC_DISCONNECT_ABORT || conn_.phase() == Connection::Phase::Connecting)
            conn_.close(0);
        else
            conn_.drain(Connection::WhileDraining::Read); // nothing more when draining already
        return 0;
    }

    // Ends the connection now with status (see Connection::Side::closed).
    void close(uint32_t status) { conn_.close(status); }

  private:
    using Event = std::variant<ipc_event_connected_t, ipc_event_closed_t, ipc_event_send_status_t, ipc_event_mem_t>;

    static ipc_event_send_status_t send_status(void *token, uint32_t status)
    {
        ipc_event_send_status_t ev{};
        ev.type = IPC_EVENT_SEND_STATUS;
        ev.send_ctx = token;
        ev.status = status;
        return ev;
    }

    void deliver(void *event, uint32_t status)
    {
        uint32_t result = IPC_EVENT_UNHANDLED, reserved = 0;
        cb_(hdl_, status, event, ctx_, &result, &reserved);
        if (result)
            ++state().stats.unhandled_events;
    }

    // Events wait for a timer of the connection: at once, except the status of a send that
    // went out in full, which may wait kStatusDelayMs so that it goes out with the answer that
    // usually follows (a message delivers every event queued before it first).
    void queue(Event ev, uint64_t delay_ms = 0)
    {
        events_.push_back(ev);
        if (timer_ && timer_delay_ <= delay_ms)
            return;
        if (timer_)
            (void)evm_timer_cancel(evm_, timer_); // ours and pending: it cannot fail
        timer_ = evm_timer_add(evm_, delay_ms, 0, &ClientConn::on_timer, this);
        timer_delay_ = delay_ms;
    }

    static void on_timer(evm_t *, uint64_t, void *ctx) { static_cast<ClientConn *>(ctx)->deliver_queued(); }

    void deliver_queued();
    void deliver_events(size_t count);

    // Connection::Side
    uint8_t *provide_memory(size_t len) override
    {
        if (len <= state().mtu)
            return nullptr;
        ipc_event_mem_t ev{};
        ev.type = IPC_EVENT_ALLOC_REQ;
        ev.size = uint32_t(len);
        deliver(&ev, 0);
        if (ev.ptr)
            ++state().stats.alloc_requests;
        return static_cast<uint8_t *>(ev.ptr);
    }

    void release_memory(uint8_t *ptr, size_t len) override
    {
        ipc_event_mem_t ev{};
        ev.type = IPC_EVENT_RELEASE_REQ;
        ev.size = uint32_t(len);
        ev.ptr = ptr;
        queue(ev);
    }

    void received(const uint8_t *data, size_t len) override
    {
        deliver_events(events_.size());
        if (events_.empty() && timer_) {
            (void)evm_timer_cancel(evm_, timer_); // ours and pending: it cannot fail
            timer_ = 0;
        }
        if (closed())
            return; // closed by the application meanwhile
        ipc_event_msg_t ev{};
        ev.type = IPC_EVENT_MSG;
        ev.con_hdl = hdl_;
        ev.buf_hdl = lend_buffer(data, len);
        ev.len = len;
        ++state().stats.messages_received;
        // The callback may dispatch again and see the connection close: it stays until this
        // delivery and the stream around it are done, and goes from its timer after.
        ++receiving_;
        deliver(&ev, 0);
        --receiving_;
        forget_buffer(ev.buf_hdl);
        if (closed() && receiving_ == 0 && !timer_) {
            timer_ = evm_timer_add(evm_, 0, 0, &ClientConn::on_timer, this);
            timer_delay_ = 0;
        }
    }

    void written(void *token) override { queue(send_status(token, 0), kStatusDelayMs); }

    // Unwritten messages report IPC_ERR_CLOSED, then IPC_EVENT_CLOSED follows.
    void closed(uint32_t status, Connection::Phase, std::vector<void *> unwritten) override
    {
        for (void *token : unwritten)
            queue(send_status(token, IPC_ERR_CLOSED));
        ipc_event_closed_t ev{};
        ev.type = IPC_EVENT_CLOSED;
        ev.status = status;
        ev.con_hdl = hdl_;
        queue(ev);
    }

    ipc_conn_hdl_t hdl_;
    ipc_event_cb_t cb_;
    void *ctx_;
    evm_t *evm_;
    uint64_t instance_;
    char service_name_[256];
    Connection conn_;
    std::deque<Event> events_;
    uint64_t timer_ = 0;
    uint64_t timer_delay_ = 0;
    int receiving_ = 0; // deliveries of received messages under way
};

ipc_conn_hdl_t next_conn = 1;
std::map<ipc_conn_hdl_t, std::unique_ptr<ClientConn>> &conns()
{
    // Never destroyed: connections still open when the process exits must not touch event
    // managers that may be gone by then.
    static auto *all = new std::map<ipc_conn_hdl_t, std::unique_ptr<ClientConn>>;
    return *all;
}

ClientConn *find(ipc_conn_hdl_t hdl)
{
    auto it = conns().find(hdl);
    return it == conns().end() ? nullptr : it->second.get();
}

ClientConn *find_open(ipc_conn_hdl_t hdl)
{
    ClientConn *conn = find(hdl);
    return conn && conn->open() ? conn : nullptr;
}

// The connection's timer: delivers the events queued before it fired; the connection is gone
// after its last event once it is closed.
void ClientConn::deliver_queued()
{
    timer_ = 0;
    ipc_conn_hdl_t hdl = hdl_;
    deliver_events(events_.size());
    if (closed() && events_.empty() && receiving_ == 0) {
        conns().erase(hdl);
        return;
    }
    if (!events_.empty() && !timer_) {
        timer_ = evm_timer_add(evm_, 0, 0, &ClientConn::on_timer, this);
        timer_delay_ = 0;
    }
}

// Delivers the oldest count events; those that their callbacks queue stay queued.
void ClientConn::deliver_events(size_t count)
{
    for (; count > 0 && !events_.empty(); --count) {
        Event ev = events_.front();
        events_.pop_front();
        if (auto *connected = std::get_if<ipc_event_connected_t>(&ev)) {
            // Open as it is reported (a socket the event manager refuses closes again at once).
            if (connected->status == 0)
                conn_.open();
            deliver(connected, connected->status);
        } else if (auto *closed = std::get_if<ipc_event_closed_t>(&ev)) {
            deliver(closed, closed->status);
        } else if (auto *sent = std::get_if<ipc_event_send_status_t>(&ev)) {
            ++state().stats.send_statuses;
            deliver(sent, sent->status);
        } else {
            auto &mem = std::get<ipc_event_mem_t>(ev);
            void *ptr = mem.ptr;
            deliver(&mem, 0);
            if (mem.ptr)
                free(ptr); // the application did not take it back: it came from its malloc
            else
                ++state().stats.release_requests;
        }
    }
}

// The socket path of an end-point description: a NUL-terminated path within ep_len bytes.
bool socket_address(const void *ep_desc, int32_t ep_len, sockaddr_un &addr)
{
    if (!ep_desc || ep_len <= 1 || size_t(ep_len) > sizeof addr.sun_path)
        return false;
    const char *path = static_cast<const char *>(ep_desc);
    size_t len = strnlen(path, size_t(ep_len));
    if (len == 0 || len == size_t(ep_len))
        return false;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, len);
    return true;
}

} // namespace

} // namespace ipc

using namespace ipc;

extern "C" {

uint32_t ipc_init_v2(const ipc_init_params_t *params)
{
    if (!params || !params->app_profile || !params->evm)
        return IPC_ERR_INVALID;
    if (uint32_t code = take_failure(IPC_SIM_INIT))
        return code;
    state().initialised = true;
    return 0;
}

uint32_t ipc_connect_v2(const ipc_conn_params_t *params, const void *ep_desc, int32_t ep_len)
{
    sockaddr_un addr;
    if (!params || !params->event_cb || !params->evm || !params->app_profile || !socket_address(ep_desc, ep_len, addr))
        return IPC_ERR_INVALID;
    if (!state().initialised)
        return IPC_ERR_NOT_INIT;
    if (uint32_t code = take_failure(IPC_SIM_CONNECT))
        return code;

    uint32_t status = take_failure(IPC_SIM_CONNECT_STATUS);
    int fd = -1;
    if (!status) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return IPC_ERR_AGAIN;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
            close(fd);
            fd = -1;
            status = IPC_ERR_CONN_REFUSED;
        }
    }
    ipc_conn_hdl_t hdl = next_conn++;
    auto conn = std::make_unique<ClientConn>(hdl, *params, fd);
    conn->report_connect(status);
    conns().emplace(hdl, std::move(conn));
    return 0;
}

uint32_t ipc_disconnect_v2(ipc_conn_hdl_t conn_hdl, uint32_t mode)
{
    ++state().stats.disconnect_calls;
    if (uint32_t code = take_failure(IPC_SIM_DISCONNECT))
        return code;
    ClientConn *conn = find(conn_hdl);
    return conn ? conn->disconnect(mode) : IPC_ERR_NO_CONN;
}

uint32_t ipc_get_conn_mtu(ipc_conn_hdl_t conn_hdl, uint32_t *mtu)
{
    if (!mtu)
        return IPC_ERR_INVALID;
    if (!find(conn_hdl))
        return IPC_ERR_NO_CONN;
    *mtu = state().mtu;
    return 0;
}

uint32_t ipc_send_v2(ipc_conn_hdl_t conn_hdl, const ipc_send_desc_t *descs, uint32_t ndescs, uint32_t flags,
                     void *send_ctx)
{
    ClientConn *conn = find_open(conn_hdl);
    if (!conn)
        return IPC_ERR_NO_CONN;
    if (!descs || ndescs == 0 || ndescs > IPC_MAX_SEGMENTS || flags != 0)
        return IPC_ERR_INVALID;
    State &s = state();
    FrameStream::Message message;
    size_t total = 0;
    for (uint32_t i = 0; i < ndescs; ++i) {
        auto it = s.buffers.find(descs[i].buf_hdl);
        if (descs[i].kind != IPC_SEND_DESC_BUFFER || it == s.buffers.end() || !it->second.owned ||
            descs[i].len > it->second.len)
            return IPC_ERR_INVALID;
        message.segments.push_back(iovec{it->second.data, descs[i].len});
        total += descs[i].len;
    }
    if (total > s.mtu)
        return IPC_ERR_INVALID;
    if (!conn->has_room(total))
        return IPC_ERR_AGAIN;
    if (uint32_t code = take_failure(IPC_SIM_SEND))
        return code;
    ++s.stats.small_sends;
    message.token = send_ctx;
    conn->send(std::move(message));
    return 0;
}

uint32_t ipc_sendv_v2(ipc_conn_hdl_t conn_hdl, const ipc_iovec_t *iov, uint32_t iovcnt, uint32_t nmsgs, uint32_t flags,
                      void *send_ctx)
{
    ClientConn *conn = find_open(conn_hdl);
    if (!conn)
        return IPC_ERR_NO_CONN;
    if (!iov || iovcnt == 0 || iovcnt > IPC_MAX_SEGMENTS || nmsgs != 1 || flags != 0)
        return IPC_ERR_INVALID;
    FrameStream::Message message;
    // Each length is compared with what the message has left, so that neither the sum nor a
    // length that does not fit size_t can wrap.
    uint64_t total = 0;
    for (uint32_t i = 0; i < iovcnt; ++i) {
        if ((!iov[i].base && iov[i].len) || iov[i].len > IPC_MAX_MSG_SIZE - total)
            return IPC_ERR_INVALID;
        message.segments.push_back(iovec{const_cast<void *>(iov[i].base), size_t(iov[i].len)});
        total += iov[i].len;
    }
    if (!conn->has_room(size_t(total)))
        return IPC_ERR_AGAIN;
    if (uint32_t code = take_failure(IPC_SIM_SEND))
        return code;
    ++state().stats.vector_sends;
    message.token = send_ctx;
    conn->send(std::move(message));
    return 0;
}

uint32_t ipc_sim_drop_connection(ipc_conn_hdl_t conn_hdl, uint32_t status)
{
    ClientConn *conn = find(conn_hdl);
    if (!conn || conn->closed())
        return IPC_ERR_NO_CONN;
    conn->close(status);
    return 0;
}

size_t ipc_sim_connections(ipc_conn_hdl_t *out, size_t max)
{
    size_t n = 0;
    for (const auto &entry : conns()) {
        if (out && n < max)
            out[n] = entry.first;
        ++n;
    }
    return n;
}

} // extern "C"
