// The stack's datagram calls on the Linux stack: setsockopt, bind, sendto,
// recvfrom and select, and receiving by the kernel's own path.
//
// What Linux does not do by itself lies in files of its own:
//  - the client port reads through two packet sockets (PacketReceivers.cpp),
//    delivered in order of arrival (ArrivalOrder.cpp);
//  - SO_L_BROADCAST sends one copy of a limited broadcast through every lanN,
//    a BOOTP request through the lanN it names (LimitedBroadcast.cpp);
//  - a BOOTP request for a server's own address leaves through the lanN it
//    names too, by that link's routes (LinkUnicast.cpp);
//  - a message for a server is cut to fit its link's MTU (LinkMtu.cpp).
// What the stack keeps for a socket is in SocketExtras.h.
// The source address of a datagram that recvfrom returns carries, in bytes 8
// to 11, the address of the interface on which it arrived.
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/OtherLinks.h"
#include "platform/tcpip/SocketExtras.h"
#include "platform/tcpip/StackFailure.h"
#include "platform/tcpip/StackRequests.h"
#include "platform/tcpip/TcpIp.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tcpip {

namespace {

const int STACK_FLAGS_MASK = 0x7; // MSG_OOB, MSG_PEEK, MSG_DONTROUTE: same values on Linux

bool IsUdpSocket(int s) {
    int type = 0, protocol = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    length = sizeof protocol;
    if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0)
        return false;
    return type == SOCK_DGRAM && protocol == IPPROTO_UDP;
}

bool CheckAddress(const SockAddrIn *address, int length) {
    if (address == nullptr || length < static_cast<int>(sizeof(SockAddrIn))) {
        errno = EINVAL;
        return false;
    }
    if (address->family != AF_INET_STACK) {
        errno = EAFNOSUPPORT;
        return false;
    }
    return true;
}

bool BoundToClientPort(int s) {
    struct sockaddr_in local;
    socklen_t length = sizeof local;
    return ::getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &length) == 0 &&
           local.sin_family == AF_INET && ntohs(local.sin_port) == DHCP_CLIENT_PORT;
}

int ReceiveFromKernel(int s, void *buffer, int length, int flags, SockAddrIn *from, int *fromLength) {
    // Without a packet socket the client port still takes only what came
    // through lan0..lan8.
    bool onlyOurLinks = BoundToClientPort(s);
    for (;;) {
        struct sockaddr_in source;
        union {
            struct cmsghdr align;
            char buffer[CMSG_SPACE(sizeof(struct in_pktinfo))];
        } control;
        struct iovec iov = {buffer, static_cast<size_t>(length)};
        std::memset(&source, 0, sizeof source);
        struct msghdr message =
            OneBufferMessage(&source, sizeof source, &iov, control.buffer, sizeof control.buffer);
        ssize_t received;
        do
            received = ::recvmsg(s, &message, flags & STACK_FLAGS_MASK);
        while (received < 0 && errno == EINTR);
        if (received < 0)
            return -1;
        int ifIndex = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                ifIndex = info.ipi_ifindex;
            }
        }
        if (onlyOurLinks && !(flags & MSG_PEEK) && !FromOurLink(s, ifIndex))
            continue;
        SockAddrIn stackSource = {};
        stackSource.length = sizeof(SockAddrIn);
        stackSource.family = AF_INET_STACK;
        stackSource.port = source.sin_port;
        stackSource.address = source.sin_addr.s_addr;
        FillSource(stackSource, s, ifIndex, from, fromLength);
        return static_cast<int>(received);
    }
}

} // namespace

struct sockaddr_in LinuxAddress(const SockAddrIn &address) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = address.port;
    sin.sin_addr.s_addr = address.address;
    return sin;
}

void EnableArrivalInfo(int s) {
    int on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

// A message of one buffer, with an address and room for control data.
struct msghdr OneBufferMessage(void *name, socklen_t nameLength, struct iovec *iov, void *control,
                               size_t controlLength) {
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = name;
    message.msg_namelen = nameLength;
    message.msg_iov = iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = controlLength;
    return message;
}

void FillSource(const SockAddrIn &from, int s, int ifIndex, SockAddrIn *out, int *outLength) {
    if (out == nullptr || outLength == nullptr || *outLength < static_cast<int>(sizeof(SockAddrIn)))
        return;
    *out = from;
    const LanLinks lans = CurrentLanLinks(s);
    const int n = lans.NumberOf(ifIndex);
    out->arrival = n >= 0 ? lans.lan[n].address : InterfaceIPv4AddressByIndex(s, ifIndex);
    out->zero = 0;
    *outLength = sizeof(SockAddrIn);
}

int setsockopt(int s, int level, int option, const void *value, int length) {
    if (value == nullptr || length < static_cast<int>(sizeof(int)))
        return StackFailure(EINVAL);
    if (level != SOL_SOCKET_STACK)
        return StackFailure(ENOPROTOOPT);
    int on;
    std::memcpy(&on, value, sizeof on);
    switch (option) {
    case SO_BROADCAST_STACK:
        return ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : -1;
    case SO_L_BROADCAST: {
        if (!IsUdpSocket(s))
            return errno == ENOTSOCK || errno == EBADF ? -1 : StackFailure(ENOPROTOOPT);
        auto extras = Extras(s, true);
        if (!extras)
            return -1;
        std::lock_guard<std::mutex> guard(tableLock);
        extras->limitedBroadcast = on != 0;
        // Made now, so that sending never waits for a receiver's lock. When
        // it cannot be made, the copies go by the kernel's path.
        if (extras->limitedBroadcast && extras->packetSender < 0)
            extras->packetSender = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The copies that go by the kernel's path are broadcasts too.
        if (extras->limitedBroadcast)
            ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        return 0;
    }
    default:
        return StackFailure(ENOPROTOOPT);
    }
}

int bind(int s, const SockAddrIn *address, int length) {
    if (!CheckAddress(address, length))
        return -1;
    struct sockaddr_in sin = LinuxAddress(*address);
    const bool clientPort = ntohs(address->port) == DHCP_CLIENT_PORT && IsUdpSocket(s);
    // The client port is shared the way the host's other DHCP clients share
    // it, each reading its own links' datagrams by a path of its own: a
    // daemon that is quitting, or another client on other links, may hold
    // it too. A program that holds it without sharing still keeps it.
    int on = 1;
    if (clientPort)
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
        return -1;
    if (IsUdpSocket(s)) {
        if (clientPort) {
            AttachPacketReceivers(s);
            KeepOtherLinks();
        } else
            EnableArrivalInfo(s);
    }
    return 0;
}

int sendto(int s, const void *buffer, int length, int flags, const SockAddrIn *to, int toLength) {
    if (!CheckAddress(to, toLength))
        return -1;
    if (buffer == nullptr || length < 0)
        return StackFailure(EINVAL);
    ClearLostCopies();
    if (to->address == INADDR_BROADCAST) {
        auto extras = Extras(s, false);
        if (extras && extras->limitedBroadcast)
            return SendLimitedBroadcast(s, *extras, buffer, length, *to);
    }
    if (to->address != INADDR_BROADCAST && IsServerRequest(buffer, length, *to))
        return SendRequestThroughLink(s, buffer, length, flags & STACK_FLAGS_MASK, *to);
    struct sockaddr_in sin = LinuxAddress(*to);
    int size =
        to->port == htons(DHCP_SERVER_PORT) ? LengthOnLink(buffer, length, to->port, RouteMtu(sin)) : length;
    ssize_t sent;
    do
        sent = ::sendto(s, buffer, static_cast<size_t>(size), flags & STACK_FLAGS_MASK,
                        reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : sent == size ? length : static_cast<int>(sent);
}

int recvfrom(int s, void *buffer, int length, int flags, SockAddrIn *from, int *fromLength) {
    if (buffer == nullptr || length < 0)
        return StackFailure(EINVAL);
    auto extras = Receiver(s);
    if (extras) {
        if (flags != 0)
            return StackFailure(EOPNOTSUPP);
        return ReceiveFromPacketSocket(s, *extras, buffer, length, from, fromLength);
    }
    return ReceiveFromKernel(s, buffer, length, flags, from, fromLength);
}

int select(int nfds, fd_set *readable, fd_set *writable, fd_set *exceptional, struct timeval *timeout) {
    if (nfds < 0 || nfds > FD_SETSIZE)
        return StackFailure(EINVAL);
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000))
        return StackFailure(EINVAL);
    for (fd_set *unsupported : {writable, exceptional}) {
        for (int fd = 0; unsupported && fd < nfds; ++fd) {
            if (FD_ISSET(fd, unsupported))
                return StackFailure(EOPNOTSUPP);
        }
    }

    // One poll entry for a socket that the kernel reads; for one that reads
    // through packet sockets, one for each receiver.
    struct Watch {
        int fd;
        std::shared_ptr<SocketExtras> extras;
        size_t firstPoll;
        size_t entries;
    };
    std::vector<Watch> watches;
    std::vector<struct pollfd> polls;
    for (int fd = 0; readable && fd < nfds; ++fd) {
        if (!FD_ISSET(fd, readable))
            continue;
        Watch w = {fd, Receiver(fd), polls.size(), 0};
        if (w.extras) {
            std::lock_guard<std::mutex> guard(w.extras->receiveLock);
            RefreshLinkFilter(*w.extras);
            for (PacketReceiver *receiver : OpenReceivers(*w.extras))
                polls.push_back({receiver->fd, POLLIN, 0});
        } else {
            polls.push_back({fd, POLLIN, 0});
        }
        w.entries = polls.size() - w.firstPoll;
        watches.push_back(w);
    }

    int64_t deadline =
        timeout ? NowMilliseconds() + timeout->tv_sec * 1000LL + (timeout->tv_usec + 999) / 1000 : -1;
    for (;;) {
        bool heldAlready = false;
        for (const Watch &w : watches) {
            if (w.extras) {
                std::lock_guard<std::mutex> guard(w.extras->receiveLock);
                heldAlready = heldAlready || HoldsDatagram(*w.extras);
            }
        }
        int64_t remaining = deadline < 0 ? -1 : deadline - NowMilliseconds();
        if ((remaining < 0 && deadline >= 0) || heldAlready)
            remaining = 0;
        for (struct pollfd &p : polls)
            p.revents = 0;
        if (::poll(polls.data(), polls.size(),
                   static_cast<int>(remaining > 0x7FFFFFFF ? 0x7FFFFFFF : remaining)) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }

        fd_set ready;
        FD_ZERO(&ready);
        int count = 0;
        for (const Watch &w : watches) {
            short revents = 0;
            for (size_t i = 0; i < w.entries; ++i) {
                if (polls[w.firstPoll + i].revents & POLLNVAL)
                    return StackFailure(EBADF);
                revents = static_cast<short>(revents | polls[w.firstPoll + i].revents);
            }
            bool readyNow = false;
            if (w.extras) {
                std::lock_guard<std::mutex> guard(w.extras->receiveLock);
                readyNow = HoldsDatagram(*w.extras) || (revents && NextReceiver(*w.extras) != nullptr);
            } else {
                readyNow = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            }
            if (readyNow) {
                FD_SET(w.fd, &ready);
                ++count;
            }
        }
        // Packets that did not hold a sound datagram wake the poll without
        // making anything readable: wait on for the rest of the time.
        bool timeUp = deadline >= 0 && NowMilliseconds() >= deadline;
        if (count > 0 || timeUp) {
            if (readable)
                *readable = ready;
            return count;
        }
    }
}

} // namespace tcpip
