// The stack's datagram calls on the Linux stack.
//
// Two things of the stack that Linux does not do by itself are kept here:
//  - A UDP socket bound to the DHCP client port reads its datagrams from a
//    packet socket (IPv4, UDP destination port 68), checking the IP and UDP
//    headers and checksums itself. Replies to an interface that has no
//    address yet then arrive whatever the host's reverse-path filtering says.
//    The UDP socket stays bound, so the port is held and the kernel answers
//    no ICMP; a filter drops what the kernel would queue on it.
//    Only datagrams that arrived on lan0..lan8 and not on one that the stack
//    holds down (StackInterfaces.cpp) are delivered: not loopback's, not
//    those of the host's other links.
//    Two packet sockets share the port: one takes the BOOTP replies for the
//    hardware address of one of those links, the other the rest. Datagrams
//    are delivered in order of arrival, but one of ours waits behind
//    others' only briefly, so that a flood of replies for other clients
//    cannot keep a server's reply from being read.
//  - SO_L_BROADCAST: a datagram for 255.255.255.255 on such a socket leaves
//    through every lanN that is up and can broadcast, each copy with that
//    interface's own address as its source, 0.0.0.0 when it has none, and
//    without any route. The socket may then broadcast by every path.
//    A copy that cannot be sent is reported by sock_lostcopy.
//  - A datagram to the DHCP server port that is larger than its link
//    carries in one frame loses trailing zero padding until it fits
//    (LengthForLink): servers that read raw frames never see fragments.
// The source address of a datagram that recvfrom returns carries, in bytes 8
// to 11, the address of the interface on which it arrived.
#include "platform/LinuxInterfaces.h"
#include "platform/StackRequests.h"
#include "platform/TcpIp.h"
#include "platform/UdpPacket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tcpip {

namespace {

const uint16_t DHCP_CLIENT_PORT = 68;
const uint16_t DHCP_SERVER_PORT = 67;
// Packets read in one non-waiting pull before it gives up for now, so that a
// flood of unwanted ones cannot hold a poll forever.
const int PULL_LIMIT = 64;
const size_t LARGEST_PACKET = 65535;
const int RECEIVE_BUFFER_BYTES = 4 << 20;
const int STACK_FLAGS_MASK = 0x7; // MSG_OOB, MSG_PEEK, MSG_DONTROUTE: same values on Linux
// Where a BOOTP reply's client hardware address lies in its UDP datagram.
const uint32_t CHADDR_IN_DATAGRAM = UDP_HEADER_SIZE + 28;
// How long a reply for one of our links waits behind older datagrams for
// other clients before it goes first: a flood of those cannot hold it back.
const int64_t OWN_REPLY_WAIT_MS = 500;

// A link whose datagrams the stack delivers.
struct DeliveringLink {
    int ifIndex = 0;
    bool ethernet = false;
    uint8_t hardware[ETH_ALEN] = {};
    bool operator==(const DeliveringLink &other) const {
        return ifIndex == other.ifIndex && ethernet == other.ethernet &&
               std::memcmp(hardware, other.hardware, ETH_ALEN) == 0;
    }
};

// A sound datagram that a packet socket read and the stack has not yet
// delivered.
struct HeldDatagram {
    bool present = false;
    std::vector<uint8_t> payload;
    SockAddrIn from = {};
    int ifIndex = 0;
    struct timespec arrival = {}; // the kernel's time stamp, to keep the order of arrival
    int64_t heldSince = 0;        // steady milliseconds
};

// A packet socket that reads a share of a bound port's datagrams.
struct PacketReceiver {
    int fd = -1;
    HeldDatagram head;

    void Replace(int newFd) {
        if (fd >= 0)
            ::close(fd);
        fd = newFd;
        head.present = false;
    }
    ~PacketReceiver() { Replace(-1); }
};

// What the layer keeps for one socket beyond the kernel's own state.
struct SocketExtras {
    ino_t inode = 0; // the socket this belongs to (descriptors are reused)
    std::atomic<bool> limitedBroadcast{false};
    std::atomic<int> packetSender{-1}; // sends the copies of a limited broadcast (set once)

    std::mutex receiveLock;                  // guards what follows
    std::vector<uint8_t> frame;              // receive buffer for one packet
    std::vector<DeliveringLink> filterLinks; // the links that the receivers' filters let in
    PacketReceiver own;    // the bound port's BOOTP replies for one of those links' hardware addresses
    PacketReceiver others; // the rest of its datagrams

    ~SocketExtras() {
        if (packetSender >= 0)
            ::close(packetSender);
    }
};

std::mutex tableLock;
std::map<int, std::shared_ptr<SocketExtras>> table;

bool InodeOf(int s, ino_t *inode) {
    struct stat st;
    if (::fstat(s, &st) != 0)
        return false;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    *inode = st.st_ino;
    return true;
}

// The extras of socket s, made when `make` is true; nullptr otherwise.
// An entry left behind by a closed socket whose number was reused is dropped.
std::shared_ptr<SocketExtras> Extras(int s, bool make) {
    ino_t inode;
    if (s < 0 || !InodeOf(s, &inode))
        return nullptr;
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = table.find(s);
    if (it != table.end() && it->second->inode != inode) {
        table.erase(it);
        it = table.end();
    }
    if (it != table.end())
        return it->second;
    if (!make)
        return nullptr;
    auto extras = std::make_shared<SocketExtras>();
    extras->inode = inode;
    table[s] = extras;
    return extras;
}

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

struct sockaddr_in LinuxAddress(const SockAddrIn &address) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = address.port;
    sin.sin_addr.s_addr = address.address;
    return sin;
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

void EnableArrivalInfo(int s) {
    int on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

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

// Follows the links that deliver (made, removed, held down, up again, a new
// hardware address) with the receivers' filters. Called with receiveLock held.
void RefreshLinkFilter(SocketExtras &extras) {
    std::vector<DeliveringLink> links = DeliveringLinks(extras.own.fd);
    if (links != extras.filterLinks && AttachShareFilters(extras, links))
        extras.filterLinks = links;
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

int64_t NowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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

bool ArrivedBefore(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The receiver whose datagram the stack delivers next: the one that came
// first, except that a reply for one of our links waits behind others' at
// most OWN_REPLY_WAIT_MS. Called with receiveLock held. nullptr with errno
// set (EAGAIN when nothing sound is queued) when neither holds one.
PacketReceiver *NextReceiver(SocketExtras &extras) {
    bool own = FillHead(extras, extras.own);
    int ownError = errno;
    bool others = FillHead(extras, extras.others);
    if (!own && !others) {
        if (ownError != EAGAIN)
            errno = ownError;
        return nullptr;
    }
    if (!others)
        return &extras.own;
    if (!own)
        return &extras.others;
    bool othersFirst = ArrivedBefore(extras.others.head.arrival, extras.own.head.arrival) &&
                       NowMilliseconds() - extras.own.head.heldSince < OWN_REPLY_WAIT_MS;
    return othersFirst ? &extras.others : &extras.own;
}

bool HoldsDatagram(const SocketExtras &extras) {
    return extras.own.head.present || extras.others.head.present;
}

// As NextReceiver; when `wait` is true, waits for a datagram.
PacketReceiver *PullDatagram(SocketExtras &extras, bool wait) {
    for (;;) {
        PacketReceiver *next = NextReceiver(extras);
        if (next || !wait || errno != EAGAIN)
            return next;
        struct pollfd polls[2] = {{extras.own.fd, POLLIN, 0}, {extras.others.fd, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0 && errno != EINTR)
            return nullptr;
    }
}

std::shared_ptr<SocketExtras> Receiver(int s) {
    auto extras = Extras(s, false);
    return extras && extras->own.fd >= 0 ? extras : nullptr;
}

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

void FillSource(const SockAddrIn &from, int s, int ifIndex, SockAddrIn *out, int *outLength) {
    if (out == nullptr || outLength == nullptr || *outLength < static_cast<int>(sizeof(SockAddrIn)))
        return;
    *out = from;
    out->arrival = InterfaceIPv4AddressByIndex(s, ifIndex);
    out->zero = 0;
    *outLength = sizeof(SockAddrIn);
}

int ReceiveFromPacketSocket(int s, SocketExtras &extras, void *buffer, int length, SockAddrIn *from,
                            int *fromLength) {
    int fileFlags = ::fcntl(s, F_GETFL);
    bool wait = fileFlags >= 0 && !(fileFlags & O_NONBLOCK);
    std::lock_guard<std::mutex> guard(extras.receiveLock);
    RefreshLinkFilter(extras);
    PacketReceiver *next = PullDatagram(extras, wait);
    if (next == nullptr)
        return -1;
    HeldDatagram &head = next->head;
    size_t size = head.payload.size();
    if (size > static_cast<size_t>(length))
        size = static_cast<size_t>(length); // the rest of the datagram is lost, as with UDP
    std::memcpy(buffer, head.payload.data(), size);
    head.present = false;
    FillSource(head.from, s, head.ifIndex, from, fromLength);
    return static_cast<int>(size);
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

void RefreshReceivers() {
    std::vector<std::shared_ptr<SocketExtras>> receivers;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        for (auto &entry : table)
            receivers.push_back(entry.second);
    }
    for (auto &extras : receivers) {
        // A receiver busy in a waiting read follows at its next call.
        std::unique_lock<std::mutex> guard(extras->receiveLock, std::try_to_lock);
        if (guard.owns_lock() && extras->own.fd >= 0)
            RefreshLinkFilter(*extras);
    }
}

int sock_lostcopy(int n) { return n >= 0 && n < LAN_COUNT ? lostCopies[n] : 0; }

void ForgetSocket(int s) {
    std::lock_guard<std::mutex> guard(tableLock);
    table.erase(s);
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
    if (::bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
        return -1;
    if (IsUdpSocket(s)) {
        if (ntohs(address->port) == DHCP_CLIENT_PORT)
            AttachPacketReceivers(s);
        else
            EnableArrivalInfo(s);
    }
    return 0;
}

int sendto(int s, const void *buffer, int length, int flags, const SockAddrIn *to, int toLength) {
    if (!CheckAddress(to, toLength))
        return -1;
    if (buffer == nullptr || length < 0)
        return StackFailure(EINVAL);
    std::memset(lostCopies, 0, sizeof lostCopies);
    if (to->address == INADDR_BROADCAST) {
        auto extras = Extras(s, false);
        if (extras && extras->limitedBroadcast)
            return SendLimitedBroadcast(s, *extras, buffer, length, *to);
    }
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

    // One poll entry for a socket that the kernel reads; two for one that
    // reads through packet sockets, one for each receiver.
    struct Watch {
        int fd;
        std::shared_ptr<SocketExtras> extras;
        size_t firstPoll;
    };
    std::vector<Watch> watches;
    std::vector<struct pollfd> polls;
    for (int fd = 0; readable && fd < nfds; ++fd) {
        if (!FD_ISSET(fd, readable))
            continue;
        Watch w = {fd, Receiver(fd), polls.size()};
        if (w.extras) {
            std::lock_guard<std::mutex> guard(w.extras->receiveLock);
            RefreshLinkFilter(*w.extras);
            polls.push_back({w.extras->own.fd, POLLIN, 0});
            polls.push_back({w.extras->others.fd, POLLIN, 0});
        } else {
            polls.push_back({fd, POLLIN, 0});
        }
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
            const size_t entries = w.extras ? 2 : 1;
            short revents = 0;
            for (size_t i = 0; i < entries; ++i) {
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
