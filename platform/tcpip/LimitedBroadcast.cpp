// SO_L_BROADCAST: a datagram for 255.255.255.255 on such a socket leaves
// through the lanN that are up and can broadcast and that the stack does
// not hold down, each copy with that interface's own address as its
// source, 0.0.0.0 when it has none, and without any route. The socket may
// then broadcast by every path. A copy that cannot be sent is reported by
// sock_lostcopy.
// A BOOTP request names the link it is for, and leaves through that link
// alone: the one whose hardware address is the request's client hardware
// address and whose address is the request's ciaddr (0.0.0.0 while it has
// none); failing that, the one with its hardware address (links may share
// one, as VLANs of one NIC do), then the one with its ciaddr. An INIT
// exchange's request so leaves through the interface being configured (the
// others without an address are held down meanwhile), a rebinding's through
// the one that holds the lease; no other link's network sees them.
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/SocketExtras.h"
#include "platform/tcpip/UdpPacket.h"

#include <algorithm>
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

// A lanN that a limited broadcast may leave through.
struct BroadcastLink {
    int n = 0;
    int ifIndex = 0;
    int mtu = 0;
    bool ethernet = false;
    uint8_t hardware[ETH_ALEN] = {};
    uint32_t address = 0; // 0.0.0.0 when it has none
};

// Whether lanN exists, is up, can broadcast and is not held down; `link`
// then describes it.
bool MayBroadcast(int s, int n, BroadcastLink &link) {
    link.n = n;
    link.ifIndex = LanIndex(s, n);
    if (link.ifIndex <= 0 || HeldDown(link.ifIndex))
        return false;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lan%d", n);
    if (::ioctl(s, SIOCGIFFLAGS, &request) != 0)
        return false;
    short flags = request.ifr_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK))
        return false;
    link.mtu = ::ioctl(s, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
    link.ethernet = ::ioctl(s, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    if (link.ethernet)
        std::memcpy(link.hardware, request.ifr_hwaddr.sa_data, ETH_ALEN);
    // The name is kept by the requests above.
    if (InterfaceIPv4Address(s, request.ifr_name, &link.address) != 0)
        link.address = 0;
    return true;
}

// How well `link` matches what a BOOTP request for the server port names:
// 2 for its hardware address as chaddr, plus 1 for its address as ciaddr;
// -1 when the datagram is no such request.
int NamesLink(const uint8_t *datagram, int length, const SockAddrIn &to, const BroadcastLink &link) {
    if (ntohs(to.port) != DHCP_SERVER_PORT || length < static_cast<int>(BOOTP_CHADDR + ETH_ALEN) ||
        datagram[BOOTP_OP] != BOOTP_REQUEST)
        return -1;
    uint32_t ciaddr;
    std::memcpy(&ciaddr, datagram + BOOTP_CIADDR, sizeof ciaddr);
    int score = ciaddr == link.address ? 1 : 0;
    if (link.ethernet && std::memcmp(datagram + BOOTP_CHADDR, link.hardware, ETH_ALEN) == 0)
        score += 2;
    return score;
}

// Keeps the links that a BOOTP request names best; any other datagram, or
// a request that names none of them, leaves through them all.
void KeepNamedLinks(std::vector<BroadcastLink> &links, const void *buffer, int length, const SockAddrIn &to) {
    const uint8_t *datagram = static_cast<const uint8_t *>(buffer);
    int best = 0;
    for (const BroadcastLink &link : links)
        best = std::max(best, NamesLink(datagram, length, to, link));
    if (best <= 0)
        return;
    links.erase(std::remove_if(
                    links.begin(), links.end(),
                    [&](const BroadcastLink &link) { return NamesLink(datagram, length, to, link) < best; }),
                links.end());
}

// One copy of a limited broadcast through `link`: 0 when it was sent, or
// the error that kept it.
int SendCopy(int s, SocketExtras &extras, const void *buffer, int length, const SockAddrIn &to,
             uint16_t sourcePort, const BroadcastLink &link, std::vector<uint8_t> &packet) {
    int size = LengthOnLink(buffer, length, to.port, link.mtu);
    if (link.ethernet && extras.packetSender >= 0) {
        size_t frame = BuildUdpPacket(packet.data(), packet.size(), link.address, to.address, sourcePort,
                                      ntohs(to.port), nextPacketId++, buffer, static_cast<size_t>(size));
        struct sockaddr_ll address;
        std::memset(&address, 0, sizeof address);
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = link.ifIndex;
        address.sll_halen = ETH_ALEN;
        std::memset(address.sll_addr, 0xFF, ETH_ALEN);
        if (frame > 0) {
            ssize_t sent = ::sendto(extras.packetSender, packet.data(), frame, 0,
                                    reinterpret_cast<struct sockaddr *>(&address), sizeof address);
            if (sent == static_cast<ssize_t>(frame))
                return 0;
            if (sent < 0 && errno != EMSGSIZE)
                return errno; // the link would not take it by the kernel's path either
        }
    }
    // Still too large for one frame, or no packet socket: the kernel sends
    // (and if it must, fragments) it through that interface.
    struct sockaddr_in linuxTo = LinuxAddress(to);
    return SendThroughInterface(s, buffer, size, linuxTo, link.ifIndex) ? 0 : errno;
}

} // namespace

int SendLimitedBroadcast(int s, SocketExtras &extras, const void *buffer, int length, const SockAddrIn &to) {
    uint16_t sourcePort;
    if (!LocalPort(s, &sourcePort))
        return -1;
    std::vector<BroadcastLink> links;
    for (int n = 0; n < LAN_COUNT; ++n) {
        BroadcastLink link;
        if (MayBroadcast(s, n, link))
            links.push_back(link);
    }
    KeepNamedLinks(links, buffer, length, to);
    std::vector<uint8_t> packet(IPV4_HEADER_SIZE + UDP_HEADER_SIZE + static_cast<size_t>(length));
    int sent = 0;
    int lastError = ENETUNREACH;
    for (const BroadcastLink &link : links) {
        int result = SendCopy(s, extras, buffer, length, to, sourcePort, link, packet);
        lostCopies[link.n] = result;
        if (result == 0)
            ++sent;
        else
            lastError = result;
    }
    return sent > 0 ? length : StackFailure(lastError);
}

void ClearLostCopies() { std::memset(lostCopies, 0, sizeof lostCopies); }

int sock_lostcopy(int n) { return n >= 0 && n < LAN_COUNT ? lostCopies[n] : 0; }

} // namespace tcpip
