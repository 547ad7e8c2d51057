#include "frame_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ipc.h"

namespace ipc
{

namespace
{

constexpr size_t kScratchSize = 64 * 1024;
constexpr size_t kHeaderSize = 4;
constexpr int kMaxIov = 64;
constexpr size_t kSendBuffer = 1024 * 1024; // SO_SNDBUF asked for (the kernel doubles it)

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

FrameStream::FrameStream(evm_t *evm, int fd, Owner &owner) : evm_(evm), fd_(fd), owner_(owner)
{
    // The default send buffer of a Unix socket (about 200 KiB) cuts a large message into many
    // writes, each waiting for the peer to wake and read; with room for a 1 MiB message in the
    // socket it goes in one (as far as the system's wmem_max allows).
    int send_buffer = int(kSendBuffer);
    if (fd_ >= 0)
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

FrameStream::~FrameStream()
{
    stop();
    give_back(std::exchange(body_memory_, {}));
}

bool FrameStream::start_reading()
{
    reading_ = true;
    update_watch();
    return !stopped() && (output_blocked_ || (watched_ & EVM_READ));
}

void FrameStream::set_output_limit(size_t limit)
{
    output_limit_ = limit;
    update_output_block();
    update_watch();
}

void FrameStream::update_output_block()
{
    if (!output_limit_ || out_bytes_ <= output_limit_ / 2)
        output_blocked_ = false;
    else if (out_bytes_ > output_limit_)
        output_blocked_ = true;
}

void FrameStream::pause_reading()
{
    reading_ = false;
    update_watch();
}

void FrameStream::stop()
{
    if (stopped())
        return;
    if (watched_)
        (void)evm_fd_unwatch(evm_, fd_); // watched by us: it cannot fail
    watched_ = 0;
    reading_ = false;
    close(fd_);
    fd_ = -1;
    body_ = nullptr;
    // The owner's memory goes back now: an owner releases it after a delivery in progress. The
    // stream's own stays until the delivery ends or the stream goes, since stop() may come from
    // inside received().
    if (body_memory_.from_owner)
        give_back(std::exchange(body_memory_, {}));
}

std::vector<void *> FrameStream::unwritten() const
{
    std::vector<void *> tokens;
    for (const Outgoing &o : out_)
        tokens.push_back(o.message.token);
    return tokens;
}

void FrameStream::send(Message message)
{
    Outgoing o{std::move(message), {}, 0};
    if (o.message.segments.empty())
        o.message.segments.push_back(iovec{o.message.owned.get(), o.message.owned_len});
    size_t len = 0;
    for (const iovec &seg : o.message.segments)
        len += seg.iov_len;
    put_le32(o.header, uint32_t(len));
    o.total = kHeaderSize + len;
    out_bytes_ += o.total;
    out_.push_back(std::move(o));
    if (out_.size() == 1) {
        flush();
    } else {
        update_output_block();
        update_watch();
    }
}

void FrameStream::on_fd(evm_t *, int, uint32_t events, void *ctx)
{
    auto *self = static_cast<FrameStream *>(ctx);
    if (self->reading() && (events & (EVM_READ | EVM_ERROR)))
        self->read_ready();
    bool was_blocked = self->output_blocked_;
    if (!self->stopped() && !self->out_.empty() && (events & (EVM_WRITE | EVM_ERROR)))
        self->flush();
    // Reading again after back-pressure: messages already in the read area come first, even
    // when the socket holds nothing more to wake the stream for them.
    if (was_blocked && !self->stopped() && self->reading())
        self->read_ready();
}

void FrameStream::read_ready()
{
    if (!body_ && scratch_end_ > scratch_begin_ && !parse_scratch())
        return;
    while (!stopped() && reading()) {
        bool more = body_ ? read_into_body() : read_into_scratch();
        if (!more)
            break;
    }
    release_empty_scratch();
}

void FrameStream::release_read_area_when_idle()
{
    release_idle_scratch_ = true;
    release_empty_scratch();
}

void FrameStream::release_empty_scratch()
{
    if (release_idle_scratch_ && !stopped() && scratch_begin_ == scratch_end_)
        scratch_.reset();
}

// Each read function returns true when the socket may hold more right now.
bool FrameStream::read_into_body()
{
    ssize_t n = read(fd_, body_ + body_have_, body_len_ - body_have_);
    if (n < 0 && errno == EINTR)
        return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (n <= 0) {
        owner_.broken();
        return false;
    }
    ++reads_;
    body_have_ += size_t(n);
    if (body_have_ == body_len_)
        finish_body();
    return true;
}

bool FrameStream::read_into_scratch()
{
    if (!scratch_) {
        scratch_.reset(static_cast<uint8_t *>(malloc(kScratchSize)));
        if (!scratch_) {
            owner_.broken(); // no memory to read into: the stream cannot stay in step
            return false;
        }
    }
    size_t room = kScratchSize - scratch_end_;
    ssize_t n = read(fd_, scratch_.get() + scratch_end_, room);
    if (n < 0 && errno == EINTR)
        return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (n <= 0) {
        owner_.broken();
        return false;
    }
    ++reads_;
    scratch_end_ += size_t(n);
    if (!parse_scratch())
        return false;
    return size_t(n) == room; // a short read emptied the socket
}

// Delivers the complete messages of the scratch area. false when the stream stopped, broke
// or stopped reading meanwhile (what is left waits in the area for reading to go on).
bool FrameStream::parse_scratch()
{
    while (scratch_end_ - scratch_begin_ >= kHeaderSize) {
        const uint8_t *at = scratch_.get() + scratch_begin_;
        size_t len = get_le32(at);
        size_t have = scratch_end_ - scratch_begin_ - kHeaderSize;
        if (len > IPC_MAX_MSG_SIZE) {
            owner_.broken();
            return false;
        }
        if (have >= len) {
            scratch_begin_ += kHeaderSize + len;
            deliver(at + kHeaderSize, len);
            if (stopped() || !reading())
                return false;
        } else if (kHeaderSize + len > kScratchSize) {
            begin_body(len, at + kHeaderSize, have);
            scratch_begin_ = scratch_end_ = 0;
            return true;
        } else {
            break;
        }
    }
    size_t left = scratch_end_ - scratch_begin_;
    if (left && scratch_begin_)
        memmove(scratch_.get(), scratch_.get() + scratch_begin_, left);
    scratch_begin_ = 0;
    scratch_end_ = left;
    return true;
}

void FrameStream::deliver(const uint8_t *data, size_t len)
{
    uint8_t *own = owner_.provide_memory(len);
    if (!own) {
        owner_.received(data, len);
        return;
    }
    memcpy(own, data, len);
    owner_.received(own, len);
    owner_.release_memory(own, len);
}

void FrameStream::begin_body(size_t len, const uint8_t *have, size_t have_len)
{
    body_memory_ = acquire(len);
    body_ = body_memory_.ptr;
    if (!body_) {
        owner_.broken(); // no memory for the message: the stream cannot stay in step
        return;
    }
    body_len_ = len;
    body_have_ = have_len;
    memcpy(body_, have, have_len);
}

// The message and its memory leave the stream before it is delivered: a callback that
// dispatches again may read the next large message into a body of its own meanwhile.
void FrameStream::finish_body()
{
    Memory memory = std::exchange(body_memory_, {});
    size_t len = body_len_;
    owner_.received(std::exchange(body_, nullptr), len);
    give_back(memory);
}

FrameStream::Memory FrameStream::acquire(size_t len)
{
    if (uint8_t *ptr = owner_.provide_memory(len))
        return {ptr, len, true};
    auto *ptr = static_cast<uint8_t *>(malloc(len));
    return {ptr, ptr ? len : 0, false};
}

void FrameStream::give_back(Memory memory)
{
    if (!memory.ptr)
        return;
    if (memory.from_owner)
        owner_.release_memory(memory.ptr, memory.size);
    else
        free(memory.ptr);
}

void FrameStream::flush()
{
    while (!out_.empty() && !stopped()) {
        iovec iov[kMaxIov];
        int n = 0;
        for (auto it = out_.begin(); it != out_.end(); ++it) {
            if (n + 1 + int(it->message.segments.size()) > kMaxIov)
                break;
            size_t skip = it->done;
            auto add = [&](const void *base, size_t len) {
                if (skip >= len) {
                    skip -= len;
                    return;
                }
                iov[n++] = iovec{const_cast<uint8_t *>(static_cast<const uint8_t *>(base)) + skip, len - skip};
                skip = 0;
            };
            add(it->header, kHeaderSize);
            for (const iovec &seg : it->message.segments)
                add(seg.iov_base, seg.iov_len);
        }
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = size_t(n);
        ssize_t w = sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (w < 0) {
            owner_.broken();
            return;
        }
        ++writes_;
        out_bytes_ -= size_t(w);
        size_t left = size_t(w);
        while (left > 0 && !out_.empty()) {
            Outgoing &o = out_.front();
            size_t take = std::min(left, o.total - o.done);
            o.done += take;
            left -= take;
            if (o.done < o.total)
                break;
            void *token = o.message.token;
            out_.pop_front();
            owner_.written(token);
            if (stopped())
                return;
        }
    }
    update_output_block();
    update_watch();
}

void FrameStream::update_watch()
{
    if (stopped())
        return;
    uint32_t wanted = (reading() ? EVM_READ : 0) | (out_.empty() ? 0 : EVM_WRITE);
    if (wanted == watched_)
        return;
    int rc;
    if (!watched_)
        rc = evm_fd_watch(evm_, fd_, wanted, &FrameStream::on_fd, this);
    else if (!wanted)
        rc = evm_fd_unwatch(evm_, fd_);
    else
        rc = evm_fd_modify(evm_, fd_, wanted);
    if (rc < 0) {
        owner_.broken();
        return;
    }
    watched_ = wanted;
}

} // namespace ipc
