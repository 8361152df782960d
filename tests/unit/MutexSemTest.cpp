// The private mutex: hand-over in the order of asking, no starvation of a
// waiter by a thread that releases and asks again, ownership rules.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/DosCalls.h"

namespace {

// These tests drive the mutex calls from several threads and judge them by return codes and by the
// order in which threads record themselves. Where order matters, the main thread holds the mutex,
// starts a waiter, and goes on only once the waiter has published its kernel thread id and is seen
// asleep. Releasing then sets off the hand-over, and joining the threads makes their results
// readable. The remaining cases cover nested ownership, a waiter that times out, and exclusion
// under load.
const APIRET ERROR_NOT_OWNER = 288;

// The kernel's thread id, because that is what names the entry under /proc/self/task;
// std::thread's own id would not.
pid_t ThreadId() {
    return (pid_t)syscall(SYS_gettid);
}

// Waits (bounded) until the thread sleeps in the kernel: for a thread that
// has just called DosRequestMutexSem on a taken mutex, that means queued.
bool WaitUntilSleeping(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    // At most 1000 tries, 5 ms apart, so a thread that never sleeps gives false after about five
    // seconds.
    for (int i = 0; i < 1000; ++i) {
        FILE* f = fopen(path.c_str(), "r");
        char text[512] = {};
        if (f) {
            size_t n = fread(text, 1, sizeof text - 1, f);
            fclose(f);
            text[n] = 0;
            // The thread's name stands in parentheses and may itself contain one, so the search
            // takes the last: in "12 (a) b) S 1" the state is the S after "b)".
            const char* state = strrchr(text, ')');
            if (state && state[1] == ' ' && state[2] == 'S') return true;
        }
        usleep(5000);
    }
    return false;
}

// Has a lock of its own, so the record stays intact even if the mutex under test fails to exclude.
struct Order {
    std::mutex lock;
    std::vector<int> seen;
    void Add(int who) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(who);
    }
};

TEST(MutexSem, WaitersGetItInTheOrderTheyAsked) {
    HMTX mutex;
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &mutex, 0, false));
    ASSERT_EQ(NO_ERROR, DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT));
    Order order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // One per round, captured by reference: the round outlasts the thread's write to it. The
        // index is captured by value because it changes while the thread still needs it.
        std::atomic<pid_t> tid(0);
        threads.emplace_back([&, i] {
            tid = ThreadId();
            DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
            order.Add(i);
            DosReleaseMutexSem(mutex);
        });
        while (tid == 0) usleep(1000);
        // Starting the next thread only after this one is queued makes the index order the order
        // of asking.
        ASSERT_TRUE(WaitUntilSleeping(tid));
    }
    DosReleaseMutexSem(mutex);
    for (auto& t : threads) t.join();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), order.seen);
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(mutex));
}

TEST(MutexSem, ReleasingAndAskingAgainQueuesBehindTheWaiter) {
    HMTX mutex;
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &mutex, 0, false));
    ASSERT_EQ(NO_ERROR, DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT));
    Order order;
    std::atomic<pid_t> tid(0);
    std::thread waiter([&] {
        tid = ThreadId();
        DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
        order.Add(1);
        DosReleaseMutexSem(mutex);
    });
    while (tid == 0) usleep(1000);
    ASSERT_TRUE(WaitUntilSleeping(tid));
    // Like a lease thread looping on a dead network.
    DosReleaseMutexSem(mutex);
    // Returns only after the waiter has had its turn; a mutex that its releaser could retake at
    // once would record {0, 1}.
    ASSERT_EQ(NO_ERROR, DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT));
    order.Add(0);
    DosReleaseMutexSem(mutex);
    waiter.join();
    EXPECT_EQ((std::vector<int>{1, 0}), order.seen);
    DosCloseMutexSem(mutex);
}

TEST(MutexSem, OwnerMayAskAgainAndOnlyTheOwnerReleases) {
    HMTX mutex;
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &mutex, 0, false));
    EXPECT_EQ(ERROR_NOT_OWNER, DosReleaseMutexSem(mutex));
    ASSERT_EQ(NO_ERROR, DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT));
    // A nested request succeeds even with no waiting time, and the mutex is now held twice, so two
    // releases are needed.
    ASSERT_EQ(NO_ERROR, DosRequestMutexSem(mutex, 0));
    APIRET other = NO_ERROR;
    std::thread([&] { other = DosReleaseMutexSem(mutex); }).join();
    EXPECT_EQ(ERROR_NOT_OWNER, other);
    EXPECT_EQ(NO_ERROR, DosReleaseMutexSem(mutex));
    // One of the two holds is left, so another thread's request without waiting times out.
    std::thread([&] { other = DosRequestMutexSem(mutex, 0); }).join();
    EXPECT_EQ(ERROR_TIMEOUT, other) << "still held once";
    EXPECT_EQ(NO_ERROR, DosReleaseMutexSem(mutex));
    std::thread([&] {
        other = DosRequestMutexSem(mutex, 0);
        DosReleaseMutexSem(mutex);
    }).join();
    EXPECT_EQ(NO_ERROR, other);
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(mutex));
}

TEST(MutexSem, TimedOutWaiterLeavesTheQueue) {
    HMTX mutex;
    // Created already owned by this thread, hence the release below without a request.
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &mutex, 0, true));
    APIRET timedOut = NO_ERROR;
    std::thread([&] { timedOut = DosRequestMutexSem(mutex, 100); }).join();
    EXPECT_EQ(ERROR_TIMEOUT, timedOut);
    DosReleaseMutexSem(mutex);
    APIRET next = ERROR_TIMEOUT;
    std::thread([&] {
        // With no waiting time this succeeds only if the mutex is free right now.
        next = DosRequestMutexSem(mutex, 0);
        DosReleaseMutexSem(mutex);
    }).join();
    EXPECT_EQ(NO_ERROR, next) << "the mutex went to a waiter that had given up";
    DosCloseMutexSem(mutex);
}

TEST(MutexSem, NineLoopingThreadsAllProgressUnderExclusion) {
    HMTX mutex;
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &mutex, 0, false));
    const int ROUNDS = 2000;
    // Plain ints, guarded by nothing but the mutex under test.
    int inside = 0, total = 0, overlaps = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 9; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < ROUNDS; ++r) {
                DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
                // A thread alone inside sees 1; a second one let in would see 2 and be counted.
                if (++inside != 1) ++overlaps;
                ++total;
                --inside;
                DosReleaseMutexSem(mutex);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, overlaps);
    EXPECT_EQ(9 * ROUNDS, total);
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(mutex));
}

} // namespace
