/*
 * Exercises the event manager through its public calls, with a real pipe, real timers and a second
 * thread. The fixture gives each test a fresh event manager and can dispatch it until a condition
 * holds. The tests rely on return values as much as on the callbacks' effects: from a dispatch, 0
 * means that nothing ran within the wait, and a positive number tells how many callbacks did.
 */
#include "evm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace
{

struct Loop : ::testing::Test {
    evm_t *evm = evm_create();
    ~Loop() override { evm_destroy(evm); }

    // Dispatches until cond() or about two seconds pass.
    template <class F> bool until(F cond)
    {
        // Up to 200 rounds of at most 10 ms waiting each; a callback that does not come thus ends
        // in a failed check, not a hang.
        for (int i = 0; i < 200 && !cond(); ++i)
            if (evm_dispatch(evm, 10) < 0)
                return false;
        return cond();
    }
};

TEST_F(Loop, FdReadinessRunsTheWatchUntilUnwatched)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct Ctx {
        int reads = 0;
        int fd;
    } ctx{0, p[0]};
    ASSERT_EQ(evm_fd_watch(
                  evm, p[0], EVM_READ,
                  [](evm_t *e, int fd, uint32_t events, void *c) {
                      EXPECT_TRUE(events & EVM_READ);
                      char b;
                      ASSERT_EQ(read(fd, &b, 1), 1);
                      if (++static_cast<Ctx *>(c)->reads == 2) {
                          EXPECT_EQ(evm_fd_unwatch(e, fd), 0); // from inside its own callback
                      }
                  },
                  &ctx),
              0);
    EXPECT_EQ(evm_fd_watch(
                  evm, p[0], EVM_READ, [](evm_t *, int, uint32_t, void *) {}, nullptr),
              -EEXIST);
    EXPECT_EQ(evm_dispatch(evm, 0), 0);
    // Two bytes and one read per callback: the fd stays readable after the first, so the next wait
    // reports it again.
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    EXPECT_TRUE(until([&] { return ctx.reads == 2; }));
    ASSERT_EQ(write(p[1], "c", 1), 1);
    EXPECT_EQ(evm_dispatch(evm, 20), 0);
    EXPECT_EQ(ctx.reads, 2);
    close(p[0]);
    close(p[1]);
}

TEST_F(Loop, OneShotAndRepeatingTimersFireInDeadlineOrder)
{
    std::vector<int> fired;
    auto record = [](evm_t *, uint64_t, void *c) { static_cast<std::vector<int> *>(c)->push_back(1); };
    auto record2 = [](evm_t *, uint64_t, void *c) { static_cast<std::vector<int> *>(c)->push_back(2); };
    evm_timer_add(evm, 30, 0, record2, &fired);
    uint64_t rep = evm_timer_add(evm, 5, 5, record, &fired);
    EXPECT_TRUE(until([&] { return std::count(fired.begin(), fired.end(), 2) == 1; }));
    // At least two, not exactly five: a repeating timer is re-armed from the time it runs, so a
    // slow machine gives fewer firings.
    EXPECT_GE(std::count(fired.begin(), fired.end(), 1), 2);
    EXPECT_EQ(fired.front(), 1);
    EXPECT_EQ(evm_timer_cancel(evm, rep), 0);
    EXPECT_EQ(evm_timer_cancel(evm, rep), -ENOENT);
    size_t n = fired.size();
    EXPECT_EQ(evm_dispatch(evm, 30), 0);
    EXPECT_EQ(fired.size(), n);
}

TEST_F(Loop, CallsPostedFromACallbackRunOnTheNextRun)
{
    struct Ctx {
        int outer = 0, inner = 0;
    } ctx;
    ASSERT_EQ(evm_post(
                  evm,
                  [](evm_t *e, void *c) {
                      static_cast<Ctx *>(c)->outer++;
                      EXPECT_EQ(evm_post(
                                    e, [](evm_t *, void *c2) { static_cast<Ctx *>(c2)->inner++; }, c),
                                0);
                  },
                  &ctx),
              0);
    // The inner call is posted while the outer one runs, after the run has counted its calls, so
    // it is left for the second dispatch.
    EXPECT_EQ(evm_dispatch(evm, 0), 1);
    EXPECT_EQ(ctx.inner, 0);
    EXPECT_EQ(evm_dispatch(evm, 0), 1);
    EXPECT_EQ(ctx.inner, 1);
}

TEST_F(Loop, PostFromAnotherThreadWakesAWait)
{
    int ran = 0;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(evm_post(
                      evm, [](evm_t *, void *c) { ++*static_cast<int *>(c); }, &ran),
                  0);
    });
    EXPECT_TRUE(until([&] { return ran == 1; }));
    poster.join();
}

TEST_F(Loop, StopLeavesTheRestForTheNextRun)
{
    int ran = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(evm_post(
                      evm, [](evm_t *, void *c) { ++*static_cast<int *>(c); }, &ran),
                  0);
    // This wait drains the wake-up of all three posts, so the dispatch below finds the last two
    // through the queue alone.
    ASSERT_EQ(evm_wait(evm, 0), 1);
    EXPECT_EQ(evm_run_ready(
                  evm, [](void *) { return 1; }, nullptr),
              1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(evm_dispatch(evm, 0), 2);
    EXPECT_EQ(ran, 3);
}

} // namespace
