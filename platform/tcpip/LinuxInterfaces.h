// Inside the platform layer: what the stack's requests need to know about
// the host's interfaces.
#pragma once
#include <cstdint>

namespace tcpip {

// The stack's own interfaces are lan0..lan8.
const int LAN_COUNT = 9;

// The interface's primary IPv4 address (network order) through the AF_INET
// socket s: 0 on success, 0.0.0.0 for an interface that has none; -1 with
// errno set when the interface does not exist or s cannot ask.
int InterfaceIPv4Address(int s, const char *name, uint32_t *address);

// The same for an interface index; 0.0.0.0 when it cannot be told.
uint32_t InterfaceIPv4AddressByIndex(int s, int ifIndex);

// The Linux index of lanN (0..8), found by its name or an alternative
// name; 0 when there is none. s is any socket that can ask.
int LanIndex(int s, int n);

// N when the interface ifIndex is lanN (0..8); -1 for every other one,
// loopback among them.
int LanNumberOfIndex(int s, int ifIndex);

// Whether this stack holds the interface ifIndex down (set-flags without
// bit 0), whatever state its Linux link is in.
bool HeldDown(int ifIndex);

// Sets errno (the stack's error number) and returns -1.
int StackFailure(int error);

} // namespace tcpip
