// The directory of the named objects. A directory that another user made
// or can write to would let that user plant, remove or replace the objects
// (a server on the pipe's name, a semaphore that never wakes its waiter),
// so it is checked every time it is opened, not only when it is made.
#include "platform/dos/ObjectDirectory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char ROOT_DIRECTORY[] = "/run/dorvan";
const char USER_DIRECTORY_PREFIX[] = "/dev/shm/dorvan-";

// The network namespace's inode number: one set of names per namespace.
unsigned long long NetNamespaceKey() {
    struct stat st;
    return stat("/proc/self/ns/net", &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

} // namespace

int OpenObjectDirectory(std::string &path) {
    const uid_t user = geteuid();
    // Root's directory is read by others (the resolver file may lie in it
    // as well); another user's is theirs alone.
    path = user == 0 ? ROOT_DIRECTORY : USER_DIRECTORY_PREFIX + std::to_string((unsigned long)user);
    const mode_t forbidden = user == 0 ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if (mkdir(path.c_str(), user == 0 ? 0755 : 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user || (st.st_mode & forbidden) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int LockObjectDirectory(int directoryFd) {
    int fd = openat(directoryFd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (!IsOwnPlainFile(fd) || flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ObjectFileName(const char *name) {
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

bool IsOwnPlainFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}
