// The TCP/IP stack's BSD-style calls and control requests, with the
// stack's own record layouts. Socket handles are plain ints.
#pragma once
#include <cstdint>
#include <sys/select.h>
#include <sys/time.h>

namespace tcpip {

// The stack's 16-byte IPv4 socket address.
struct SockAddrIn {
    uint8_t length;   // 16
    uint8_t family;   // 2
    uint16_t port;    // network order
    uint32_t address; // network order
    uint32_t arrival; // in recvfrom's source: address of the interface it arrived on
    uint32_t zero;
};
static_assert(sizeof(SockAddrIn) == 16, "the stack's socket address is 16 bytes");

// The stack's own interfaces, lan0..lan8; interface N is lanN.
const int LAN_COUNT = 9;

// The BOOTP ports, which the stack treats apart: the client port is shared
// and read through packet sockets, a request to the server port leaves
// through the lanN that it names.
const uint16_t DHCP_SERVER_PORT = 67;
const uint16_t DHCP_CLIENT_PORT = 68;

enum : int {
    AF_INET_STACK = 2,
    SOCK_DGRAM_STACK = 2,
    SOCK_RAW_STACK = 3,
    IPPROTO_UDP_STACK = 17,
    SOL_SOCKET_STACK = 0xFFFF,
    SO_BROADCAST_STACK = 0x20,
    // Limited broadcast: a copy through every lanN up and not held down; a
    // BOOTP request through the lanN it is for alone.
    SO_L_BROADCAST = 0x200,
};

// Control requests.
enum : unsigned long {
    SIOCSIFFLAGS_STACK = 0x80206910,
    SIOCGIFFLAGS_STACK = 0xC0206911,
    SIOCGIFADDR_STACK = 0xC0206921,
    SIOCGIFVALID_STACK = 0x4020694B,    // does the named interface exist
    SIOSTATAT_STACK = 0x40016E30,       // interface table, length-carrying
    SIOCADDRTIF_STACK = 0x8060720B,     // add a route through one interface
    SIOCSIFLIFETIME_STACK = 0x8020694C, // set the lifetime of an interface's address
};

int socket(int family, int type, int protocol);
int soclose(int s);
int sock_errno();                     // error number of the calling thread's last failed call
const char *sock_strerror(int error); // the stack's text for it
// Why the copy for lanN (0..8) of the calling thread's last sendto, a
// limited broadcast, could not be sent; 0 when it was sent or none was due.
int sock_lostcopy(int n);
// Names the programs that hold the UDP port `port` in this network namespace
// without letting others bind it, as "name (pid N)" joined by ", ", in
// `text`; returns how many it named (0 when it found none).
int sock_portholders(int port, char *text, int size);
int setsockopt(int s, int level, int option, const void *value, int length);
int bind(int s, const SockAddrIn *address, int length);
int sendto(int s, const void *buffer, int length, int flags, const SockAddrIn *to, int toLength);
int recvfrom(int s, void *buffer, int length, int flags, SockAddrIn *from, int *fromLength);
// Waits for readability only: a descriptor in `writable` or `exceptional`
// fails with EOPNOTSUPP.
int select(int nfds, fd_set *readable, fd_set *writable, fd_set *exceptional, struct timeval *timeout);
int ioctl(int s, unsigned long request, void *data);
int ioctl(int s, unsigned long request, void *data, int length);
const char *inet_ntoa(uint32_t address); // per-thread buffer

} // namespace tcpip
