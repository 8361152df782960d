// Who keeps a UDP port from being shared: the sockets bound to it in this
// network namespace (/proc/net/udp and udp6), the processes that hold them
// (their descriptors in /proc), and of those the ones that do not let
// others bind the port (SO_REUSEADDR off, read through a copy of the
// descriptor). A holder whose option cannot be read is named all the same.
#include "platform/tcpip/TcpIp.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tcpip {

namespace {

// The inodes of the UDP sockets bound to `port` in one /proc/net table.
void BoundInodes(const char *table, int port, std::set<unsigned long> &inodes) {
    FILE *file = std::fopen(table, "re");
    if (file == nullptr)
        return;
    char line[512];
    bool heading = true;
    while (std::fgets(line, sizeof line, file)) {
        if (heading) {
            heading = false;
            continue;
        }
        // "sl: local_address:port remote st tx:rx tr:when retrnsmt uid timeout inode ..."
        char local[64];
        unsigned long inode = 0;
        if (std::sscanf(line, "%*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2)
            continue;
        const char *colon = std::strrchr(local, ':');
        if (colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port && inode != 0)
            inodes.insert(inode);
    }
    std::fclose(file);
}

bool IsNumber(const char *text) {
    for (const char *c = text; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
    }
    return *text != 0;
}

// Reads into `shares` whether the socket that process `pid` holds as
// descriptor `fd` lets others bind its port; false when that cannot be told.
bool ReadSharing(int pid, int fd, bool *shares) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
    int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return false;
    int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    ::close(process);
    if (copy < 0)
        return false;
    int reuse = 0;
    socklen_t length = sizeof reuse;
    bool known = ::getsockopt(copy, SOL_SOCKET, SO_REUSEADDR, &reuse, &length) == 0;
    ::close(copy);
    *shares = reuse != 0;
    return known;
#else
    (void)pid;
    (void)fd;
    (void)shares;
    return false;
#endif
}

std::string CommandName(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    std::string name = "?";
    if (FILE *file = std::fopen(path, "re")) {
        char text[64];
        if (std::fgets(text, sizeof text, file)) {
            text[std::strcspn(text, "\n")] = 0;
            name = text;
        }
        std::fclose(file);
    }
    return name;
}

// True when `pid` holds one of `inodes` without sharing the port (or
// without saying whether it shares).
bool HoldsUnshared(int pid, const std::set<unsigned long> &inodes) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    DIR *fds = ::opendir(path);
    if (fds == nullptr)
        return false;
    bool unshared = false;
    while (struct dirent *entry = ::readdir(fds)) {
        if (!IsNumber(entry->d_name))
            continue;
        char link[sizeof path + sizeof entry->d_name], target[64];
        std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        ssize_t length = ::readlink(link, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = 0;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) != 1 || inodes.count(inode) == 0)
            continue;
        bool shares = false;
        if (!ReadSharing(pid, std::atoi(entry->d_name), &shares) || !shares) {
            unshared = true;
            break;
        }
    }
    ::closedir(fds);
    return unshared;
}

} // namespace

int sock_portholders(int port, char *text, int size) {
    if (text == nullptr || size <= 0)
        return 0;
    text[0] = 0;
    std::set<unsigned long> inodes;
    BoundInodes("/proc/net/udp", port, inodes);
    BoundInodes("/proc/net/udp6", port, inodes);
    if (inodes.empty())
        return 0;
    std::string names;
    int count = 0;
    DIR *processes = ::opendir("/proc");
    if (processes == nullptr)
        return 0;
    while (struct dirent *entry = ::readdir(processes)) {
        if (!IsNumber(entry->d_name))
            continue;
        const int pid = std::atoi(entry->d_name);
        if (!HoldsUnshared(pid, inodes))
            continue;
        char one[96];
        std::snprintf(one, sizeof one, "%s (pid %d)", CommandName(pid).c_str(), pid);
        names += (count++ > 0 ? ", " : "") + std::string(one);
    }
    ::closedir(processes);
    std::snprintf(text, static_cast<size_t>(size), "%s", names.c_str());
    return count;
}

} // namespace tcpip
