// The stack's add-route request on Linux: the stack's 80-byte route entry
// becomes a SIOCADDRT request with Linux's struct rtentry, bound to the
// request's interface (rt_dev), so that the kernel never moves the route to
// another link and removes it with the link's address.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tcpip/Ipv4Masks.h"
#include "platform/tcpip/StackFailure.h"
#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/StackRequests.h"
#include "platform/tcpip/TcpIp.h"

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

// The Linux name of the interface `name` (which may be an alternative
// name) and its primary IPv4 address and mask, through the AF_INET socket
// s; false with errno set when it has no address.
bool InterfaceSubnet(int s, const char *name, char device[IFNAMSIZ], uint32_t *address, uint32_t *mask) {
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (::ioctl(s, SIOCGIFINDEX, &request) != 0 || ::ioctl(s, SIOCGIFNAME, &request) != 0)
        return false;
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    std::memcpy(device, request.ifr_name, IFNAMSIZ);
    request.ifr_addr.sa_family = AF_INET;
    if (::ioctl(s, SIOCGIFADDR, &request) != 0)
        return false;
    *address = reinterpret_cast<struct sockaddr_in *>(&request.ifr_addr)->sin_addr.s_addr;
    if (::ioctl(s, SIOCGIFNETMASK, &request) != 0)
        return false;
    *mask = reinterpret_cast<struct sockaddr_in *>(&request.ifr_netmask)->sin_addr.s_addr;
    return true;
}

// Adds the entry's route through the interface `name` alone.
int AddRoute(const RouteEntry &entry, const char *name) {
    if (entry.destination.family != AF_INET_STACK || entry.gateway.family != AF_INET_STACK)
        return StackFailure(EAFNOSUPPORT);
    const uint32_t destination = entry.destination.address;
    const uint32_t gateway = entry.gateway.address;
    const uint16_t flags = entry.flags;

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct rtentry route;
    std::memset(&route, 0, sizeof route);
    uint32_t mask = RouteMask(destination, flags);
    SetAddress(&route.rt_dst, destination & mask);
    SetAddress(&route.rt_genmask, mask);
    route.rt_flags = LinuxFlags(flags);
    if (flags & ROUTE_GATEWAY)
        SetAddress(&route.rt_gateway, gateway);
    char device[IFNAMSIZ];
    route.rt_dev = device;
    // Only a gateway on the interface's own subnet is reachable through it;
    // a route without the gateway bit leads straight out of the interface,
    // whose own address the entry's gateway must then be.
    int error = 0;
    uint32_t address = 0, subnetMask = 0;
    if (!InterfaceSubnet(s, name, device, &address, &subnetMask))
        error = errno == EADDRNOTAVAIL ? ENETUNREACH : errno;
    else if ((flags & ROUTE_GATEWAY) ? !ipv4::RouterOnLink(gateway, address, subnetMask) : gateway != address)
        error = ENETUNREACH;
    if (error == 0 && ::ioctl(s, SIOCADDRT, &route) < 0)
        error = errno;
    ::close(s);
    return error == 0 ? 0 : StackFailure(error);
}

} // namespace

int AddInterfaceRouteRequest(const void *interfaceRoute) {
    InterfaceRouteRecord record;
    std::memcpy(&record, interfaceRoute, sizeof record);
    if (std::memchr(record.name, 0, sizeof record.name) == nullptr || record.name[0] == '\0')
        return StackFailure(EINVAL);
    return AddRoute(record.route, record.name);
}

} // namespace tcpip
