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

#include "frame_stream.h"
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

    void end(ipc_server_conn_t conn, bool report);
    static void reap(evm_t *, uint64_t, void *ctx);
    static void on_listen(evm_t *, int, uint32_t, void *ctx);
};

namespace
{

class ServerConn final : public ipc::FrameStream::Owner
{
  public:
    ServerConn(ipc_server *server, ipc_server_conn_t id, int fd)
        : server_(server), id_(id), stream_(server->evm, fd, *this)
    {
    }

    bool live() const { return !stream_.stopped() && !closing_; }
    bool start() { return stream_.start_reading(); }

    void send(std::unique_ptr<uint8_t, ipc::FreeDelete> bytes, size_t len)
    {
        ipc::FrameStream::Message message;
        message.owned = std::move(bytes);
        message.owned_len = len;
        stream_.send(std::move(message));
    }

    void close_when_written()
    {
        closing_ = true;
        stream_.pause_reading();
        if (stream_.idle())
            finish(false);
    }

  private:
    void finish(bool report)
    {
        stream_.stop();
        server_->end(id_, report);
    }

    uint8_t *provide_memory(size_t) override { return nullptr; }
    void release_memory(uint8_t *, size_t) override {}
    void received(const uint8_t *data, size_t len) override
    {
        server_->cbs.message(server_, id_, data, len, server_->ctx);
    }
    void written(void *) override
    {
        if (closing_ && stream_.idle())
            finish(false);
    }
    void broken() override { finish(!closing_); }

    ipc_server *server_;
    ipc_server_conn_t id_;
    ipc::FrameStream stream_;
    bool closing_ = false;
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
}

void ipc_server::on_listen(evm_t *, int fd, uint32_t, void *ctx)
{
    auto *server = static_cast<ipc_server *>(ctx);
    for (;;) {
        int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0 && errno == EINTR)
            continue;
        if (cfd < 0)
            return;
        ipc_server_conn_t id = server->next_conn++;
        auto conn = std::make_unique<ServerConn>(server, id, cfd);
        ServerConn *c = conn.get();
        server->conns.emplace(id, std::move(conn));
        if (!c->start()) {
            server->conns.erase(id);
            continue;
        }
        if (server->cbs.accepted)
            server->cbs.accepted(server, id, server->ctx);
    }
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
    if (uint32_t rc = zarq_register_ipc_service(service, server->socket_path.c_str(), ha_role)) {
        ipc_server_close(server.release());
        return rc;
    }
    *out = server.release();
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
        evm_timer_cancel(server->evm, server->reaper);
    server->conns.clear();
    if (server->listen_fd >= 0) {
        evm_fd_unwatch(server->evm, server->listen_fd);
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
