// Private mutex semaphores that hand themselves to waiting threads in the
// order they asked: a thread that releases the mutex and asks again at
// once queues behind the threads already waiting, so none of them starves.
// The owner may request it again (it counts); it is free after as many
// releases.
#include "platform/dos/DosCalls.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

const APIRET ERROR_NOT_OWNER = 288;
const APIRET ERROR_SEM_BUSY = 301;

struct Waiter {
    pthread_t thread;
    bool granted = false;
    std::condition_variable wake;
};

struct MutexSem {
    std::mutex lock;
    bool owned = false;
    pthread_t owner;
    ULONG count = 0;
    std::deque<Waiter *> queue;
};

MutexSem *FromHandle(HMTX mutex) { return reinterpret_cast<MutexSem *>(mutex); }

} // namespace

APIRET DosCreateMutexSem(const char *name, HMTX *mutex, ULONG, bool owned) {
    *mutex = 0;
    if (name)
        return ERROR_INVALID_PARAMETER; // only private mutexes are provided
    MutexSem *m = new MutexSem;
    if (owned) {
        m->owned = true;
        m->owner = pthread_self();
        m->count = 1;
    }
    *mutex = reinterpret_cast<HMTX>(m);
    return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs) {
    MutexSem *m = FromHandle(mutex);
    if (!m)
        return ERROR_INVALID_HANDLE;
    pthread_t self = pthread_self();
    std::unique_lock<std::mutex> guard(m->lock);
    if (m->owned && pthread_equal(m->owner, self)) {
        ++m->count;
        return NO_ERROR;
    }
    if (!m->owned && m->queue.empty()) {
        m->owned = true;
        m->owner = self;
        m->count = 1;
        return NO_ERROR;
    }
    if (timeoutMs == 0)
        return ERROR_TIMEOUT;
    Waiter waiter;
    waiter.thread = self;
    m->queue.push_back(&waiter);
    auto granted = [&waiter] { return waiter.granted; };
    if (timeoutMs == SEM_INDEFINITE_WAIT) {
        waiter.wake.wait(guard, granted);
    } else if (!waiter.wake.wait_for(guard, std::chrono::milliseconds(timeoutMs), granted)) {
        for (auto it = m->queue.begin(); it != m->queue.end(); ++it) {
            if (*it == &waiter) {
                m->queue.erase(it);
                break;
            }
        }
        return ERROR_TIMEOUT;
    }
    return NO_ERROR; // the releasing thread made us the owner
}

APIRET DosReleaseMutexSem(HMTX mutex) {
    MutexSem *m = FromHandle(mutex);
    if (!m)
        return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(m->lock);
    if (!m->owned || !pthread_equal(m->owner, pthread_self()))
        return ERROR_NOT_OWNER;
    if (--m->count > 0)
        return NO_ERROR;
    if (m->queue.empty()) {
        m->owned = false;
        return NO_ERROR;
    }
    Waiter *next = m->queue.front();
    m->queue.pop_front();
    m->owner = next->thread;
    m->count = 1;
    next->granted = true;
    next->wake.notify_one(); // under the lock: the waiter cannot vanish before
    return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX mutex) {
    MutexSem *m = FromHandle(mutex);
    if (!m)
        return ERROR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        if (!m->queue.empty() || (m->owned && !pthread_equal(m->owner, pthread_self())))
            return ERROR_SEM_BUSY;
    }
    delete m;
    return NO_ERROR;
}
