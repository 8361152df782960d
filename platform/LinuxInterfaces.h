// Inside the platform layer: what the stack's requests need to know about
// the host's interfaces.
#pragma once
#include <cstdint>

namespace tcpip {

// The interface's primary IPv4 address (network order) through the AF_INET
// socket s: 0 on success, 0.0.0.0 for an interface that has none; -1 with
// errno set when the interface does not exist or s cannot ask.
int InterfaceIPv4Address(int s, const char *name, uint32_t *address);

// The same for an interface index; 0.0.0.0 when it cannot be told.
uint32_t InterfaceIPv4AddressByIndex(int s, int ifIndex);

// Sets errno (the stack's error number) and returns -1.
int StackFailure(int error);

} // namespace tcpip
