// Inside the platform layer: the host's interfaces as the stack's requests
// and datagram calls read them: looked up by name and by index
// (LinuxInterfaces.cpp), and lan0..lan8 read once and kept (LanLinks.cpp).
#pragma once
#include <cstdint>

#include "platform/tcpip/TcpIp.h"

namespace tcpip {

// The Linux index of the interface `name` (its name or an alternative
// name) through socket s; 0 when there is none.
int InterfaceIndex(int s, const char *name);

// The interface's primary IPv4 address (network order) through the AF_INET
// socket s: 0 on success, 0.0.0.0 for an interface that has none; -1 with
// errno set when the interface does not exist or s cannot ask.
int InterfaceIPv4Address(int s, const char *name, uint32_t *address);

// The same for an interface index; 0.0.0.0 when it cannot be told.
uint32_t InterfaceIPv4AddressByIndex(int s, int ifIndex);

// The Linux index of lanN (0..8), found by its name or an alternative
// name; 0 when there is none. s is any socket that can ask.
int LanIndex(int s, int n);

// What the stack reads of lanN to send and receive datagrams.
struct LanLink {
    int ifIndex = 0; // 0: there is no lanN
    bool flagsKnown = false;
    short flags = 0; // the Linux link's IFF_ flags
    int mtu = 0;     // 0 when it could not be read
    bool ethernet = false;
    uint8_t hardware[6] = {}; // when ethernet
    uint32_t address = 0;     // its primary IPv4 address; 0.0.0.0 when none
};
struct LanLinks {
    LanLink lan[LAN_COUNT];
    int NumberOf(int ifIndex) const; // N when ifIndex is lanN's, else -1
};

// lan0..lan8 as they are now, in the network namespace of socket s (which
// must be able to ask for interfaces). Read once and kept until the kernel
// reports a change to a link or an IPv4 address (LanLinks.cpp), so that a
// datagram costs no walk over the nine links. Whether the stack holds a
// link down is not part of it: HeldDown (StackRequests.h) tells that.
LanLinks CurrentLanLinks(int s);

} // namespace tcpip
