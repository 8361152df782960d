// Threads, sleeping, and the wall-clock sleep that a stop word cuts short.
#include "platform/DosCalls.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

const APIRET ERROR_INVALID_THREADID = 309;
const APIRET ERROR_THREAD_NOT_TERMINATED = 405;

// Carries the start routine and its argument through the single pointer that pthread_create passes
// on; allocated by BeginThread and freed by RunThread.
struct ThreadStart {
    void (*start)(void *);
    void *argument;
};

void *RunThread(void *p) {
    ThreadStart s = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    s.start(s.argument);
    return nullptr;
}

// Guards both the map and nextTid. An id stays in the map until a wait claims it, even after its
// thread has ended.
std::mutex threadsLock;
std::map<TID, pthread_t> threads;
// Starts at 1 because 0 means failure to callers.
TID nextTid = 1;

std::mutex stopLock;
std::condition_variable stopChanged;

} // namespace

TID BeginThread(void (*start)(void *), void *argument, unsigned stackSize) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return 0;
    // A size below the minimum would be refused with EINVAL, so it is raised; 0 keeps the default.
    if (stackSize > 0)
        pthread_attr_setstacksize(&attr, stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
    auto *s = new ThreadStart{start, argument};
    std::lock_guard<std::mutex> guard(threadsLock);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, RunThread, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took ownership, so the block is freed here.
        delete s;
        return 0;
    }
    TID tid = nextTid++;
    threads[tid] = thread;
    return tid;
}

APIRET DosWaitThread(TID *tid, ULONG option) {
    if (!tid || *tid == 0)
        return ERROR_INVALID_PARAMETER;
    pthread_t thread;
    {
        std::lock_guard<std::mutex> guard(threadsLock);
        auto it = threads.find(*tid);
        if (it == threads.end())
            return ERROR_INVALID_THREADID;
        thread = it->second;
        if (option != DCWW_WAIT) {
            // A thread still running keeps its entry, so the caller can ask again.
            if (pthread_tryjoin_np(thread, nullptr) != 0)
                return ERROR_THREAD_NOT_TERMINATED;
            threads.erase(it);
            return NO_ERROR;
        }
        // Claimed before the join, so a second waiter gets ERROR_INVALID_THREADID rather than
        // joining twice. The lock is dropped first, so a long wait doesn't block BeginThread.
        threads.erase(it);
    }
    return pthread_join(thread, nullptr) == 0 ? NO_ERROR : ERROR_INVALID_THREADID;
}

APIRET DosSleep(ULONG milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return NO_ERROR;
    }
    // 2500 ms becomes 2 s and 500000000 ns. After a signal, nanosleep leaves the remainder in
    // `left`, so the loop sleeps only that.
    timespec left = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}

void SleepUntil(uint32_t wallClockSeconds, const std::atomic<uint32_t> &stop) {
    // An absolute wall-clock deadline: if the clock is set, the wait follows.
    auto deadline = std::chrono::system_clock::from_time_t((time_t)wallClockSeconds);
    std::unique_lock<std::mutex> guard(stopLock);
    // `stop` is tested under stopLock, so a wake can't slip in between test and wait. Spurious
    // wakes just loop.
    while (stop.load() == 0 && (uint32_t)time(nullptr) < wallClockSeconds)
        stopChanged.wait_until(guard, deadline);
}

// Call after setting the stop word. Sleepers on different words share one condition, hence
// notify_all.
void WakeStopWaiters() {
    std::lock_guard<std::mutex> guard(stopLock);
    stopChanged.notify_all();
}
