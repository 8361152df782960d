// ifconfig.exe: sets an interface's IPv4 address and mask.
//
//   ifconfig.exe NAME ADDRESS [netmask MASK]
//
// Address 0.0.0.0 removes every IPv4 address of the interface. Any other
// address replaces them with ADDRESS and MASK (the address's class mask when
// none is given) and brings the interface up. Exits with 0 on success and
// with 1 and a message on the error stream otherwise.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/tcpip/Ipv4Masks.h"
#include "platform/tcpip/RouteNetlink.h"

namespace {

using netlink::Address;
using netlink::RouteSocket;

// Strict dotted decimal: four numbers 0..255, no leading "+", no hex.
bool ParseDotted(const char *text, uint32_t *value) {
    uint32_t result = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned number = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + static_cast<unsigned>(*p++ - '0');
            if (++digits > 3 || number > 255)
                return false;
        }
        result = result << 8 | number;
        if (part < 3 && *p++ != '.')
            return false;
    }
    if (*p != 0)
        return false;
    *value = htonl(result);
    return true;
}

int Fail(const char *name, const char *what, int error) {
    std::fprintf(stderr, "ifconfig: %s: %s: %s\n", name, what, std::strerror(error));
    return 1;
}

int BringUp(const char *name) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    int error = 0;
    if (::ioctl(s, SIOCGIFFLAGS, &request) != 0)
        error = errno;
    else if (!(request.ifr_flags & IFF_UP)) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(s, SIOCSIFFLAGS, &request) != 0)
            error = errno;
    }
    ::close(s);
    return error;
}

} // namespace

int main(int argc, char **argv) {
    if (!(argc == 3 || (argc == 5 && std::strcmp(argv[3], "netmask") == 0))) {
        std::fprintf(stderr, "usage: ifconfig.exe interface address [netmask mask]\n");
        return 1;
    }
    const char *name = argv[1];
    uint32_t address, mask;
    if (!ParseDotted(argv[2], &address)) {
        std::fprintf(stderr, "ifconfig: %s: bad address\n", argv[2]);
        return 1;
    }
    if (argc == 5 && !ParseDotted(argv[4], &mask)) {
        std::fprintf(stderr, "ifconfig: %s: bad netmask\n", argv[4]);
        return 1;
    }
    if (argc == 3)
        mask = ipv4::ClassMask(address);
    int prefixLength = ipv4::PrefixLength(mask);
    if (prefixLength < 0) {
        std::fprintf(stderr, "ifconfig: %s: netmask is not contiguous\n", argv[4]);
        return 1;
    }
    if (std::strlen(name) >= IFNAMSIZ) {
        std::fprintf(stderr, "ifconfig: %s: no such interface\n", name);
        return 1;
    }
    int index = static_cast<int>(if_nametoindex(name));
    if (index == 0) {
        std::fprintf(stderr, "ifconfig: %s: no such interface\n", name);
        return 1;
    }

    RouteSocket route;
    std::vector<Address> present;
    if (!route.ok() || !route.ListAddresses(index, present))
        return Fail(name, "cannot read addresses", errno);

    Address wanted = {address, address, static_cast<uint8_t>(prefixLength)};
    bool keep = false;
    for (const Address &a : present) {
        if (address != 0 && a.local == wanted.local && a.peer == wanted.peer &&
            a.prefixLength == wanted.prefixLength) {
            keep = true; // already there: leave it, and the routes through it
            continue;
        }
        int error = route.ChangeAddress(RTM_DELADDR, index, a, 0, 0);
        // Deleting a primary address takes its secondaries along.
        if (error != 0 && error != EADDRNOTAVAIL)
            return Fail(name, "cannot remove address", error);
    }
    if (address == 0)
        return 0;
    if (keep) {
        // A kept secondary address goes with a deleted primary one.
        std::vector<Address> left;
        if (!route.ListAddresses(index, left))
            return Fail(name, "cannot read addresses", errno);
        keep = false;
        for (const Address &a : left)
            keep = keep || (a.local == wanted.local && a.prefixLength == wanted.prefixLength);
    }

    if (!keep) {
        uint32_t broadcast = prefixLength < 31 ? (address | ~mask) : 0;
        bool loopback = (ntohl(address) >> 24) == 127;
        int error = route.ChangeAddress(RTM_NEWADDR, index, wanted, broadcast,
                                        loopback ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE);
        if (error != 0)
            return Fail(name, "cannot set address", error);
    }
    int error = BringUp(name);
    if (error != 0)
        return Fail(name, "cannot bring the interface up", error);
    return 0;
}
