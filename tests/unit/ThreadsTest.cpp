// Threads with a stack size, the wait for them, and the sleep on the lease
// clock that a stop word cuts short.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/dos/DosCalls.h"

namespace {

// Exercises thread start and wait, the stoppable sleep and the plain sleep against real threads
// and clocks. The thread tests pass a probe to the new thread and read it after DosWaitThread. The
// sleep tests run SleepUntil through std::async and use the future's timeout to tell a sleeper
// that returned from one still asleep. To end a sleep early, a test sets the stop word first and
// then calls WakeStopWaiters.
const APIRET ERROR_INVALID_THREADID = 309;

struct StackProbe {
    size_t stackSize = 0;
    std::atomic<bool> ran{false};
};

// Runs on the new thread and measures that thread's own stack. It writes through the caller's
// pointer, so the probe must outlive the thread.
void Probe(void* p) {
    auto* probe = static_cast<StackProbe*>(p);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &probe->stackSize);
    pthread_attr_destroy(&attr);
    probe->ran = true;
}

TEST(Threads, StartWithStackSizeAndWait) {
    StackProbe probe;
    TID tid = BeginThread(Probe, &probe, 0x100000);
    ASSERT_NE(0u, tid);
    EXPECT_EQ(NO_ERROR, DosWaitThread(&tid, DCWW_WAIT));
    EXPECT_TRUE(probe.ran);
    EXPECT_GE(probe.stackSize, 0x100000u);
    // The upper bound shows that the requested 1 MiB was applied: a thread left with an 8 MiB
    // default would pass the check above but fail here.
    EXPECT_LT(probe.stackSize, 0x200000u);
    EXPECT_EQ(ERROR_INVALID_THREADID, DosWaitThread(&tid, DCWW_WAIT)) << "already waited for";
}

TEST(Threads, IdsAreDistinct) {
    StackProbe a, b;
    TID first = BeginThread(Probe, &a, 0x100000);
    TID second = BeginThread(Probe, &b, 0x100000);
    // Compared before either wait, while neither id has been given up for reuse.
    EXPECT_NE(first, second);
    DosWaitThread(&first, DCWW_WAIT);
    DosWaitThread(&second, DCWW_WAIT);
    // The waits come first because the threads write to these locals.
    EXPECT_TRUE(a.ran && b.ran);
}

// Runs SleepUntil in the background; whether it returned within `limit`.
bool ReturnsWithin(std::chrono::seconds limit, uint32_t until, std::atomic<uint32_t>& stop,
                   void (*meanwhile)(std::atomic<uint32_t>&) = nullptr) {
    auto done = std::async(std::launch::async, [&] { SleepUntil(until, stop); });
    if (meanwhile) meanwhile(stop);
    bool returned = done.wait_for(limit) == std::future_status::ready;
    // The future from std::async blocks in its destructor until the task ends, so a sleeper left
    // alone would hold the test for up to an hour.
    if (!returned) { // free it so the test can end
        stop = 1;
        WakeStopWaiters();
    }
    return returned;
}

TEST(SleepUntil, ReturnsAtOnceWhenStopIsSet) {
    std::atomic<uint32_t> stop(1);
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(5), LeaseClock() + 3600, stop));
}

TEST(SleepUntil, ReturnsAtOnceWhenTheTimeHasPassed) {
    std::atomic<uint32_t> stop(0);
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(5), LeaseClock() - 10, stop));
}

TEST(SleepUntil, StopAndWakeEndTheSleep) {
    std::atomic<uint32_t> stop(0);
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(5), LeaseClock() + 3600, stop,
                              [](std::atomic<uint32_t>& s) {
                                  usleep(100000);
                                  s = 1;
                                  WakeStopWaiters();
                              }));
}

TEST(SleepUntil, WakeWithoutStopSleepsOn) {
    std::atomic<uint32_t> stop(0);
    uint32_t until = LeaseClock() + 2;
    auto done = std::async(std::launch::async, [&] { SleepUntil(until, stop); });
    // Ten wake-ups about 20 ms apart take some 200 ms, well inside the two-second sleep, so they
    // reach a sleeper whose time has not come.
    for (int i = 0; i < 10; ++i) {
        WakeStopWaiters();
        usleep(20000);
    }
    done.wait();
    EXPECT_GE(LeaseClock(), until);
}

// Several threads asleep at once (one per lease): a stop ends the sleep
// of its own thread only, however many wake-ups the others see.
TEST(SleepUntil, StopEndsOnlyItsOwnSleep) {
    std::atomic<uint32_t> first(0), second(0);
    const uint32_t until = LeaseClock() + 3600;
    auto firstDone = std::async(std::launch::async, [&] { SleepUntil(until, first); });
    auto secondDone = std::async(std::launch::async, [&] { SleepUntil(until, second); });
    usleep(100000);
    first = 1;
    WakeStopWaiters();
    EXPECT_EQ(std::future_status::ready, firstDone.wait_for(std::chrono::seconds(5)));
    // The wake-up was sent while this thread's stop word was still 0, so it must still be asleep
    // 300 ms later.
    EXPECT_EQ(std::future_status::timeout, secondDone.wait_for(std::chrono::milliseconds(300)));
    // Needed for cleanup too: without it the future's destructor would wait for the full hour.
    second = 1;
    WakeStopWaiters();
    EXPECT_EQ(std::future_status::ready, secondDone.wait_for(std::chrono::seconds(5)));
}

TEST(DosSleep, SleepsAtLeastTheTime) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NO_ERROR, DosSleep(120));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

} // namespace
