// SO_L_BROADCAST: a datagram for 255.255.255.255 on such a socket leaves
// through every lanN that is up and can broadcast and that the stack does
// not hold down, each copy with that interface's own address as its
// source, 0.0.0.0 when it has none, and without any route. The socket may
// then broadcast by every path. A copy that cannot be sent is reported by
// sock_lostcopy.
#include "platform/LinuxInterfaces.h"
#include "platform/SocketExtras.h"
#include "platform/UdpPacket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

namespace tcpip {

namespace {

// The source port of socket s, binding it to an ephemeral one first if
// it has none, as the kernel would for its first datagram.
bool LocalPort(int s, uint16_t *port) {
    struct sockaddr_in local;
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &length) != 0)
        return false;
    if (local.sin_port == 0) {
        struct sockaddr_in any;
        std::memset(&any, 0, sizeof any);
        any.sin_family = AF_INET;
        if (::bind(s, reinterpret_cast<struct sockaddr *>(&any), sizeof any) != 0)
            return false;
        length = sizeof local;
        if (::getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &length) != 0)
            return false;
    }
    *port = ntohs(local.sin_port);
    return true;
}

// One copy through the interface `ifIndex` by the kernel's own path.
bool SendThroughInterface(int s, const void *buffer, int length, const struct sockaddr_in &to, int ifIndex) {
    union {
        struct cmsghdr align;
        char buffer[CMSG_SPACE(sizeof(struct in_pktinfo))];
    } control;
    std::memset(&control, 0, sizeof control);
    struct iovec iov = {const_cast<void *>(buffer), static_cast<size_t>(length)};
    struct msghdr message = OneBufferMessage(const_cast<struct sockaddr_in *>(&to), sizeof to, &iov,
                                             control.buffer, sizeof control.buffer);
    struct cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info;
    std::memset(&info, 0, sizeof info);
    info.ipi_ifindex = ifIndex;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return ::sendmsg(s, &message, 0) == length;
}

std::atomic<uint16_t> nextPacketId{1};

// Per thread: why each lanN's copy of the last limited broadcast was lost.
thread_local int lostCopies[LAN_COUNT];

// One copy of a limited broadcast through lanN: 0 when it was sent, the
// error that kept it, or -1 when none is due (no such link, held down, down,
// cannot broadcast).
int SendCopy(int s, SocketExtras &extras, const void *buffer, int length, const SockAddrIn &to,
             uint16_t sourcePort, int n, std::vector<uint8_t> &packet) {
    int ifIndex = LanIndex(s, n);
    if (ifIndex <= 0 || HeldDown(ifIndex))
        return -1;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lan%d", n);
    if (::ioctl(s, SIOCGIFFLAGS, &request) != 0)
        return -1;
    short flags = request.ifr_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK))
        return -1;
    int mtu = ::ioctl(s, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
    int size = LengthOnLink(buffer, length, to.port, mtu);
    bool ethernet = ::ioctl(s, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    uint32_t source = 0;
    if (InterfaceIPv4Address(s, request.ifr_name, &source) != 0) // the name is kept by the requests above
        source = 0;

    if (ethernet && extras.packetSender >= 0) {
        size_t frame = BuildUdpPacket(packet.data(), packet.size(), source, to.address, sourcePort,
                                      ntohs(to.port), nextPacketId++, buffer, static_cast<size_t>(size));
        struct sockaddr_ll link;
        std::memset(&link, 0, sizeof link);
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = ifIndex;
        link.sll_halen = ETH_ALEN;
        std::memset(link.sll_addr, 0xFF, ETH_ALEN);
        if (frame > 0) {
            ssize_t sent = ::sendto(extras.packetSender, packet.data(), frame, 0,
                                    reinterpret_cast<struct sockaddr *>(&link), sizeof link);
            if (sent == static_cast<ssize_t>(frame))
                return 0;
            if (sent < 0 && errno != EMSGSIZE)
                return errno; // the link would not take it by the kernel's path either
        }
    }
    // Still too large for one frame, or no packet socket: the kernel sends
    // (and if it must, fragments) it through that interface.
    struct sockaddr_in linuxTo = LinuxAddress(to);
    return SendThroughInterface(s, buffer, size, linuxTo, ifIndex) ? 0 : errno;
}

} // namespace

int SendLimitedBroadcast(int s, SocketExtras &extras, const void *buffer, int length, const SockAddrIn &to) {
    uint16_t sourcePort;
    if (!LocalPort(s, &sourcePort))
        return -1;
    std::vector<uint8_t> packet(IPV4_HEADER_SIZE + UDP_HEADER_SIZE + static_cast<size_t>(length));
    int sent = 0;
    int lastError = ENETUNREACH;
    for (int n = 0; n < LAN_COUNT; ++n) {
        int result = SendCopy(s, extras, buffer, length, to, sourcePort, n, packet);
        lostCopies[n] = result > 0 ? result : 0;
        if (result == 0)
            ++sent;
        else if (result > 0)
            lastError = result;
    }
    return sent > 0 ? length : StackFailure(lastError);
}

void ClearLostCopies() { std::memset(lostCopies, 0, sizeof lostCopies); }

int sock_lostcopy(int n) { return n >= 0 && n < LAN_COUNT ? lostCopies[n] : 0; }

} // namespace tcpip
