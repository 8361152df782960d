// ifconfig.exe: sets an interface's IPv4 address and mask.
//
//   ifconfig.exe NAME ADDRESS [netmask MASK]
//
// Address 0.0.0.0 removes every IPv4 address of the interface. Any other
// address replaces them with ADDRESS and MASK (the address's class mask when
// none is given) and brings the interface up. Exits with 0 on success and
// with 1 and a message on the error stream otherwise.
//
// It may be linked against a C library alone (DORVAN_MUSL_IFCONFIG): C
// headers only, and nothing that needs the C++ library.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
    fprintf(stderr, "ifconfig: %s: %s: %s\n", name, what, strerror(error));
    return 1;
}

// The interface's addresses other than `wanted`, as many as one pass
// removes; an interface with more is read again after the pass.
struct Pass {
    static constexpr int CAPACITY = 64;
    Address others[CAPACITY];
    int count = 0;
    bool more = false; // some did not fit
    bool wantedHeld = false;
};

bool ReadPass(RouteSocket &route, int index, const Address &wanted, Pass &pass) {
    return route.ListAddresses(index, [&](const Address &a) {
        if (wanted.local != 0 && a.local == wanted.local && a.peer == wanted.peer &&
            a.prefixLength == wanted.prefixLength) {
            pass.wantedHeld = true; // already there: leave it, and the routes through it
            return;
        }
        if (pass.count < Pass::CAPACITY)
            pass.others[pass.count++] = a;
        else
            pass.more = true;
    });
}

int BringUp(const char *name) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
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
    if (!(argc == 3 || (argc == 5 && strcmp(argv[3], "netmask") == 0))) {
        fprintf(stderr, "usage: ifconfig.exe interface address [netmask mask]\n");
        return 1;
    }
    const char *name = argv[1];
    uint32_t address, mask;
    if (!ParseDotted(argv[2], &address)) {
        fprintf(stderr, "ifconfig: %s: bad address\n", argv[2]);
        return 1;
    }
    if (argc == 5 && !ParseDotted(argv[4], &mask)) {
        fprintf(stderr, "ifconfig: %s: bad netmask\n", argv[4]);
        return 1;
    }
    if (argc == 3)
        mask = ipv4::ClassMask(address);
    int prefixLength = ipv4::PrefixLength(mask);
    if (prefixLength < 0) {
        fprintf(stderr, "ifconfig: %s: netmask is not contiguous\n", argv[4]);
        return 1;
    }
    if (strlen(name) >= IFNAMSIZ) {
        fprintf(stderr, "ifconfig: %s: no such interface\n", name);
        return 1;
    }
    int index = static_cast<int>(if_nametoindex(name));
    if (index == 0) {
        fprintf(stderr, "ifconfig: %s: no such interface\n", name);
        return 1;
    }

    RouteSocket route;
    if (!route.ok())
        return Fail(name, "cannot read addresses", errno);
    const Address wanted = {address, address, static_cast<uint8_t>(prefixLength)};
    bool keep = false;
    for (bool more = true; more;) {
        Pass pass;
        if (!ReadPass(route, index, wanted, pass))
            return Fail(name, "cannot read addresses", errno);
        keep = keep || pass.wantedHeld;
        bool removed = false;
        for (int i = 0; i < pass.count; i++) {
            int error = route.ChangeAddress(RTM_DELADDR, index, pass.others[i], 0, 0);
            // Deleting a primary address takes its secondaries along.
            if (error != 0 && error != EADDRNOTAVAIL)
                return Fail(name, "cannot remove address", error);
            removed = removed || error == 0;
        }
        // Another pass only after one that made headway.
        more = pass.more && removed;
    }
    if (address == 0)
        return 0;
    if (keep) {
        // A kept secondary address goes with a deleted primary one.
        keep = false;
        if (!route.ListAddresses(index, [&](const Address &a) {
                keep = keep || (a.local == wanted.local && a.prefixLength == wanted.prefixLength);
            }))
            return Fail(name, "cannot read addresses", errno);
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
