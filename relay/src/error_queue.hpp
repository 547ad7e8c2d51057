// A queue of errors between threads: a send never waits, a receive waits for the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "errors.hpp"

namespace nsferry
{

// Senders are the socat runner and its readers (or the relay's set-up, for a caller's queue);
// the one receiver is whoever waits for the relay. The receiver takes every value while the
// relay lives; once it has stopped receiving (the relay ended with the first error), later
// values pile up to the bound and are then dropped, and the process ends shortly after. No
// sender ever blocks, so no thread is left waiting on a receiver that will not come.
class ErrorQueue
{
  public:
    static constexpr size_t capacity = 64;

    void send(Error value)
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity)
            return;
        queue_.push_back(std::move(value));
        changed_.notify_one();
    }

    Error receive()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty(); });
        return take();
    }

    // The next value, or none when nothing came within limit.
    std::optional<Error> receiveFor(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !queue_.empty(); }))
            return std::nullopt;
        return take();
    }

  private:
    Error take()
    {
        Error value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Error> queue_;
};

} // namespace nsferry
