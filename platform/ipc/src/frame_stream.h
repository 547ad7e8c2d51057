// One framed message stream over a non-blocking Unix stream socket, driven by an event
// manager: each message is a 4-byte little-endian length, then the bytes. Used by both sides
// of the stand-in IPC.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "evm.h"

namespace ipc
{

struct FreeDelete {
    void operator()(void *p) const { free(p); }
};

class FrameStream
{
  public:
    // What the stream reports. Calls come from the event manager's dispatch, except that
    // broken() may also come from inside send() (a write that fails at once).
    struct Owner {
        // Memory of its own for a message of len bytes that does not fit the read area, or
        // nullptr to let the stream take it from malloc for that message alone. Memory given
        // here comes back through release_memory once the message is delivered, or when the
        // stream stops: an owner that provides memory stops the stream before destroying it.
        virtual uint8_t *provide_memory(size_t len) = 0;
        virtual void release_memory(uint8_t *ptr, size_t len) = 0;
        virtual void received(const uint8_t *data, size_t len) = 0;
        // A queued message has been written in full.
        virtual void written(void *token) = 0;
        // The stream cannot go on (end of file, socket error, broken framing): the owner
        // stops it.
        virtual void broken() = 0;

      protected:
        ~Owner() = default;
    };

    // One message to write: the length header and up to two segments of memory that stay
    // valid until written(token) or until the stream stops; or bytes the stream keeps.
    struct Message {
        std::vector<iovec> segments;
        std::unique_ptr<uint8_t, FreeDelete> owned; // malloc'd bytes the stream frees: the one
        size_t owned_len = 0;                       // segment when segments is empty
        void *token = nullptr;
    };

    FrameStream(evm_t *evm, int fd, Owner &owner);
    ~FrameStream();
    FrameStream(const FrameStream &) = delete;
    FrameStream &operator=(const FrameStream &) = delete;

    // Starts watching the socket for messages. false when the event manager refuses.
    bool start_reading();
    // Queues a message and writes what the socket takes now.
    void send(Message message);
    // Tokens of the messages not yet written in full, oldest first.
    std::vector<void *> unwritten() const;
    bool idle() const { return out_.empty(); }
    // Bytes queued and not yet written, headers included.
    size_t unwritten_bytes() const { return out_bytes_; }
    size_t unwritten_count() const { return out_.size(); }
    // Stops reading (messages already queued are still written).
    void pause_reading();
    // Back-pressure: while more than limit bytes wait to be written, the stream reads nothing;
    // it reads again once they are down to half of it. 0 (the default): no limit.
    void set_output_limit(size_t limit);
    // Part of a message has arrived and the rest has not.
    bool partial_message() const { return body_ || scratch_end_ > scratch_begin_; }
    // Count the reads and the writes that moved bytes: each stands still while the stream makes
    // no progress that way.
    uint64_t reads() const { return reads_; }
    uint64_t writes() const { return writes_; }
    // Reading now: started, and not held back by unwritten output.
    bool reading() const { return reading_ && !output_blocked_; }
    // Gives the read area back whenever it holds nothing, for a side with many connections
    // that are mostly idle (see scratch_).
    void release_read_area_when_idle();
    // Stops everything and closes the socket; the stream only reports unwritten() after.
    void stop();
    bool stopped() const { return fd_ < 0; }

  private:
    static void on_fd(evm_t *evm, int fd, uint32_t events, void *ctx);
    void read_ready();
    bool read_into_body();
    bool read_into_scratch();
    bool parse_scratch();
    void release_empty_scratch();
    void update_output_block();
    void deliver(const uint8_t *data, size_t len);
    void begin_body(size_t len, const uint8_t *have, size_t have_len);
    void finish_body();

    // Memory for a body: the owner's, or the stream's own from malloc.
    struct Memory {
        uint8_t *ptr = nullptr;
        size_t size = 0;
        bool from_owner = false;
    };
    Memory acquire(size_t len);
    void give_back(Memory memory);
    void flush();
    void update_watch();

    struct Outgoing {
        Message message;
        uint8_t header[4];
        size_t total;
        size_t done = 0;
    };

    evm_t *evm_;
    int fd_;
    Owner &owner_;
    bool reading_ = false;
    bool release_idle_scratch_ = false;
    bool output_blocked_ = false;
    size_t output_limit_ = 0;
    uint32_t watched_ = 0;
    uint64_t reads_ = 0, writes_ = 0;
    // The read area: taken at the first read and kept from then on (reading into the same
    // memory again is cheaper than taking it anew for each message), unless
    // release_read_area_when_idle asked for it to exist only while bytes wait in it.
    std::unique_ptr<uint8_t, FreeDelete> scratch_;
    size_t scratch_begin_ = 0, scratch_end_ = 0;
    // A message that does not fit the read area is read into memory of its own, body_: the
    // owner's, or from malloc, given back once the message is delivered. Keeping memory for
    // large messages from one to the next is the owner's choice (see Owner::provide_memory).
    uint8_t *body_ = nullptr;
    size_t body_len_ = 0, body_have_ = 0;
    Memory body_memory_;
    std::deque<Outgoing> out_;
    size_t out_bytes_ = 0;
};

} // namespace ipc
