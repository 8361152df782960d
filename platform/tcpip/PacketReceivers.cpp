// The client port's packet receivers. A UDP socket bound to the DHCP client
// port reads its datagrams from two packet sockets (IPv4, UDP destination
// port 68), checking the IP and UDP headers and checksums itself, so that
// replies to an interface that has no address yet arrive whatever the
// host's reverse-path filtering says. The UDP socket stays bound, so the
// port is held and the kernel answers no ICMP; a filter drops what the
// kernel would queue on it.
// The kernel filters let in only datagrams that arrived on lan0..lan8 and
// not on one that the stack holds down (StackInterfaces.cpp): not
// loopback's, not those of the host's other links. Of those, one receiver
// takes the BOOTP replies for the hardware address of one of those links,
// the other the rest (ArrivalOrder.cpp delivers them).
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/SocketExtras.h"
#include "platform/tcpip/StackRequests.h"
#include "platform/tcpip/UdpPacket.h"

#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

namespace tcpip {

namespace {

// Packets read in one non-waiting pull before it gives up for now, so that a
// flood of unwanted ones cannot hold a poll forever.
const int PULL_LIMIT = 64;
const int RECEIVE_BUFFER_BYTES = 4 << 20;
// Where a BOOTP reply's client hardware address lies in its UDP datagram.
const uint32_t CHADDR_IN_DATAGRAM = UDP_HEADER_SIZE + BOOTP_CHADDR;

// The interfaces whose datagrams the stack delivers: lan0..lan8 that exist
// and are not held down.
std::vector<DeliveringLink> DeliveringLinks(int s) {
    std::vector<DeliveringLink> links;
    for (int n = 0; n < LAN_COUNT; ++n) {
        DeliveringLink link;
        link.ifIndex = LanIndex(s, n);
        if (link.ifIndex <= 0 || HeldDown(link.ifIndex))
            continue;
        struct ifreq request;
        std::memset(&request, 0, sizeof request);
        request.ifr_ifindex = link.ifIndex;
        if (::ioctl(s, SIOCGIFNAME, &request) == 0 && ::ioctl(s, SIOCGIFHWADDR, &request) == 0 &&
            request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
            link.ethernet = true;
            std::memcpy(link.hardware, request.ifr_hwaddr.sa_data, ETH_ALEN);
        }
        links.push_back(link);
    }
    return links;
}

// Which of a port's datagrams a packet socket takes.
enum class Share { OwnReplies, Others };

// Packet socket filter: IPv4, UDP, unfragmented, destination `port`,
// received by this host (not sent by it, nor for another host) through one
// of `links`. Of those, OwnReplies takes the ones whose BOOTP client
// hardware address is that of an Ethernet link among `links`, Others the
// rest. What a filter drops never takes room in its socket's queue, so a
// flood on another link cannot crowd out a reply, nor a flood of replies
// for other clients one for us.
bool AttachPortFilter(int packetSocket, uint16_t port, const std::vector<DeliveringLink> &links,
                      Share share) {
    std::vector<const DeliveringLink *> ethernet;
    for (const DeliveringLink &link : links) {
        if (link.ethernet)
            ethernet.push_back(&link);
    }
    const size_t count = links.size();
    const size_t drop = 13 + count;   // RET 0
    const size_t screen = drop + 1;   // is the datagram long enough to hold a hardware address
    const size_t owners = screen + 3; // four instructions for each Ethernet link
    const size_t notOwn = owners + 4 * ethernet.size(); // RET for one that is not ours
    const size_t own = notOwn + 1;                      // RET for one of ours
    auto jump = [](size_t target, size_t from) { return static_cast<uint8_t>(target - from - 1); };
    auto word = [](const uint8_t *b) {
        return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
               static_cast<uint32_t>(b[2]) << 8 | b[3];
    };
    std::vector<struct sock_filter> code = {
        /*  0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        /*  1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, jump(drop, 1), 0),
        /*  2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OTHERHOST, jump(drop, 2), 0),
        /*  3 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        /*  4 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40, 0, jump(drop, 4)), // IPv4, checked fully later
        /*  5 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        /*  6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, jump(drop, 6)),
        /*  7 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
        /*  8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, jump(drop, 8), 0), // a fragment
        /*  9 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                         // X = IP header length
        /* 10 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),                          // UDP destination port
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, jump(drop, 11)),
        /* 12 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)),
    };
    for (size_t i = 0; i < count; ++i)
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(links[i].ifIndex),
                                jump(screen, code.size()), 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    // A datagram too short for a hardware address is nobody's reply (a load
    // beyond the packet would end the filter with a drop).
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
    code.push_back(BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0));
    code.push_back(
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, CHADDR_IN_DATAGRAM + ETH_ALEN, 0, jump(notOwn, code.size())));
    for (const DeliveringLink *link : ethernet) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_IND, CHADDR_IN_DATAGRAM));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, word(link->hardware), 0, 2));
        code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, CHADDR_IN_DATAGRAM + 4));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                static_cast<uint32_t>(link->hardware[4]) << 8 | link->hardware[5],
                                jump(own, code.size()), 0));
    }
    const uint32_t take = static_cast<uint32_t>(LARGEST_PACKET);
    code.push_back(BPF_STMT(BPF_RET | BPF_K, share == Share::Others ? take : 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, share == Share::OwnReplies ? take : 0));
    struct sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
    return ::setsockopt(packetSocket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

bool AttachShareFilters(SocketExtras &extras, const std::vector<DeliveringLink> &links) {
    return AttachPortFilter(extras.own.fd, DHCP_CLIENT_PORT, links, Share::OwnReplies) &&
           AttachPortFilter(extras.others.fd, DHCP_CLIENT_PORT, links, Share::Others);
}

bool AttachDropAllFilter(int s) {
    struct sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    struct sock_fprog program = {1, code};
    return ::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void DiscardQueued(int s) {
    uint8_t scratch[64];
    while (::recv(s, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

// A packet socket that reads its `share` of the datagrams for the client
// port through `links`; -1 when none can be made.
int OpenPacketReceiver(const std::vector<DeliveringLink> &links, Share share) {
    int receiver = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0); // receives nothing yet
    if (receiver < 0)
        return -1;
    int on = 1;
    // Room for a burst: while a flood fills the queue faster than it is
    // read, a datagram that finds it full is lost.
    int room = RECEIVE_BUFFER_BYTES;
    if (::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    struct sockaddr_ll link;
    std::memset(&link, 0, sizeof link);
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    if (!AttachPortFilter(receiver, DHCP_CLIENT_PORT, links, share) ||
        ::setsockopt(receiver, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0 ||
        ::setsockopt(receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        ::bind(receiver, reinterpret_cast<struct sockaddr *>(&link), sizeof link) != 0) {
        ::close(receiver);
        return -1;
    }
    ::setsockopt(receiver, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    return receiver;
}

} // namespace

// Follows the links that deliver (made, removed, held down, up again, a new
// hardware address) with the receivers' filters. Called with receiveLock held.
void RefreshLinkFilter(SocketExtras &extras) {
    std::vector<DeliveringLink> links = DeliveringLinks(extras.own.fd);
    if (links != extras.filterLinks && AttachShareFilters(extras, links))
        extras.filterLinks = links;
}

// Gives the UDP socket s, bound to the client port, the packet sockets that
// read its datagrams. Without them (no right to open packet sockets) s
// receives by itself as usual.
void AttachPacketReceivers(int s) {
    std::vector<DeliveringLink> links = DeliveringLinks(s);
    int own = OpenPacketReceiver(links, Share::OwnReplies);
    int others = own >= 0 ? OpenPacketReceiver(links, Share::Others) : -1;
    auto extras = others >= 0 ? Extras(s, true) : nullptr;
    if (!extras || !AttachDropAllFilter(s)) {
        if (own >= 0)
            ::close(own);
        if (others >= 0)
            ::close(others);
        EnableArrivalInfo(s);
        return;
    }
    DiscardQueued(s); // what came before the filter
    std::lock_guard<std::mutex> guard(extras->receiveLock);
    extras->own.Replace(own);
    extras->others.Replace(others);
    extras->filterLinks = links;
    extras->frame.resize(LARGEST_PACKET);
}

// Whether a datagram that arrived on ifIndex is for this stack: on lanN,
// and lanN not held down.
bool FromOurLink(int s, int ifIndex) { return LanNumberOfIndex(s, ifIndex) >= 0 && !HeldDown(ifIndex); }

// Reads packets from `receiver` until one holds a sound datagram, which it
// then holds. Called with receiveLock held. True when it holds one; false
// with errno set (EAGAIN when nothing sound is queued, or only too many
// packets that were not).
bool FillHead(SocketExtras &extras, PacketReceiver &receiver) {
    for (int pulled = 0; !receiver.head.present; ++pulled) {
        if (pulled == PULL_LIMIT) {
            errno = EAGAIN;
            return false;
        }
        struct sockaddr_ll link;
        union {
            struct cmsghdr align;
            char buffer[CMSG_SPACE(sizeof(struct tpacket_auxdata)) + CMSG_SPACE(sizeof(struct timespec))];
        } control;
        struct iovec iov = {extras.frame.data(), extras.frame.size()};
        struct msghdr message =
            OneBufferMessage(&link, sizeof link, &iov, control.buffer, sizeof control.buffer);
        ssize_t length = ::recvmsg(receiver.fd, &message, MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (link.sll_pkttype == PACKET_OUTGOING || link.sll_pkttype == PACKET_OTHERHOST)
            continue;
        if (message.msg_flags & MSG_TRUNC)
            continue;
        if (!FromOurLink(receiver.fd, link.sll_ifindex))
            continue;
        // A packet handed over by the sending host with its checksum still
        // to be completed (veth, loopback) carries no sound UDP checksum yet.
        bool checksumPending = false;
        HeldDatagram &head = receiver.head;
        head.arrival = {};
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                struct tpacket_auxdata aux;
                std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
                checksumPending = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                std::memcpy(&head.arrival, CMSG_DATA(c), sizeof head.arrival);
            }
        }
        UdpDatagram datagram;
        if (!ParseUdpPacket(extras.frame.data(), static_cast<size_t>(length), !checksumPending, datagram))
            continue;
        head.payload.assign(datagram.payload, datagram.payload + datagram.payloadLength);
        std::memset(&head.from, 0, sizeof head.from);
        head.from.length = sizeof(SockAddrIn);
        head.from.family = AF_INET_STACK;
        head.from.port = htons(datagram.sourcePort);
        head.from.address = datagram.source;
        head.ifIndex = link.sll_ifindex;
        head.heldSince = NowMilliseconds();
        head.present = true;
    }
    return true;
}

void RefreshReceivers() {
    for (auto &extras : AllExtras()) {
        // A receiver busy in a waiting read follows at its next call.
        std::unique_lock<std::mutex> guard(extras->receiveLock, std::try_to_lock);
        if (guard.owns_lock() && extras->own.fd >= 0)
            RefreshLinkFilter(*extras);
    }
}

} // namespace tcpip
