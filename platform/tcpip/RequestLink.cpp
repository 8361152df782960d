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
#include "platform/tcpip/StackRequests.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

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

bool ReadStackLink(const LanLinks &lans, int n, StackLink &link) {
    const LanLink &lan = lans.lan[n];
    link = StackLink();
    link.n = n;
    link.ifIndex = lan.ifIndex;
    if (link.ifIndex <= 0 || !lan.flagsKnown)
        return false;
    static_cast<LanLink &>(link) = lan;
    link.heldDown = HeldDown(link.ifIndex);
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
