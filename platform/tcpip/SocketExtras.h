// Inside the platform layer: what the stack keeps for a socket beyond the
// kernel's own state, and what the files of its datagram calls share:
//   StackSockets.cpp      the calls, and receiving by the kernel's path;
//   SocketExtras.cpp      the table of each socket's extras;
//   PacketReceivers.cpp   the client port's packet sockets and their filters;
//   ArrivalOrder.cpp      delivering what those read in order of arrival;
//   RequestLink.cpp       the lanN that a BOOTP request for the server port names;
//   LimitedBroadcast.cpp  SO_L_BROADCAST: a broadcast through its own lanN;
//   LinkUnicast.cpp       a request to a server's address through its own lanN;
//   LinkMtu.cpp           a message for a server cut to its link's MTU.
#pragma once
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/TcpIp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/if_ether.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace tcpip {

const size_t LARGEST_PACKET = 65535;

// Where a BOOTP message keeps what the stack reads of it.
const size_t BOOTP_OP = 0; // BOOTP_REQUEST from a client, 2 from a server
const size_t BOOTP_CIADDR = 12;
const size_t BOOTP_CHADDR = 28;
const uint8_t BOOTP_REQUEST = 1;

// A lanN as the stack's sends see it: the kept link (LinuxInterfaces.h),
// its number, and whether this stack holds it down.
struct StackLink : LanLink {
    int n = 0;
    bool heldDown = false; // by the interface requests (StackRequests.h)
};

// How well a BOOTP request names a link (RequestLink.cpp): by its hardware
// address, and by that and its address.
const int NAMES_HARDWARE = 2;
const int NAMES_BOTH = 3;

// A link whose datagrams the stack delivers.
struct DeliveringLink {
    int n = 0; // lanN
    int ifIndex = 0;
    bool ethernet = false;
    uint8_t hardware[ETH_ALEN] = {};
    bool operator==(const DeliveringLink &other) const {
        return n == other.n && ifIndex == other.ifIndex && ethernet == other.ethernet &&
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
    PacketReceiver others;                   // the bound port's datagrams but the replies below
    // For each Ethernet lanN, once seen: the BOOTP replies for its hardware
    // address that came through it (none while it is gone or held down).
    PacketReceiver own[LAN_COUNT];

    ~SocketExtras() {
        if (packetSender >= 0)
            ::close(packetSender);
    }
};

// SocketExtras.cpp
extern std::mutex tableLock; // guards the table; setsockopt holds it while it makes a packetSender
std::shared_ptr<SocketExtras> Extras(int s, bool make);
std::shared_ptr<SocketExtras> Receiver(int s); // only when s reads through packet sockets
std::vector<std::shared_ptr<SocketExtras>> AllExtras();

// StackSockets.cpp
struct sockaddr_in LinuxAddress(const SockAddrIn &address);
void EnableArrivalInfo(int s);
struct msghdr OneBufferMessage(void *name, socklen_t nameLength, struct iovec *iov, void *control,
                               size_t controlLength);
void FillSource(const SockAddrIn &from, int s, int ifIndex, SockAddrIn *out, int *outLength);

// PacketReceivers.cpp
void AttachPacketReceivers(int s);
void RefreshLinkFilter(SocketExtras &extras);
void NoteExchange(int ifIndex);
int ThreadExchange();
// The receivers that are open: `others` first, then each link's own.
std::vector<PacketReceiver *> OpenReceivers(SocketExtras &extras);
bool FromOurLink(int s, int ifIndex);
bool FillHead(SocketExtras &extras, PacketReceiver &receiver);

// ArrivalOrder.cpp
int64_t NowMilliseconds();
PacketReceiver *NextReceiver(SocketExtras &extras);
bool HoldsDatagram(SocketExtras &extras);
int ReceiveFromPacketSocket(int s, SocketExtras &extras, void *buffer, int length, SockAddrIn *from,
                            int *fromLength);

// RequestLink.cpp
// lanN of the kept links into `link`; false when it does not exist.
bool ReadStackLink(const LanLinks &lans, int n, StackLink &link);
// Whether the datagram is a BOOTP request for the server port.
bool IsServerRequest(const void *buffer, int length, const SockAddrIn &to);
// Keeps the links that such a request names best, none when it names
// none; returns how well they are named (NAMES_HARDWARE or NAMES_BOTH), 0
// for none.
int KeepNamedLinks(std::vector<StackLink> &links, const void *request);

// LimitedBroadcast.cpp
int SendLimitedBroadcast(int s, SocketExtras &extras, const void *buffer, int length, const SockAddrIn &to);
void ClearLostCopies();

// LinkUnicast.cpp
// One datagram through the interface `ifIndex` by the kernel's own path,
// from `source` (0.0.0.0: the kernel's choice); false with errno set.
bool SendThroughInterface(int s, const void *buffer, int length, int flags, const struct sockaddr_in &to,
                          int ifIndex, uint32_t source);
int SendRequestThroughLink(int s, const void *buffer, int length, int flags, const SockAddrIn &to);

// LinkMtu.cpp
int RouteMtu(const struct sockaddr_in &to);
int LengthOnLink(const void *buffer, int length, uint16_t port, int mtu);

} // namespace tcpip
