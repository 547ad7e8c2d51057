// Event manager of the platform stand-in: epoll for fds, an ordered set for timers, an
// eventfd-woken queue for calls posted from any thread.
#include "evm.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Watch {
    uint32_t events;
    evm_fd_cb cb;
    void *ctx;
    uint32_t generation; // tells a stale ready event from one of a newer watch on the same fd
};

// The deadline must equal the one in the timer's timer_order entry, which is looked up by it; an
// interval of zero means one-shot.
struct Timer {
    Clock::time_point deadline;
    std::chrono::milliseconds interval;
    evm_timer_cb cb;
    void *ctx;
};

struct ReadyFd {
    int fd;
    uint32_t generation;
    uint32_t events;
};

struct Posted {
    evm_call_cb cb;
    void *ctx;
};

// EVM_ERROR needs no bit here: epoll reports errors and hang-ups whether asked to or not.
uint32_t to_epoll(uint32_t events)
{
    uint32_t e = 0;
    if (events & EVM_READ)
        e |= EPOLLIN;
    if (events & EVM_WRITE)
        e |= EPOLLOUT;
    return e;
}

uint32_t from_epoll(uint32_t e)
{
    uint32_t events = 0;
    if (e & (EPOLLIN | EPOLLRDHUP))
        events |= EVM_READ;
    if (e & EPOLLOUT)
        events |= EVM_WRITE;
    if (e & (EPOLLERR | EPOLLHUP))
        events |= EVM_ERROR;
    return events;
}

// Puts what is needed to recognise an event later into epoll's 64-bit user data: fd 5 with
// generation 3 gives 0x0000000300000005.
uint64_t pack(int fd, uint32_t generation)
{
    return (uint64_t(generation) << 32) | uint32_t(fd);
}

} // namespace

// State of one event manager. post_lock guards posted, the only member that several threads
// change; the rest belongs to the dispatching thread.
struct evm {
    int epfd = -1;
    int wakefd = -1;
    uint32_t next_generation = 1;
    uint64_t next_timer_id = 1;
    std::unordered_map<int, Watch> watches;
    std::unordered_map<uint64_t, Timer> timers;
    // Ordered by deadline, then id: the earliest is at the front, and timers with the same
    // deadline both fit, in the order they were added.
    std::set<std::pair<Clock::time_point, uint64_t>> timer_order;
    std::deque<ReadyFd> ready_fds;
    std::mutex post_lock;
    std::deque<Posted> posted;

    ~evm()
    {
        if (wakefd >= 0)
            close(wakefd);
        if (epfd >= 0)
            close(epfd);
    }

    bool posts_waiting()
    {
        std::lock_guard lock(post_lock);
        return !posted.empty();
    }

    bool timer_due(Clock::time_point now) const { return !timer_order.empty() && timer_order.begin()->first <= now; }

    void schedule(uint64_t id, Timer &t) { timer_order.emplace(t.deadline, id); }
};

extern "C" {

evm_t *evm_create(void)
{
    auto *evm = new (std::nothrow) struct evm;
    if (!evm) {
        errno = ENOMEM;
        return nullptr;
    }
    evm->epfd = epoll_create1(EPOLL_CLOEXEC);
    evm->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pack(evm->wakefd, 0);
    if (evm->epfd < 0 || evm->wakefd < 0 || epoll_ctl(evm->epfd, EPOLL_CTL_ADD, evm->wakefd, &ev) < 0) {
        int saved = errno;
        delete evm;
        errno = saved;
        return nullptr;
    }
    return evm;
}

void evm_destroy(evm_t *evm)
{
    delete evm;
}

int evm_fd_watch(evm_t *evm, int fd, uint32_t events, evm_fd_cb cb, void *ctx)
{
    if (fd < 0 || !cb || fd == evm->wakefd)
        return -EINVAL;
    if (evm->watches.count(fd))
        return -EEXIST;
    uint32_t generation = evm->next_generation++;
    epoll_event ev{};
    ev.events = to_epoll(events);
    ev.data.u64 = pack(fd, generation);
    if (epoll_ctl(evm->epfd, EPOLL_CTL_ADD, fd, &ev) < 0)
        return -errno;
    evm->watches[fd] = Watch{events, cb, ctx, generation};
    return 0;
}

int evm_fd_modify(evm_t *evm, int fd, uint32_t events)
{
    auto it = evm->watches.find(fd);
    if (it == evm->watches.end())
        return -ENOENT;
    epoll_event ev{};
    ev.events = to_epoll(events);
    // Keeps the generation, so events already in ready_fds still count for the changed watch;
    // evm_run_ready() filters them by the new set.
    ev.data.u64 = pack(fd, it->second.generation);
    if (epoll_ctl(evm->epfd, EPOLL_CTL_MOD, fd, &ev) < 0)
        return -errno;
    it->second.events = events;
    return 0;
}

int evm_fd_unwatch(evm_t *evm, int fd)
{
    if (!evm->watches.erase(fd))
        return -ENOENT;
    // The fd may already be closed by its owner; epoll then forgot it by itself.
    epoll_ctl(evm->epfd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
}

uint64_t evm_timer_add(evm_t *evm, uint64_t delay_ms, uint64_t interval_ms, evm_timer_cb cb, void *ctx)
{
    uint64_t id = evm->next_timer_id++;
    Timer t{Clock::now() + std::chrono::milliseconds(delay_ms), std::chrono::milliseconds(interval_ms), cb, ctx};
    evm->schedule(id, t);
    evm->timers.emplace(id, t);
    return id;
}

int evm_timer_cancel(evm_t *evm, uint64_t timer_id)
{
    auto it = evm->timers.find(timer_id);
    if (it == evm->timers.end())
        return -ENOENT;
    evm->timer_order.erase({it->second.deadline, timer_id});
    evm->timers.erase(it);
    return 0;
}

int evm_post(evm_t *evm, evm_call_cb cb, void *ctx)
{
    if (!cb)
        return -EINVAL;
    {
        std::lock_guard lock(evm->post_lock);
        evm->posted.push_back(Posted{cb, ctx});
    }
    uint64_t one = 1;
    // EAGAIN means the eventfd counter is at its maximum; it is then readable already and wakes
    // the wait without this write.
    if (write(evm->wakefd, &one, sizeof one) < 0 && errno != EAGAIN)
        return -errno;
    return 0;
}

int evm_wait(evm_t *evm, int timeout_ms)
{
    auto now = Clock::now();
    // Looks at the queues and not only at epoll: a stopped run may leave calls whose wake-up an
    // earlier wait already consumed, and blocking would then delay them.
    bool ready = !evm->ready_fds.empty() || evm->timer_due(now) || evm->posts_waiting();
    int wait_ms = ready ? 0 : timeout_ms;
    if (!ready && !evm->timer_order.empty()) {
        // Rounded up so that the wait does not end just before the deadline: with 4.3 ms to go and
        // a timeout of 100, it waits 5 ms.
        auto until = std::chrono::ceil<std::chrono::milliseconds>(evm->timer_order.begin()->first - now).count();
        if (wait_ms < 0 || until < wait_ms)
            wait_ms = int(until);
    }

    epoll_event events[64];
    int n = epoll_wait(evm->epfd, events, 64, wait_ms);
    // A signal that interrupts the wait is reported as a time-out, not as a failure.
    if (n < 0)
        return errno == EINTR ? 0 : -errno;
    for (int i = 0; i < n; ++i) {
        int fd = int(uint32_t(events[i].data.u64));
        if (fd == evm->wakefd) {
            uint64_t count;
            // The first read resets the counter to 0 and the next fails with EAGAIN, which ends
            // the loop; the calls themselves are in posted.
            while (read(evm->wakefd, &count, sizeof count) > 0) {
            }
            continue;
        }
        evm->ready_fds.push_back(ReadyFd{fd, uint32_t(events[i].data.u64 >> 32), from_epoll(events[i].events)});
    }
    return (!evm->ready_fds.empty() || evm->timer_due(Clock::now()) || evm->posts_waiting()) ? 1 : 0;
}

// Runs timers, then fd events, then posted calls. Each one is taken off its queue, or re-armed,
// before its callback runs, so a callback may cancel its own timer or end its own watch.
int evm_run_ready(evm_t *evm, evm_stop_fn stop, void *stop_ctx)
{
    int ran = 0;
    auto stopped = [&] {
        ++ran;
        return stop && stop(stop_ctx);
    };

    // Timers due now; a timer that a callback adds or re-arms for "now" waits for the next run.
    auto now = Clock::now();
    std::vector<uint64_t> due;
    for (auto it = evm->timer_order.begin(); it != evm->timer_order.end() && it->first <= now; ++it)
        due.push_back(it->second);
    for (uint64_t id : due) {
        auto it = evm->timers.find(id);
        if (it == evm->timers.end())
            continue; // cancelled by an earlier callback of this run
        // A copy, since the entry is erased below for a one-shot, and by a callback that cancels
        // its own repeating timer.
        Timer t = it->second;
        evm->timer_order.erase({t.deadline, id});
        if (t.interval.count() > 0) {
            // Counted from this run, not from the old deadline, so missed firings are not made up:
            // a 5 ms timer due at 100 and run at 112 fires once and is next due at 117.
            it->second.deadline = now + t.interval;
            evm->schedule(id, it->second);
        } else {
            evm->timers.erase(it);
        }
        t.cb(evm, id, t.ctx);
        if (stopped())
            return ran;
    }

    // Fd events of the last wait, each delivered only if its watch still stands.
    for (size_t n = evm->ready_fds.size(); n > 0 && !evm->ready_fds.empty(); --n) {
        ReadyFd r = evm->ready_fds.front();
        evm->ready_fds.pop_front();
        // An earlier callback may have closed fd 7 and watched a new file under the same number;
        // the old event carries generation 3, the new watch has 4, and the event is dropped.
        auto it = evm->watches.find(r.fd);
        if (it == evm->watches.end() || it->second.generation != r.generation)
            continue;
        // EVM_ERROR is passed on even to a watch that did not ask for it.
        uint32_t wanted = r.events & (it->second.events | EVM_ERROR);
        if (!wanted)
            continue;
        it->second.cb(evm, r.fd, wanted, it->second.ctx);
        if (stopped())
            return ran;
    }

    // Calls posted before this point; those posted by these callbacks run next time.
    size_t count;
    {
        std::lock_guard lock(evm->post_lock);
        count = evm->posted.size();
    }
    while (count-- > 0) {
        Posted p;
        {
            std::lock_guard lock(evm->post_lock);
            p = evm->posted.front();
            evm->posted.pop_front();
        }
        // Called with post_lock released, because the callback may itself call evm_post(), which
        // takes the same non-recursive mutex.
        p.cb(evm, p.ctx);
        if (stopped())
            return ran;
    }
    return ran;
}

int evm_dispatch(evm_t *evm, int timeout_ms)
{
    int rc = evm_wait(evm, timeout_ms);
    if (rc < 0)
        return rc;
    return evm_run_ready(evm, nullptr, nullptr);
}

} // extern "C"
