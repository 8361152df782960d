// The stack's add-route request on Linux: the stack's 80-byte route entry
// becomes a SIOCADDRT request with Linux's struct rtentry.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Ipv4Masks.h"
#include "platform/StackRecords.h"
#include "platform/StackRequests.h"
#include "platform/TcpIp.h"

namespace tcpip {

namespace {

// The stack's flags onto Linux's own bits. Up and gateway have the same
// meaning on both. The stack's static bit (0x0800) is Linux's RTF_STATIC
// (0x0400; Linux's 0x0800 means something else): the kernel accepts it and
// records nothing for it, so static and non-static routes behave alike,
// as they do on the stack. Routes added this way show "proto boot".
unsigned short LinuxFlags(uint16_t flags) {
    unsigned short linux = 0;
    if (flags & ROUTE_UP)
        linux |= RTF_UP;
    if (flags & ROUTE_GATEWAY)
        linux |= RTF_GATEWAY;
    if (flags & ROUTE_HOST)
        linux |= RTF_HOST;
    if (flags & ROUTE_STATIC)
        linux |= RTF_STATIC;
    return linux;
}

// The entry carries no mask: 0.0.0.0 is the default route, a host entry
// is one address, a multicast or higher destination too, and any other
// destination is a network of its class.
uint32_t RouteMask(uint32_t destination, uint16_t flags) {
    if (flags & ROUTE_HOST)
        return 0xFFFFFFFFu;
    uint32_t d = ntohl(destination);
    if (d == 0)
        return 0;
    if ((d & 0xE0000000u) == 0xE0000000u)
        return 0xFFFFFFFFu;
    return ipv4::ClassMask(destination);
}

void SetAddress(struct sockaddr *target, uint32_t address) {
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    std::memcpy(target, &in, sizeof in);
}

// A route without the gateway bit leads straight out of the interface that
// holds the entry's gateway address. false when no interface holds it.
bool InterfaceWithAddress(uint32_t address, char name[IFNAMSIZ]) {
    struct ifaddrs *all;
    if (getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *a = all; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr);
        if (in->sin_addr.s_addr != address)
            continue;
        std::strncpy(name, a->ifa_name, IFNAMSIZ - 1);
        name[IFNAMSIZ - 1] = '\0';
        found = true;
    }
    freeifaddrs(all);
    return found;
}

} // namespace

int AddRouteRequest(const void *routeEntry) {
    RouteEntry entry;
    std::memcpy(&entry, routeEntry, sizeof entry);
    if (entry.destination.family != AF_INET_STACK || entry.gateway.family != AF_INET_STACK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const uint32_t destination = entry.destination.address;
    const uint32_t gateway = entry.gateway.address;
    const uint16_t flags = entry.flags;

    struct rtentry route;
    std::memset(&route, 0, sizeof route);
    uint32_t mask = RouteMask(destination, flags);
    SetAddress(&route.rt_dst, destination & mask);
    SetAddress(&route.rt_genmask, mask);
    route.rt_flags = LinuxFlags(flags);
    char device[IFNAMSIZ];
    if (flags & ROUTE_GATEWAY) {
        SetAddress(&route.rt_gateway, gateway);
    } else {
        if (!InterfaceWithAddress(gateway, device)) {
            errno = ENETUNREACH;
            return -1;
        }
        route.rt_dev = device;
    }

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int result = ::ioctl(s, SIOCADDRT, &route);
    int error = errno;
    ::close(s);
    if (result < 0) {
        errno = error;
        return -1;
    }
    return 0;
}

} // namespace tcpip
