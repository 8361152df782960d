// The stack's interface requests on the host's interfaces: the 32-byte
// interface record and the interface table, translated to Linux's.
//
// An interface's "up" bit in the stack is the stack's own: the set-flags
// request without bit 0 holds the interface down for this stack only (no
// limited broadcast leaves through it, nothing that arrives on it is
// delivered) and never takes the Linux link down, which would drop its
// carrier for everything else on the host. With bit 0 the interface is up
// again, and a Linux link that is down is brought up; the request returns
// once the link runs (LinkRunning.h), so that what is sent next through it
// is not lost. Get-flags reads a link as down when either this stack or the
// host holds it down.
//
// The lifetime request hands an address's lifetime to the kernel, which
// removes the address (and the routes through it) when it runs out, also
// when this stack is no longer there to do it.
#include "platform/tcpip/Ipv4Masks.h"
#include "platform/tcpip/LinkRunning.h"
#include "platform/tcpip/LinuxInterfaces.h"
#include "platform/tcpip/RouteNetlink.h"
#include "platform/tcpip/StackFailure.h"
#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/StackRequests.h"
#include "platform/tcpip/TcpIp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/ioctl.h>

namespace tcpip {

namespace {

// Copies the record's name into a Linux request; false when it is not a
// terminated name that fits.
bool NameOf(const InterfaceRecord &record, struct ifreq &request) {
    std::memset(&request, 0, sizeof request);
    if (std::memchr(record.name, 0, sizeof record.name) == nullptr || record.name[0] == 0)
        return false;
    static_assert(IFNAMSIZ == sizeof record.name, "interface names have the same room");
    std::memcpy(request.ifr_name, record.name, sizeof record.name);
    return true;
}

// The interfaces that this stack holds down, by Linux interface index.
std::mutex downLock;
std::set<int> heldDown;

// True when this changed the interface's state.
bool HoldDown(int ifIndex, bool down) {
    std::lock_guard<std::mutex> guard(downLock);
    if (down)
        return heldDown.insert(ifIndex).second;
    return heldDown.erase(ifIndex) != 0;
}

} // namespace

bool HeldDown(int ifIndex) {
    std::lock_guard<std::mutex> guard(downLock);
    return heldDown.count(ifIndex) != 0;
}

int InterfaceRequest(int s, unsigned long request, void *ifreq32) {
    if (ifreq32 == nullptr)
        return StackFailure(EFAULT);
    InterfaceRecord record;
    std::memcpy(&record, ifreq32, sizeof record);
    struct ifreq linuxRequest;
    if (!NameOf(record, linuxRequest))
        return StackFailure(EINVAL);

    switch (request) {
    case SIOCGIFVALID_STACK:
        return ::ioctl(s, SIOCGIFINDEX, &linuxRequest) == 0 ? 0 : -1;

    case SIOCGIFADDR_STACK: {
        uint32_t address = 0;
        if (InterfaceIPv4Address(s, linuxRequest.ifr_name, &address) != 0)
            return -1;
        std::memset(&record.address, 0, sizeof record.address);
        record.address.length = sizeof(SockAddrIn);
        record.address.family = AF_INET_STACK;
        record.address.address = address;
        std::memcpy(ifreq32, &record, sizeof record);
        return 0;
    }

    case SIOCGIFFLAGS_STACK: {
        if (::ioctl(s, SIOCGIFFLAGS, &linuxRequest) != 0)
            return -1;
        // The low bits agree with the stack's (bit 0 is up); the word is
        // handed back unchanged by the callers.
        uint32_t flags = static_cast<uint16_t>(linuxRequest.ifr_flags);
        int ifIndex = InterfaceIndex(s, linuxRequest.ifr_name);
        if (ifIndex > 0 && HeldDown(ifIndex))
            flags &= ~static_cast<uint32_t>(IFF_UP | IFF_RUNNING);
        record.flags = static_cast<int32_t>(flags);
        std::memcpy(ifreq32, &record, sizeof record);
        return 0;
    }

    case SIOCSIFFLAGS_STACK: {
        const uint32_t flags = static_cast<uint32_t>(record.flags);
        struct ifreq current = linuxRequest;
        int ifIndex = InterfaceIndex(s, linuxRequest.ifr_name);
        if (ifIndex <= 0 || ::ioctl(s, SIOCGIFFLAGS, &current) != 0)
            return -1;
        bool up = (flags & IFF_UP) != 0;
        // Down stays with this stack: the Linux link keeps its own state.
        short wanted = static_cast<short>(flags & 0xFFFF);
        if (!up)
            wanted = static_cast<short>((wanted & ~IFF_UP) | (current.ifr_flags & IFF_UP));
        const short settable = static_cast<short>(~IFF_RUNNING);
        if ((wanted & settable) != (current.ifr_flags & settable)) {
            std::optional<LinkWatch> bringingUp; // listening before the change
            if (up && !(current.ifr_flags & IFF_UP))
                bringingUp.emplace();
            linuxRequest.ifr_flags = wanted;
            if (::ioctl(s, SIOCSIFFLAGS, &linuxRequest) != 0)
                return -1;
            // A link that does not run within the limit is used as it is.
            if (bringingUp)
                bringingUp->WaitRunning(ifIndex, LINK_RUNNING_LIMIT_MS);
        }
        // A link that the host holds down needs no hold of ours, and is
        // seen again as soon as the host brings it up.
        if (HoldDown(ifIndex, !up && (current.ifr_flags & IFF_UP)))
            RefreshReceivers();
        return 0;
    }

    case SIOCSIFLIFETIME_STACK: {
        const int prefixLength = ipv4::PrefixLength(record.lifetime.mask);
        if (prefixLength < 0)
            return StackFailure(EINVAL);
        int ifIndex = InterfaceIndex(s, linuxRequest.ifr_name);
        if (ifIndex <= 0)
            return -1;
        netlink::RouteSocket route;
        if (!route.ok())
            return -1;
        int error = route.SetLifetime(ifIndex, record.lifetime.address, static_cast<uint8_t>(prefixLength),
                                      record.lifetime.seconds);
        return error == 0 ? 0 : StackFailure(error);
    }

    default:
        return StackFailure(EINVAL);
    }
}

int InterfaceTableRequest(int s, void *table, int length) {
    uint8_t *bytes = static_cast<uint8_t *>(table);
    if (bytes == nullptr || length < IFTABLE_COUNT_SIZE)
        return StackFailure(EINVAL);
    int entries = (length - IFTABLE_COUNT_SIZE) / IFTABLE_ENTRY_SIZE;
    if (entries > LAN_COUNT)
        entries = LAN_COUNT;

    // The kept table of lanN (each found by that name, also where a link
    // carries it as an alternative name): asked before every message.
    const LanLinks links = CurrentLanLinks(s);
    uint16_t count = 0;
    for (int n = 0; n < entries; ++n) {
        if (links.lan[n].ifIndex <= 0 || !links.lan[n].ethernet)
            continue;
        std::memcpy(bytes + InterfaceTableHardwareAddress(n), links.lan[n].hardware, 6);
        ++count;
    }
    std::memcpy(bytes, &count, IFTABLE_COUNT_SIZE);
    return 0;
}

} // namespace tcpip
