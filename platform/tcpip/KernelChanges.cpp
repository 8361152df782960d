/*
 * Keeps a netlink socket for one namespace key and empties its queue to learn whether a kept copy
 * still holds. Listening must have returned true before Current is called; nothing here locks, so
 * callers serialize the calls.
 */
#include "platform/tcpip/KernelChanges.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpip {

uint64_t SocketNet(int fd) {
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    return ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 ? cookie : 0;
}

KernelChanges::~KernelChanges() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool KernelChanges::Listening(uint64_t net) {
    if (fd_ >= 0 && net == net_)
        return true;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Events from before the new socket was bound never reach its queue, so an earlier copy cannot
    // be vouched for.
    current_ = false;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct sockaddr_nl local;
    std::memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups_;
    // On a namespace mismatch fd_ stays -1, so the next call tries again.
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 || SocketNet(fd) != net) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    net_ = net;
    return true;
}

bool KernelChanges::Current() {
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        // Contents are not examined, so a message cut off at 8192 bytes still counts; emptying the
        // queue makes a burst cost one fresh read.
        if (n > 0) {
            current_ = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only an empty queue leaves current_ as it was; ENOBUFS, for one, clears it until Kept().
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            current_ = false;
        return current_;
    }
}

} // namespace tcpip
