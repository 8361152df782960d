// Threads, sleeping, the lease clock, and the sleep on it that a stop word
// cuts short.
#include "platform/dos/DosCalls.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

namespace {

const APIRET ERROR_INVALID_THREADID = 309;
const APIRET ERROR_THREAD_NOT_TERMINATED = 405;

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

std::mutex threadsLock;
std::map<TID, pthread_t> threads;
TID nextTid = 1;

const uint64_t NANOSECONDS = 1000000000;

// The timers of the threads in SleepUntil; WakeStopWaiters fires them all.
std::mutex sleepersLock;
std::set<int> sleepers;

uint64_t LeaseClockNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * NANOSECONDS + static_cast<uint64_t>(now.tv_nsec);
}

// Fires `timer` after `nanoseconds` of the lease clock (at least one: zero
// would disarm it). Relative, so no absolute time needs translating.
void Arm(int timer, uint64_t nanoseconds) {
    itimerspec due = {};
    if (nanoseconds == 0)
        nanoseconds = 1;
    due.it_value.tv_sec = static_cast<time_t>(nanoseconds / NANOSECONDS);
    due.it_value.tv_nsec = static_cast<long>(nanoseconds % NANOSECONDS);
    timerfd_settime(timer, 0, &due, nullptr);
}

// Whether `fd` becomes readable within `milliseconds`.
bool Readable(int fd, int milliseconds) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) > 0;
}

// Waits until `timer` fires (false) or `wakeDescriptor`, if any, is
// readable (true).
bool AwaitTimer(int timer, int wakeDescriptor) {
    if (wakeDescriptor >= 0) {
        struct pollfd p[2] = {{timer, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        if (p[1].revents != 0)
            return true;
    }
    uint64_t expirations;
    while (::read(timer, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    return false;
}

} // namespace

TID BeginThread(void (*start)(void *), void *argument, unsigned stackSize) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return 0;
    if (stackSize > 0)
        pthread_attr_setstacksize(&attr, stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
    auto *s = new ThreadStart{start, argument};
    std::lock_guard<std::mutex> guard(threadsLock);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, RunThread, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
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
            if (pthread_tryjoin_np(thread, nullptr) != 0)
                return ERROR_THREAD_NOT_TERMINATED;
            threads.erase(it);
            return NO_ERROR;
        }
        threads.erase(it);
    }
    return pthread_join(thread, nullptr) == 0 ? NO_ERROR : ERROR_INVALID_THREADID;
}

APIRET DosSleep(ULONG milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return NO_ERROR;
    }
    timespec left = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}

uint32_t LeaseClock() { return static_cast<uint32_t>(LeaseClockNanoseconds() / NANOSECONDS); }

void SleepUntil(uint32_t leaseClockSeconds, const std::atomic<uint32_t> &stop, int wakeDescriptor) {
    // The seconds left by the 32-bit reading's order, so that a time past
    // its wrap lies ahead too; the end then on the full clock.
    const uint64_t startSeconds = LeaseClockNanoseconds() / NANOSECONDS;
    const uint32_t start = static_cast<uint32_t>(startSeconds);
    if (!LeaseClockBefore(start, leaseClockSeconds))
        return;
    const uint64_t end = (startSeconds + (leaseClockSeconds - start)) * NANOSECONDS;
    const int timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (timer < 0) { // no descriptor left: look once a second
        while (stop.load() == 0 && LeaseClockNanoseconds() < end) {
            if (wakeDescriptor < 0)
                DosSleep(1000);
            else if (Readable(wakeDescriptor, 1000))
                return;
        }
        return;
    }
    std::unique_lock<std::mutex> guard(sleepersLock);
    sleepers.insert(timer);
    // Armed under the lock, so a wake-up for a stop set after the look at
    // `stop` always comes after the arming and is never overwritten.
    for (;;) {
        const uint64_t now = LeaseClockNanoseconds();
        if (stop.load() != 0 || now >= end)
            break;
        Arm(timer, end - now);
        guard.unlock();
        const bool woken = AwaitTimer(timer, wakeDescriptor);
        guard.lock();
        if (woken)
            break;
    }
    sleepers.erase(timer);
    guard.unlock();
    ::close(timer);
}

void WakeStopWaiters() {
    std::lock_guard<std::mutex> guard(sleepersLock);
    for (int timer : sleepers)
        Arm(timer, 0);
}
