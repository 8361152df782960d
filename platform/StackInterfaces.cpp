// The stack's interface requests on the host's interfaces: the 32-byte
// interface record and the interface table, translated to Linux's.
#include "platform/LinuxInterfaces.h"
#include "platform/StackRequests.h"
#include "platform/TcpIp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace tcpip {

namespace {

const int IFREQ_NAME_SIZE = 16;
const int IFREQ_ADDRESS_OFFSET = 16; // a 16-byte socket address
const int IFREQ_FLAGS_OFFSET = 16;   // a 32-bit flags word

// Copies the record's name into a Linux request; false when it is not a
// terminated name that fits.
bool NameOf(const uint8_t *record, struct ifreq &request) {
    std::memset(&request, 0, sizeof request);
    if (std::memchr(record, 0, IFREQ_NAME_SIZE) == nullptr || record[0] == 0)
        return false;
    static_assert(IFNAMSIZ == IFREQ_NAME_SIZE, "interface names have the same room");
    std::memcpy(request.ifr_name, record, IFREQ_NAME_SIZE);
    return true;
}

// "lanN" with N in 0..limit-1 written without leading zeros; -1 otherwise.
int LanNumber(const char *name, int limit) {
    if (std::strncmp(name, "lan", 3) != 0 || name[3] < '0' || name[3] > '9')
        return -1;
    if (name[3] == '0' && name[4] != 0)
        return -1;
    int n = 0;
    for (const char *p = name + 3; *p; ++p) {
        if (*p < '0' || *p > '9' || n >= limit)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n < limit ? n : -1;
}

} // namespace

int StackFailure(int error) {
    errno = error;
    return -1;
}

int InterfaceIPv4Address(int s, const char *name, uint32_t *address) {
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    request.ifr_addr.sa_family = AF_INET;
    if (::ioctl(s, SIOCGIFADDR, &request) == 0) {
        *address = reinterpret_cast<struct sockaddr_in *>(&request.ifr_addr)->sin_addr.s_addr;
        return 0;
    }
    if (errno != EADDRNOTAVAIL)
        return -1;
    // The interface exists but holds no IPv4 address: the stack reads that
    // as 0.0.0.0. Make sure it is not a vanished interface instead.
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

int InterfaceRequest(int s, unsigned long request, void *ifreq32) {
    uint8_t *record = static_cast<uint8_t *>(ifreq32);
    struct ifreq linuxRequest;
    if (record == nullptr)
        return StackFailure(EFAULT);
    if (!NameOf(record, linuxRequest))
        return StackFailure(EINVAL);

    switch (request) {
    case SIOCGIFVALID_STACK:
        return ::ioctl(s, SIOCGIFINDEX, &linuxRequest) == 0 ? 0 : -1;

    case SIOCGIFADDR_STACK: {
        uint32_t address = 0;
        if (InterfaceIPv4Address(s, linuxRequest.ifr_name, &address) != 0)
            return -1;
        SockAddrIn result = {};
        result.length = sizeof(SockAddrIn);
        result.family = AF_INET_STACK;
        result.address = address;
        std::memcpy(record + IFREQ_ADDRESS_OFFSET, &result, sizeof result);
        return 0;
    }

    case SIOCGIFFLAGS_STACK: {
        if (::ioctl(s, SIOCGIFFLAGS, &linuxRequest) != 0)
            return -1;
        // The low bits agree with the stack's (bit 0 is up); the word is
        // handed back unchanged by the callers.
        uint32_t flags = static_cast<uint16_t>(linuxRequest.ifr_flags);
        std::memcpy(record + IFREQ_FLAGS_OFFSET, &flags, 4);
        return 0;
    }

    case SIOCSIFFLAGS_STACK: {
        uint32_t flags;
        std::memcpy(&flags, record + IFREQ_FLAGS_OFFSET, 4);
        linuxRequest.ifr_flags = static_cast<short>(flags & 0xFFFF);
        return ::ioctl(s, SIOCSIFFLAGS, &linuxRequest) == 0 ? 0 : -1;
    }

    default:
        return StackFailure(EINVAL);
    }
}

int InterfaceTableRequest(void *table, int length) {
    uint8_t *bytes = static_cast<uint8_t *>(table);
    if (bytes == nullptr || length < 2)
        return StackFailure(EINVAL);
    int entries = (length - 2) / IFTABLE_ENTRY_SIZE;
    if (entries > 42)
        entries = 42;

    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    uint16_t count = 0;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET)
            continue;
        int n = LanNumber(i->ifa_name, entries);
        if (n < 0)
            continue;
        const struct sockaddr_ll *link = reinterpret_cast<const struct sockaddr_ll *>(i->ifa_addr);
        if (link->sll_halen != 6)
            continue;
        std::memcpy(bytes + 2 + IFTABLE_ENTRY_SIZE * n + IFTABLE_HWADDR_OFFSET, link->sll_addr, 6);
        ++count;
    }
    freeifaddrs(list);
    std::memcpy(bytes, &count, 2);
    return 0;
}

} // namespace tcpip
