// A link that was just brought up carries nothing yet: its carrier comes a
// moment later (seconds on real hardware), and until the kernel has seen it
// the link's queue drops what is sent. The kernel announces the link as
// running once its queue is active; the stack waits for that announcement
// before it goes on, so that the first message through the link arrives.
#include "platform/tcpip/LinkRunning.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpip {

namespace {

// How often the link's flags are read when no notification can be had.
const int FLAGS_POLL_MS = 10;

bool Running(short flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

// Reads the link's flags now; false when it cannot be told or is not running.
bool RunsNow(int ifIndex) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    request.ifr_ifindex = ifIndex;
    bool running = ::ioctl(s, SIOCGIFNAME, &request) == 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                   Running(request.ifr_flags);
    ::close(s);
    return running;
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

LinkWatch::LinkWatch() {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return;
    struct sockaddr_nl local;
    std::memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        fd = -1;
    }
}

LinkWatch::~LinkWatch() {
    if (fd >= 0)
        ::close(fd);
}

bool LinkWatch::WaitRunning(int ifIndex, int milliseconds) {
    const int64_t deadline = NowMs() + milliseconds;
    alignas(struct nlmsghdr) char buffer[16384];
    for (;;) {
        const int64_t remaining = deadline - NowMs();
        if (fd < 0) {
            // No notifications: a short poll of the flags, until the limit.
            if (RunsNow(ifIndex))
                return true;
            if (remaining <= 0)
                return false;
            ::usleep(static_cast<useconds_t>(remaining < FLAGS_POLL_MS ? remaining : FLAGS_POLL_MS) * 1000);
            continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining > 0 ? static_cast<int>(remaining) : 0);
        if (ready < 0 && errno != EINTR)
            return RunsNow(ifIndex);
        if (ready == 0)
            return RunsNow(ifIndex);
        for (;;) {
            ssize_t length = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (length < 0) {
                // Notifications lost to an overrun: the flags tell instead.
                if (errno == ENOBUFS && RunsNow(ifIndex))
                    return true;
                if (errno == ENOBUFS || errno == EINTR)
                    continue;
                break;
            }
            int left = static_cast<int>(length);
            for (auto *h = reinterpret_cast<struct nlmsghdr *>(buffer); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
                    continue;
                const auto *link = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
                if (link->ifi_index == ifIndex && Running(static_cast<short>(link->ifi_flags)))
                    return true;
            }
        }
    }
}

} // namespace tcpip
