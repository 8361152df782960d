// IPv4 mask rules shared by the daemon, the stack's route requests and the
// configuration command (C headers only, as RouteNetlink.h says).
// Addresses and masks in network order.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

namespace ipv4 {

// The mask of the address's class: 255.0.0.0 for class A, 255.255.0.0 for
// class B, 255.255.255.0 for class C and above.
inline uint32_t ClassMask(uint32_t address) {
    const uint32_t host = ntohl(address);
    if ((host & 0x80000000u) == 0)
        return htonl(0xFF000000u);
    if ((host & 0xC0000000u) == 0x80000000u)
        return htonl(0xFFFF0000u);
    return htonl(0xFFFFFF00u);
}

// The prefix length of a mask whose one bits all come first (0.0.0.0
// among them); -1 for any other.
inline int PrefixLength(uint32_t mask) {
    const uint32_t host = ntohl(mask);
    const uint32_t inverted = ~host;
    if ((inverted & (inverted + 1)) != 0)
        return -1;
    return __builtin_popcount(host);
}

inline bool IsContiguousMask(uint32_t mask) { return PrefixLength(mask) >= 0; }

// The mask of a prefix length from 0 to 32.
inline uint32_t MaskOfLength(int prefixLength) {
    return prefixLength <= 0 ? 0 : htonl(prefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength));
}

// Whether a host with `address` and `mask` reaches `router` directly on its
// link: the router lies within the host's subnet and is none of the
// addresses that no router can have (0.0.0.0/8, loopback, multicast, the
// limited broadcast, the subnet's broadcast; a /31 has none of its own).
inline bool RouterOnLink(uint32_t router, uint32_t address, uint32_t mask) {
    const uint32_t host = ntohl(router);
    const uint32_t first = host >> 24;
    if (first == 0 || first == 127 || (host & 0xF0000000u) == 0xE0000000u || host == 0xFFFFFFFFu)
        return false;
    if ((router & mask) != (address & mask))
        return false;
    return PrefixLength(mask) >= 31 || (router | mask) != 0xFFFFFFFFu;
}

} // namespace ipv4
