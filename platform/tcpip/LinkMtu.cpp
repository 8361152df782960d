// A datagram to the DHCP server port that is larger than its link carries
// in one frame loses trailing zero padding until it fits (LengthForLink in
// UdpPacket.cpp): servers that read raw frames never see fragments. The
// link is the route's for sendto, lanN's for each copy of a limited
// broadcast.
#include "platform/tcpip/SocketExtras.h"
#include "platform/tcpip/UdpPacket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpip {

// The MTU of the link through which the kernel routes to `to`; 0 when it
// cannot be told.
int RouteMtu(const struct sockaddr_in &to) {
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return 0;
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (::connect(probe, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) != 0 ||
        ::getsockopt(probe, IPPROTO_IP, IP_MTU, &mtu, &length) != 0)
        mtu = 0;
    ::close(probe);
    return mtu;
}

// The length of a datagram for the DHCP server port on a link of `mtu`.
int LengthOnLink(const void *buffer, int length, uint16_t port, int mtu) {
    const int headers = static_cast<int>(IPV4_HEADER_SIZE + UDP_HEADER_SIZE);
    if (ntohs(port) != DHCP_SERVER_PORT || mtu <= headers)
        return length;
    return static_cast<int>(LengthForLink(static_cast<const uint8_t *>(buffer), static_cast<size_t>(length),
                                          static_cast<size_t>(mtu - headers)));
}

} // namespace tcpip
