// SO_L_BROADCAST: a datagram for 255.255.255.255 on such a socket leaves
// through the lanN that are up and can broadcast and that the stack does
// not hold down, each copy with that interface's own address as its
// source, 0.0.0.0 when it has none, and without any route. The socket may
// then broadcast by every path. A copy that cannot be sent is reported by
// sock_lostcopy.
// A BOOTP request for the server port leaves through the link it names
// alone (RequestLink.cpp), and through none when it names none: an INIT
// exchange's request so leaves through the interface being configured (the
// others without an address are held down meanwhile), a rebinding's through
// the one that holds the lease, and those of a link that is gone through no
// link; no other link's network sees them.
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/SocketExtras.h"
#include "platform/tcpip/StackFailure.h"
#include "platform/tcpip/UdpPacket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>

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

std::atomic<uint16_t> nextPacketId{1};

// Per thread: why each lanN's copy of the last limited broadcast was lost.
thread_local int lostCopies[LAN_COUNT];

// Whether `link` may carry a limited broadcast: it is up, can broadcast
// and is not held down.
bool MayBroadcast(const StackLink &link) {
    return (link.flags & IFF_UP) && (link.flags & IFF_BROADCAST) && !(link.flags & IFF_LOOPBACK) &&
           !link.heldDown;
}

// One copy of a limited broadcast through `link`: 0 when it was sent, or
// the error that kept it.
int SendCopy(int s, SocketExtras &extras, const void *buffer, int length, const SockAddrIn &to,
             uint16_t sourcePort, const StackLink &link, std::vector<uint8_t> &packet) {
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
    return SendThroughInterface(s, buffer, size, 0, linuxTo, link.ifIndex, 0) ? 0 : errno;
}

} // namespace

int SendLimitedBroadcast(int s, SocketExtras &extras, const void *buffer, int length, const SockAddrIn &to) {
    uint16_t sourcePort;
    if (!LocalPort(s, &sourcePort))
        return -1;
    std::vector<StackLink> links;
    const LanLinks lans = CurrentLanLinks(s);
    for (int n = 0; n < LAN_COUNT; ++n) {
        StackLink link;
        if (ReadStackLink(lans, n, link))
            links.push_back(link);
    }
    // Named among all links, so that a named link that cannot carry it
    // hands it to no other. Any other datagram leaves through them all.
    const bool request = IsServerRequest(buffer, length, to);
    if (request && KeepNamedLinks(links, buffer) == 0)
        return StackFailure(ENODEV);
    links.erase(
        std::remove_if(links.begin(), links.end(), [](const StackLink &link) { return !MayBroadcast(link); }),
        links.end());
    if (request && !links.empty())
        NoteExchange(links.front().ifIndex);
    std::vector<uint8_t> packet(IPV4_HEADER_SIZE + UDP_HEADER_SIZE + static_cast<size_t>(length));
    int sent = 0;
    int lastError = ENETUNREACH;
    for (const StackLink &link : links) {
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
