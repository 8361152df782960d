// The stack's records that its control requests carry: filled by netconf/
// and dhcp/, read by the platform's requests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/tcpip/TcpIp.h"

namespace tcpip {

// An address's lifetime in seconds from the request (SIOCSIFLIFETIME_STACK):
// the interface keeps the address that long and then drops it.
struct LifetimeRecord {
    uint32_t address; // network order, with its mask: the address as it was set
    uint32_t mask;
    uint32_t seconds; // LIFETIME_FOREVER: no end
    uint32_t zero;
};
// No end: the kernel's own value for it, which the request hands on as it is.
const uint32_t LIFETIME_FOREVER = 0xFFFFFFFF;

// The 32-byte interface record of the interface requests: the name, then the address, the flags or the
// address's lifetime.
struct InterfaceRecord {
    char name[16];
    union {
        SockAddrIn address;      // SIOCGIFADDR_STACK
        int32_t flags;           // SIOCGIFFLAGS_STACK, SIOCSIFFLAGS_STACK
        LifetimeRecord lifetime; // SIOCSIFLIFETIME_STACK
    };
};
static_assert(sizeof(InterfaceRecord) == 32, "the stack's interface record is 32 bytes");
static_assert(offsetof(InterfaceRecord, address) + offsetof(SockAddrIn, address) == 20, "address at 20");
static_assert(offsetof(InterfaceRecord, flags) == 16, "flags at 16");

// The interface table of SIOSTATAT_STACK: a 16-bit count, then one entry
// per interface number, entry N for lanN.
const int IFTABLE_COUNT_SIZE = 2;
const int IFTABLE_ENTRIES = 42;
const int IFTABLE_ENTRY_SIZE = 111;
const int IFTABLE_HWADDR_OFFSET = 51; // 6 bytes within an entry
const int IFTABLE_SIZE = IFTABLE_COUNT_SIZE + IFTABLE_ENTRIES * IFTABLE_ENTRY_SIZE;
static_assert(IFTABLE_SIZE == 4664, "the stack's interface table is 4664 bytes");
static_assert(IFTABLE_HWADDR_OFFSET + 6 <= IFTABLE_ENTRY_SIZE, "the hardware address lies within its entry");

// Where entry N's hardware address lies in the table.
constexpr int InterfaceTableHardwareAddress(int n) {
    return IFTABLE_COUNT_SIZE + IFTABLE_ENTRY_SIZE * n + IFTABLE_HWADDR_OFFSET;
}

// The 80-byte route entry of the add-route request.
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

// The add-route request through one interface (SIOCADDRTIF_STACK): a
// route through a gateway goes out of that interface alone, and only to a
// gateway on the interface's own subnet.
struct InterfaceRouteRecord {
    char name[16];
    RouteEntry route;
};
static_assert(sizeof(InterfaceRouteRecord) == 96, "the interface's name, then the route entry");

enum : uint16_t {
    ROUTE_UP = 0x0001,
    ROUTE_GATEWAY = 0x0002,
    ROUTE_HOST = 0x0004,
    ROUTE_STATIC = 0x0800,
};

} // namespace tcpip
