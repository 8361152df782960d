// A BOOTP request sent to a server's own address (a renewal, a release)
// leaves through the lanN it names (RequestLink.cpp), with that link's
// address as its source, by a route of that link: whatever the host's
// routing table says of the server's address, which may lead through
// another link (a second lease's default route, or the host's main NIC).
// A request that names a link that is gone, or one that does not hold its
// ciaddr, or one that no route through it leads from to the server (an
// address without a default route, for a server in another subnet),
// leaves through no link: the send fails.
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/RouteNetlink.h"
#include "platform/tcpip/SocketExtras.h"
#include "platform/tcpip/StackFailure.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>

namespace tcpip {

bool SendThroughInterface(int s, const void *buffer, int length, int flags, const struct sockaddr_in &to,
                          int ifIndex, uint32_t source) {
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
    info.ipi_spec_dst.s_addr = source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ssize_t sent;
    do
        sent = ::sendmsg(s, &message, flags);
    while (sent < 0 && errno == EINTR);
    return sent == length;
}

int SendRequestThroughLink(int s, const void *buffer, int length, int flags, const SockAddrIn &to) {
    std::vector<StackLink> links;
    const LanLinks lans = CurrentLanLinks(s);
    for (int n = 0; n < LAN_COUNT; ++n) {
        StackLink link;
        if (ReadStackLink(lans, n, link))
            links.push_back(link);
    }
    const int named = KeepNamedLinks(links, buffer);
    if (named == 0)
        return StackFailure(ENODEV);
    const StackLink &link = links.front();
    NoteExchange(link.ifIndex);
    // The request carries the address it leaves from: the link must hold it.
    if (named != NAMES_BOTH || link.address == 0)
        return StackFailure(EADDRNOTAVAIL);
    if (!(link.flags & IFF_UP) || link.heldDown)
        return StackFailure(ENETDOWN);
    netlink::RouteSocket routes;
    if (!routes.ok())
        return -1;
    if (int error = routes.RouteThrough(link.ifIndex, link.address, to.address))
        return StackFailure(error == EHOSTUNREACH ? ENETUNREACH : error);
    const int size = LengthOnLink(buffer, length, to.port, link.mtu);
    if (!SendThroughInterface(s, buffer, size, flags, LinuxAddress(to), link.ifIndex, link.address))
        return -1;
    return length;
}

} // namespace tcpip
