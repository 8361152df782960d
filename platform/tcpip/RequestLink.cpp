// The lanN that a BOOTP request for the server port is for. The request
// names it: the link whose hardware address is the request's client
// hardware address and whose address is its ciaddr (0.0.0.0 while it has
// none); failing that, the one with its hardware address (links may share
// one, as VLANs of one NIC do). A request that names no link, such as one
// whose link is gone (its client hardware address then reads all zeros),
// is for none: it leaves through no link at all, so that nothing of one
// link's lease reaches another link's network.
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/SocketExtras.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

namespace tcpip {

namespace {

// How well `link` matches what the request names: NAMES_HARDWARE for its
// hardware address as chaddr, plus 1 for its address as ciaddr; below
// NAMES_HARDWARE it is not named.
int NamesLink(const uint8_t *request, const StackLink &link) {
    uint32_t ciaddr;
    std::memcpy(&ciaddr, request + BOOTP_CIADDR, sizeof ciaddr);
    int score = ciaddr == link.address ? 1 : 0;
    static const uint8_t NO_HARDWARE[ETH_ALEN] = {};
    if (link.ethernet && std::memcmp(link.hardware, NO_HARDWARE, ETH_ALEN) != 0 &&
        std::memcmp(request + BOOTP_CHADDR, link.hardware, ETH_ALEN) == 0)
        score += NAMES_HARDWARE;
    return score;
}

} // namespace

bool ReadStackLink(int s, int n, StackLink &link) {
    link = StackLink();
    link.n = n;
    link.ifIndex = LanIndex(s, n);
    if (link.ifIndex <= 0)
        return false;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lan%d", n);
    if (::ioctl(s, SIOCGIFFLAGS, &request) != 0)
        return false;
    link.flags = request.ifr_flags;
    link.heldDown = HeldDown(link.ifIndex);
    link.mtu = ::ioctl(s, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
    link.ethernet = ::ioctl(s, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    if (link.ethernet)
        std::memcpy(link.hardware, request.ifr_hwaddr.sa_data, ETH_ALEN);
    // The name is kept by the requests above.
    if (InterfaceIPv4Address(s, request.ifr_name, &link.address) != 0)
        link.address = 0;
    return true;
}

bool IsServerRequest(const void *buffer, int length, const SockAddrIn &to) {
    const uint8_t *datagram = static_cast<const uint8_t *>(buffer);
    return ntohs(to.port) == DHCP_SERVER_PORT && length >= static_cast<int>(BOOTP_CHADDR + ETH_ALEN) &&
           datagram[BOOTP_OP] == BOOTP_REQUEST;
}

int KeepNamedLinks(std::vector<StackLink> &links, const void *request) {
    const uint8_t *bytes = static_cast<const uint8_t *>(request);
    int best = 0;
    for (const StackLink &link : links)
        best = std::max(best, NamesLink(bytes, link));
    const int kept = best < NAMES_HARDWARE ? NAMES_HARDWARE : best;
    links.erase(std::remove_if(links.begin(), links.end(),
                               [&](const StackLink &link) { return NamesLink(bytes, link) < kept; }),
                links.end());
    return links.empty() ? 0 : best;
}

} // namespace tcpip
