// The stack's 80-byte route entry, as the add-route request takes it:
// filled by Router, read by the platform's request.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/TcpIp.h"

namespace tcpip {

struct RouteEntry {
    uint32_t reserved;
    SockAddrIn destination; // family and address used; network order
    SockAddrIn gateway;     // family and address used; network order
    uint16_t flags;         // ROUTE_*
    uint8_t unused[42];
};
static_assert(sizeof(RouteEntry) == 80, "the stack's route entry is 80 bytes");
static_assert(offsetof(RouteEntry, destination) + offsetof(SockAddrIn, family) == 5,
              "destination family at 5");
static_assert(offsetof(RouteEntry, destination) + offsetof(SockAddrIn, address) == 8, "destination at 8");
static_assert(offsetof(RouteEntry, gateway) + offsetof(SockAddrIn, family) == 21, "gateway family at 21");
static_assert(offsetof(RouteEntry, gateway) + offsetof(SockAddrIn, address) == 24, "gateway at 24");
static_assert(offsetof(RouteEntry, flags) == 36, "flags at 36");

enum : uint16_t {
    ROUTE_UP = 0x0001,
    ROUTE_GATEWAY = 0x0002,
    ROUTE_HOST = 0x0004,
    ROUTE_STATIC = 0x0800,
};

} // namespace tcpip
