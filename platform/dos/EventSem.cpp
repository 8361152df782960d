// Event semaphores.
//
// A named semaphore is a small file in the directory of this user's named
// objects (platform/dos/ObjectDirectory.h: root's /run/dorvan, another user's
// private /dev/shm/dorvan-<uid>), named after the network namespace and
// the semaphore, so hosts in different namespaces never meet. The
// posted word lives in a shared mapping of the file and waiters sleep on
// it with a futex. Every holder keeps a shared flock on its descriptor:
// the semaphore exists exactly while somebody holds such a lock, and a
// process that dies loses its lock with it, so nothing stale can block
// the next run. Create, open and close are serialised by the directory's
// lock.
#include "platform/dos/DosCalls.h"
#include "platform/dos/ObjectDirectory.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const APIRET ERROR_ALREADY_POSTED = 299;

struct EventSem {
    int fd; // -1: private to this process
    std::atomic<uint32_t> *posted;
    std::string path;
};

// Holds the directory lock for the lifetime of the object.
class NameTableLock {
  public:
    NameTableLock() {
        int directoryFd = OpenObjectDirectory(directory);
        if (directoryFd >= 0) {
            fd = LockObjectDirectory(directoryFd);
            close(directoryFd);
        }
    }
    ~NameTableLock() {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
    int fd = -1;
    std::string directory;
};

bool TryExclusive(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::atomic<uint32_t> *MapWord(int fd) {
    void *p = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::atomic<uint32_t> *>(p);
}

APIRET FromErrno(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_SEM_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

long Futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

EventSem *FromHandle(HEV sem) { return reinterpret_cast<EventSem *>(sem); }

} // namespace

APIRET DosCreateEventSem(const char *name, HEV *sem, ULONG, bool posted) {
    *sem = 0;
    if (!name) {
        auto *word = new std::atomic<uint32_t>(posted ? 1 : 0);
        *sem = reinterpret_cast<HEV>(new EventSem{-1, word, std::string()});
        return NO_ERROR;
    }
    NameTableLock table;
    if (!table.ok())
        return ERROR_ACCESS_DENIED;
    std::string path = table.directory + "/" + ObjectFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return FromErrno(errno);
    if (!TryExclusive(fd)) { // somebody holds it
        close(fd);
        return ERROR_DUPLICATE_NAME;
    }
    // New, or left behind by holders that are all gone: start it afresh.
    // The word's page is allocated before it is mapped: on a full tmpfs
    // that fails here, where a touch of an unbacked mapping would SIGBUS.
    std::atomic<uint32_t> *word = nullptr;
    int error = 0;
    if (!IsOwnPlainFile(fd))
        error = EACCES;
    else if (ftruncate(fd, 0) != 0)
        error = errno;
    else if ((error = posix_fallocate(fd, 0, sizeof(uint32_t))) == 0 && !(word = MapWord(fd)))
        error = errno;
    if (error != 0) {
        unlink(path.c_str());
        close(fd);
        return FromErrno(error);
    }
    word->store(posted ? 1 : 0);
    flock(fd, LOCK_SH);
    *sem = reinterpret_cast<HEV>(new EventSem{fd, word, path});
    return NO_ERROR;
}

APIRET DosOpenEventSem(const char *name, HEV *sem) {
    *sem = 0;
    if (!name)
        return ERROR_INVALID_PARAMETER;
    NameTableLock table;
    if (!table.ok())
        return ERROR_ACCESS_DENIED;
    std::string path = table.directory + "/" + ObjectFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    struct stat st;
    if (!IsOwnPlainFile(fd)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    if (TryExclusive(fd) || fstat(fd, &st) != 0 || st.st_size < (off_t)sizeof(uint32_t)) {
        // Nobody holds it: what is left is stale.
        unlink(path.c_str());
        close(fd);
        return ERROR_SEM_NOT_FOUND;
    }
    std::atomic<uint32_t> *word = MapWord(fd);
    if (!word) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    flock(fd, LOCK_SH);
    *sem = reinterpret_cast<HEV>(new EventSem{fd, word, path});
    return NO_ERROR;
}

APIRET DosCloseEventSem(HEV handle) {
    EventSem *sem = FromHandle(handle);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    if (sem->fd < 0) {
        delete sem->posted;
    } else {
        NameTableLock table;
        // The last holder removes the name. (A failed try loses our shared
        // lock, which we give up anyway.)
        if (table.ok() && TryExclusive(sem->fd)) {
            struct stat byName, byFd;
            // Only if the name still leads to our file.
            if (lstat(sem->path.c_str(), &byName) == 0 && fstat(sem->fd, &byFd) == 0 &&
                byName.st_ino == byFd.st_ino && byName.st_dev == byFd.st_dev)
                unlink(sem->path.c_str());
        }
        munmap(sem->posted, sizeof(uint32_t));
        close(sem->fd);
    }
    delete sem;
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV handle) {
    EventSem *sem = FromHandle(handle);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    if (sem->posted->exchange(1) != 0)
        return ERROR_ALREADY_POSTED;
    Futex(sem->posted, sem->fd < 0 ? FUTEX_WAKE_PRIVATE : FUTEX_WAKE, 0x7fffffff, nullptr);
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV handle, ULONG timeoutMs) {
    EventSem *sem = FromHandle(handle);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    int op = sem->fd < 0 ? FUTEX_WAIT_PRIVATE : FUTEX_WAIT;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (timeoutMs != SEM_INDEFINITE_WAIT) {
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        if (sem->posted->load() != 0)
            return NO_ERROR;
        if (timeoutMs == SEM_INDEFINITE_WAIT) {
            Futex(sem->posted, op, 0, nullptr);
            continue;
        }
        timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = deadline.tv_sec - now.tv_sec;
        left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
            return ERROR_TIMEOUT;
        Futex(sem->posted, op, 0, &left);
    }
}
