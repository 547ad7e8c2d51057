#include "connection.h"

#include <utility>

#include "ipc.h"
#include "ipc_state.h"

namespace ipc
{

Connection::Connection(evm_t *evm, int fd, Side &side)
    : evm_(evm), side_(side), phase_(fd < 0 ? Phase::Closed : Phase::Connecting), stream_(evm, fd, *this)
{
}

Connection::~Connection()
{
    stop_drain_check();
}

bool Connection::open()
{
    if (phase_ != Phase::Connecting)
        return false;
    if (!stream_.start_reading()) {
        close(IPC_ERR_PEER_CLOSED);
        return false;
    }
    phase_ = Phase::Open;
    return true;
}

void Connection::send(FrameStream::Message message)
{
    stream_.send(std::move(message));
}

void Connection::drain(WhileDraining reading)
{
    if (phase_ != Phase::Open)
        return;
    phase_ = Phase::Draining;
    if (reading == WhileDraining::StopReading)
        stream_.pause_reading();
    if (stream_.idle()) {
        close(0);
        return;
    }
    drain_progress_ = stream_.writes();
    uint32_t timeout = state().drain_timeout_ms;
    drain_check_ = evm_timer_add(evm_, timeout, timeout, &Connection::on_drain_check, this);
}

// A drain that wrote nothing since the last check ends as an abort (a peer that goes on
// sending but reads nothing cannot hold it up either).
void Connection::on_drain_check(evm_t *, uint64_t, void *ctx)
{
    auto *self = static_cast<Connection *>(ctx);
    uint64_t progress = self->stream_.writes();
    if (progress == std::exchange(self->drain_progress_, progress))
        self->close(0);
}

void Connection::stop_drain_check()
{
    if (drain_check_)
        (void)evm_timer_cancel(evm_, drain_check_); // ours and pending: it cannot fail
    drain_check_ = 0;
}

void Connection::close(uint32_t status)
{
    if (phase_ == Phase::Closed)
        return;
    Phase from = std::exchange(phase_, Phase::Closed);
    stop_drain_check();
    std::vector<void *> unwritten = stream_.unwritten();
    stream_.stop();
    side_.closed(status, from, std::move(unwritten));
}

// Held back by unwritten output, a connection is not stalled by its peer.
bool Connection::stalled()
{
    uint64_t progress = stream_.reads();
    bool stalled = stream_.partial_message() && stream_.reading() && progress == stall_progress_;
    stall_progress_ = progress;
    return stalled && phase_ != Phase::Closed;
}

void Connection::received(const uint8_t *data, size_t len)
{
    side_.received(data, len);
}

void Connection::written(void *token)
{
    side_.written(token);
    if (phase_ == Phase::Draining && stream_.idle())
        close(0);
}

void Connection::broken()
{
    close(IPC_ERR_PEER_CLOSED);
}

} // namespace ipc
