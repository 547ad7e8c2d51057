// Server side of the stand-in IPC: a listening Unix socket registered with the service
// directory, and framed message streams to the clients that connect.
#include "ipc_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "ipc.h"
#include "zarq.h"
#include "zarq_files.h"

namespace
{

class ServerConn;

bool process_alive(uint64_t pid)
{
    return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace

struct ipc_server {
    evm_t *evm;
    std::string service;
    std::string socket_path;
    int listen_fd = -1;
    ipc_server_callbacks_t cbs;
    void *ctx;
    ipc_server_conn_t next_conn = 1;
    std::map<ipc_server_conn_t, std::unique_ptr<ServerConn>> conns;
    std::vector<std::pair<ipc_server_conn_t, bool>> ended; // connection, report it as closed
    uint64_t reaper = 0;
    ipc_server_limits_t limits{IPC_SERVER_DEFAULT_MAX_CONNECTIONS, IPC_SERVER_DEFAULT_FRAME_TIMEOUT_MS,
                               IPC_SERVER_DEFAULT_OUTPUT_LIMIT};
    uint64_t stall_check = 0;
    bool listening = false; // the listener is watched (not while out of descriptors)

    void end(ipc_server_conn_t conn, bool report);
    void accept_one(int fd);
    void watch_listener(bool on);
    static void reap(evm_t *, uint64_t, void *ctx);
    static void on_listen(evm_t *, int, uint32_t, void *ctx);
    static void check_stalls(evm_t *, uint64_t, void *ctx);
};

namespace
{

// A server connection: the phases, drain and stall policy of every connection (Connection);
// the server reports what it hears of its open ones.
class ServerConn final : public ipc::Connection::Side
{
  public:
    ServerConn(ipc_server *server, ipc_server_conn_t id, int fd)
        : server_(server), id_(id), conn_(server->evm, fd, *this)
    {
        conn_.release_read_area_when_idle();
        conn_.set_output_limit(size_t(server->limits.output_limit));
    }

    bool live() const { return conn_.phase() == ipc::Connection::Phase::Open; }
    // false when the connection could not start (it has ended then, unreported).
    bool start() { return conn_.open(); }

    void check_stall()
    {
        if (conn_.stalled())
            conn_.close(IPC_ERR_PEER_CLOSED);
    }

    void send(std::unique_ptr<uint8_t, ipc::FreeDelete> bytes, size_t len)
    {
        ipc::FrameStream::Message message;
        message.owned = std::move(bytes);
        message.owned_len = len;
        conn_.send(std::move(message));
    }

    // The application is done with the connection: nothing more is read.
    void close_when_written() { conn_.drain(ipc::Connection::WhileDraining::StopReading); }

  private:
    uint8_t *provide_memory(size_t) override { return nullptr; }
    void release_memory(uint8_t *, size_t) override {}
    void received(const uint8_t *data, size_t len) override
    {
        server_->cbs.message(server_, id_, data, len, server_->ctx);
    }
    void written(void *) override {}
    // Reported unless the application closed it (or never heard of it).
    void closed(uint32_t, ipc::Connection::Phase from, std::vector<void *>) override
    {
        server_->end(id_, from == ipc::Connection::Phase::Open);
    }

    ipc_server *server_;
    ipc_server_conn_t id_;
    ipc::Connection conn_;
};

ServerConn *find_live(ipc_server *server, ipc_server_conn_t conn)
{
    auto it = server->conns.find(conn);
    return it != server->conns.end() && it->second->live() ? it->second.get() : nullptr;
}

} // namespace

// Ended connections are released, and reported, from a timer: never inside a call of the
// application or inside the connection's own callback.
void ipc_server::end(ipc_server_conn_t conn, bool report)
{
    ended.emplace_back(conn, report);
    if (!reaper)
        reaper = evm_timer_add(evm, 0, 0, &ipc_server::reap, this);
}

void ipc_server::reap(evm_t *, uint64_t, void *ctx)
{
    auto *server = static_cast<ipc_server *>(ctx);
    server->reaper = 0;
    auto ended = std::move(server->ended);
    server->ended.clear();
    for (auto [conn, report] : ended) {
        server->conns.erase(conn);
        if (report && server->cbs.closed)
            server->cbs.closed(server, conn, server->ctx);
    }
    if (!server->listening && server->listen_fd >= 0)
        server->watch_listener(true); // a descriptor is free again
}

void ipc_server::watch_listener(bool on)
{
    int rc = on ? evm_fd_watch(evm, listen_fd, EVM_READ, &ipc_server::on_listen, this) : evm_fd_unwatch(evm, listen_fd);
    if (rc == 0)
        listening = on;
}

void ipc_server::on_listen(evm_t *, int fd, uint32_t, void *ctx)
{
    auto *server = static_cast<ipc_server *>(ctx);
    for (;;) {
        int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0 && errno == EINTR)
            continue;
        if (cfd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // The waiting connection stays in the backlog and keeps the listener readable:
            // watching it now would only spin. A closing connection frees a descriptor.
            server->watch_listener(false);
            return;
        }
        if (cfd < 0)
            return;
        server->accept_one(cfd);
    }
}

void ipc_server::accept_one(int fd)
{
    if (conns.size() >= limits.max_connections) {
        close(fd); // refused: the client sees the connection closed
        return;
    }
    ipc_server_conn_t id = next_conn++;
    auto conn = std::make_unique<ServerConn>(this, id, fd);
    ServerConn *c = conn.get();
    conns.emplace(id, std::move(conn));
    if (!c->start())
        return; // released with the ended ones
    if (cbs.accepted)
        cbs.accepted(this, id, ctx);
}

void ipc_server::check_stalls(evm_t *, uint64_t, void *ctx)
{
    auto *server = static_cast<ipc_server *>(ctx);
    for (auto &[id, conn] : server->conns)
        conn->check_stall();
    if (!server->listening)
        server->watch_listener(true); // out of descriptors with no connection of its own to close
}

extern "C" {

uint32_t ipc_server_open(evm_t *evm, const char *service, uint32_t ha_role, const ipc_server_callbacks_t *cbs,
                         void *ctx, ipc_server_t **out)
{
    if (!evm || !ipc::valid_service_name(service) || !cbs || !cbs->message || !out)
        return IPC_ERR_INVALID;
    if (uint32_t rc = ipc::make_platform_dir())
        return rc;
    if (auto reg = ipc::read_registration(service); reg && process_alive(reg->pid))
        return IPC_ERR_AGAIN;

    auto server = std::make_unique<ipc_server>();
    server->evm = evm;
    server->service = service;
    server->socket_path = ipc::platform_path(server->service + ".sock");
    server->cbs = *cbs;
    server->ctx = ctx;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (server->socket_path.size() >= sizeof addr.sun_path)
        return IPC_ERR_INVALID;
    memcpy(addr.sun_path, server->socket_path.c_str(), server->socket_path.size() + 1);
    unlink(server->socket_path.c_str()); // left by a process that died
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ZARQ_ERR_IO;
    if (ipc::bind_socket_file(fd, addr) < 0 || listen(fd, 128) < 0 ||
        evm_fd_watch(evm, fd, EVM_READ, &ipc_server::on_listen, server.get()) < 0) {
        close(fd);
        unlink(server->socket_path.c_str());
        return ZARQ_ERR_IO;
    }
    server->listen_fd = fd;
    server->listening = true;
    server->stall_check = evm_timer_add(evm, server->limits.frame_timeout_ms, server->limits.frame_timeout_ms,
                                        &ipc_server::check_stalls, server.get());
    if (uint32_t rc = zarq_register_ipc_service(service, server->socket_path.c_str(), ha_role)) {
        ipc_server_close(server.release());
        return rc;
    }
    *out = server.release();
    return 0;
}

uint32_t ipc_server_set_limits(ipc_server_t *server, const ipc_server_limits_t *limits)
{
    if (!server || !limits || !limits->frame_timeout_ms)
        return IPC_ERR_INVALID;
    server->limits = *limits;
    (void)evm_timer_cancel(server->evm, server->stall_check); // ours and pending: it cannot fail
    server->stall_check = evm_timer_add(server->evm, limits->frame_timeout_ms, limits->frame_timeout_ms,
                                        &ipc_server::check_stalls, server);
    return 0;
}

uint32_t ipc_server_send(ipc_server_t *server, ipc_server_conn_t conn, const void *data, size_t len)
{
    if (!data && len)
        return IPC_ERR_INVALID;
    void *copy = malloc(len ? len : 1);
    if (!copy)
        return IPC_ERR_NO_BUFFER;
    if (len)
        memcpy(copy, data, len);
    return ipc_server_send_buffer(server, conn, copy, len);
}

uint32_t ipc_server_send_buffer(ipc_server_t *server, ipc_server_conn_t conn, void *buf, size_t len)
{
    std::unique_ptr<uint8_t, ipc::FreeDelete> bytes(static_cast<uint8_t *>(buf));
    if (!server || (!buf && len) || len > IPC_MAX_MSG_SIZE)
        return IPC_ERR_INVALID;
    ServerConn *c = find_live(server, conn);
    if (!c)
        return IPC_ERR_NO_CONN;
    c->send(std::move(bytes), len);
    return 0;
}

uint32_t ipc_server_close_conn(ipc_server_t *server, ipc_server_conn_t conn)
{
    ServerConn *c = server ? find_live(server, conn) : nullptr;
    if (!c)
        return IPC_ERR_NO_CONN;
    c->close_when_written();
    return 0;
}

void ipc_server_close(ipc_server_t *server)
{
    if (!server)
        return;
    if (server->reaper)
        (void)evm_timer_cancel(server->evm, server->reaper); // ours and pending: it cannot fail
    if (server->stall_check)
        (void)evm_timer_cancel(server->evm, server->stall_check); // ours and pending: it cannot fail
    server->conns.clear();
    if (server->listen_fd >= 0) {
        if (server->listening)
            (void)evm_fd_unwatch(server->evm, server->listen_fd); // watched by us: it cannot fail
        close(server->listen_fd);
        unlink(server->socket_path.c_str());
    }
    // Only our own registration: another process may have taken the name over since.
    if (auto reg = ipc::read_registration(server->service);
        reg && reg->pid == uint64_t(getpid()) && reg->socket_path == server->socket_path)
        ipc::remove_registration(server->service);
    delete server;
}

} // extern "C"
