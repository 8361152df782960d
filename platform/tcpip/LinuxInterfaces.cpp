// The host's interfaces looked up by name and by index for the stack's
// requests and datagram calls.
//
// Interfaces are found by the name "lanN" itself, so that a link whose
// Linux name is another one and carries lanN as an alternative name is
// lanN here too.
#include "platform/tcpip/LinuxInterfaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace tcpip {

int InterfaceIndex(int s, const char *name) {
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    return ::ioctl(s, SIOCGIFINDEX, &request) == 0 ? request.ifr_ifindex : 0;
}

int LanIndex(int s, int n) {
    char name[IFNAMSIZ];
    std::snprintf(name, sizeof name, "lan%d", n);
    return InterfaceIndex(s, name);
}

int InterfaceIPv4Address(int s, const char *name, uint32_t *address) {
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    // Linux finds an address by the label it was given, the link's primary
    // name: ask by that one, also when `name` is an alternative name.
    if (::ioctl(s, SIOCGIFINDEX, &request) != 0 || ::ioctl(s, SIOCGIFNAME, &request) != 0)
        return -1;
    request.ifr_addr.sa_family = AF_INET;
    if (::ioctl(s, SIOCGIFADDR, &request) == 0) {
        *address = reinterpret_cast<struct sockaddr_in *>(&request.ifr_addr)->sin_addr.s_addr;
        return 0;
    }
    if (errno != EADDRNOTAVAIL)
        return -1;
    // The interface exists but holds no IPv4 address: the stack reads that
    // as 0.0.0.0. Make sure it has not vanished meanwhile.
    if (::ioctl(s, SIOCGIFINDEX, &request) != 0)
        return -1;
    *address = 0;
    return 0;
}

uint32_t InterfaceIPv4AddressByIndex(int s, int ifIndex) {
    // The name through `s` itself (if_indextoname opens a socket of its
    // own): this runs for every datagram received, a flood's too.
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    request.ifr_ifindex = ifIndex;
    uint32_t address = 0;
    if (ifIndex <= 0 || ::ioctl(s, SIOCGIFNAME, &request) != 0)
        return 0;
    request.ifr_name[IF_NAMESIZE - 1] = 0;
    if (InterfaceIPv4Address(s, request.ifr_name, &address) != 0)
        return 0;
    return address;
}

} // namespace tcpip
