// An unbuffered queue: every send waits until a receiver has taken the value.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace nsferry
{

// Hands values one at a time from senders to receivers through a single slot, with both sides
// waiting on one condition variable under one mutex.
template <typename T> class Channel
{
  public:
    void send(T value)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !slot_.has_value(); });
        slot_ = std::move(value);
        uint64_t ticket = ++sent_;
        changed_.notify_all();
        // Values are taken in ticket order, so the sender with ticket 3 may go once taken_ is 3,
        // or already 4 if another hand-over finished before it woke.
        changed_.wait(lock, [&] { return taken_ >= ticket; });
    }

    T receive()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot_.has_value(); });
        T value = std::move(*slot_);
        slot_.reset();
        ++taken_;
        changed_.notify_all();
        return value;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> slot_;
    uint64_t sent_ = 0;
    uint64_t taken_ = 0;
};

} // namespace nsferry
