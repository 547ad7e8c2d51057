// One connection of the stand-in IPC, client or server side alike: a framed message stream and
// the phases it goes through, with the one drain and stall policy of both sides.
//
//   Connecting -> Open -> Draining -> Closed, or to Closed from any phase.
//
// Draining is a graceful close: what is queued is written first. A drain that writes nothing
// for the drain time-out (state().drain_timeout_ms) ends as an abort, whatever the peer does.
// The side chooses whether reading goes on meanwhile: a side that still takes messages keeps
// reading, so that a peer waiting for its own output to be read before it reads ours cannot
// hold the drain up; a side that is done with the connection stops. A connection that holds
// part of a message and reads no byte more of it between two stall checks is stalled; the side
// that checks closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "evm.h"
#include "frame_stream.h"

namespace ipc
{

class Connection final : private FrameStream::Owner
{
  public:
    enum class Phase { Connecting, Open, Draining, Closed };

    // What the side that holds the connection does with its events. Calls come from the event
    // manager's dispatch, or from inside the connection's own calls (send, drain, close).
    struct Side {
        // Memory for a message of len bytes, or nullptr for the stream's own (see FrameStream).
        virtual uint8_t *provide_memory(size_t len) = 0;
        virtual void release_memory(uint8_t *ptr, size_t len) = 0;
        // A message, while open (or draining, when reading goes on).
        virtual void received(const uint8_t *data, size_t len) = 0;
        // A queued message has been written in full.
        virtual void written(void *token) = 0;
        // The connection has closed, from phase `from`: status 0 for a close asked for (an abort,
        // a drain that ended either way), the reason otherwise. unwritten holds the tokens of
        // the messages that were not written, oldest first. Nothing follows.
        virtual void closed(uint32_t status, Phase from, std::vector<void *> unwritten) = 0;

      protected:
        ~Side() = default;
    };

    // A socket of -1 makes a connection that is closed from the start (an attempt that failed).
    Connection(evm_t *evm, int fd, Side &side);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Phase phase() const { return phase_; }
    // Connecting -> Open: starts reading. false when the event manager refuses the socket; the
    // connection has closed then (IPC_ERR_PEER_CLOSED).
    bool open();
    // Queues a message (open or draining) and writes what the socket takes now.
    void send(FrameStream::Message message);
    // Starts a graceful close (see above); draining again changes nothing.
    enum class WhileDraining { Read, StopReading };
    void drain(WhileDraining reading);
    // Ends the connection now with status (see Side::closed); nothing when closed already.
    void close(uint32_t status);
    // Whether the connection is stalled since the last call (see above).
    bool stalled();

    const FrameStream &stream() const { return stream_; }
    // See FrameStream.
    void set_output_limit(size_t limit) { stream_.set_output_limit(limit); }
    void release_read_area_when_idle() { stream_.release_read_area_when_idle(); }

  private:
    static void on_drain_check(evm_t *, uint64_t, void *ctx);
    void stop_drain_check();

    // FrameStream::Owner
    uint8_t *provide_memory(size_t len) override { return side_.provide_memory(len); }
    void release_memory(uint8_t *ptr, size_t len) override { side_.release_memory(ptr, len); }
    void received(const uint8_t *data, size_t len) override;
    void written(void *token) override;
    void broken() override;

    evm_t *evm_;
    Side &side_;
    Phase phase_;
    FrameStream stream_;
    uint64_t drain_check_ = 0;    // the timer of a drain
    uint64_t drain_progress_ = 0; // writes at its last check
    uint64_t stall_progress_ = 0; // reads at the last stall check
};

} // namespace ipc
