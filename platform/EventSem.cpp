// Event semaphores.
//
// A named semaphore is a small file in this user's private directory
// /dev/shm/dorvan-<euid> (mode 0700), named after the network namespace
// and the semaphore, so hosts in different namespaces never meet. The
// posted word lives in a shared mapping of the file and waiters sleep on
// it with a futex. Every holder keeps a shared flock on its descriptor:
// the semaphore exists exactly while somebody holds such a lock, and a
// process that dies loses its lock with it, so nothing stale can block
// the next run. Create, open and close are serialised by an exclusive
// flock on the directory.
#include "platform/DosCalls.h"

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

std::string SemDirectory() { return "/dev/shm/dorvan-" + std::to_string((unsigned long)geteuid()); }

// Opens (making it if needed) our private directory; -1 when it is not a
// directory of ours that only we can use.
int OpenSemDirectory(std::string &directory) {
    directory = SemDirectory();
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The network namespace's inode number: one set of names per namespace.
unsigned long long NetNamespaceKey() {
    struct stat st;
    return stat("/proc/self/ns/net", &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

// A file name made from the semaphore name, one to one: letters and digits
// stay, every other byte is written as %XX.
std::string SemFileName(const char *name) {
    std::string file = std::to_string(NetNamespaceKey()) + "-";
    for (const unsigned char *p = (const unsigned char *)name; *p; ++p) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) {
            file += (char)*p;
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", *p);
            file += escaped;
        }
    }
    return file;
}

// Holds the directory lock for the lifetime of the object.
class NameTableLock {
  public:
    NameTableLock() {
        fd = OpenSemDirectory(directory);
        if (fd >= 0)
            flock(fd, LOCK_EX);
    }
    ~NameTableLock() {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
    int fd;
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
    std::string path = table.directory + "/" + SemFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return FromErrno(errno);
    if (!TryExclusive(fd)) { // somebody holds it
        close(fd);
        return ERROR_DUPLICATE_NAME;
    }
    // New, or left behind by holders that are all gone: start it afresh.
    std::atomic<uint32_t> *word = nullptr;
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(uint32_t)) != 0 || !(word = MapWord(fd))) {
        int error = errno;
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
    std::string path = table.directory + "/" + SemFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    struct stat st;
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
