// What the stack reads of lan0..lan8 for each datagram (index, flags, MTU,
// hardware address, IPv4 address), read once and kept until the kernel
// tells of a change: a route netlink socket that listens to link and IPv4
// address events, looked at (one non-waiting read) before the kept table is
// used. Nothing is ever waited for on it, so an idle daemon does not wake.
// Where it cannot be made in the asking socket's network namespace, the
// table is read each time.
#include "platform/tcpip/LinuxInterfaces.h"

#include "platform/tcpip/KernelChanges.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpip {

namespace {

std::mutex keptLock; // guards what follows
KernelChanges changes(RTMGRP_LINK | RTMGRP_IPV4_IFADDR);
LanLinks kept;

LanLink ReadLanLink(int s, int n) {
    LanLink link;
    link.ifIndex = LanIndex(s, n);
    if (link.ifIndex <= 0)
        return link;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lan%d", n);
    link.flagsKnown = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    link.flags = link.flagsKnown ? request.ifr_flags : 0;
    link.mtu = ::ioctl(s, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
    link.ethernet = ::ioctl(s, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    if (link.ethernet)
        std::memcpy(link.hardware, request.ifr_hwaddr.sa_data, sizeof link.hardware);
    if (InterfaceIPv4Address(s, request.ifr_name, &link.address) != 0)
        link.address = 0;
    return link;
}

LanLinks ReadLanLinks(int s) {
    LanLinks links;
    for (int n = 0; n < LAN_COUNT; ++n)
        links.lan[n] = ReadLanLink(s, n);
    return links;
}

} // namespace

int LanLinks::NumberOf(int ifIndex) const {
    if (ifIndex <= 0)
        return -1;
    for (int n = 0; n < LAN_COUNT; ++n)
        if (lan[n].ifIndex == ifIndex)
            return n;
    return -1;
}

LanLinks CurrentLanLinks(int s) {
    std::lock_guard<std::mutex> guard(keptLock);
    const uint64_t net = SocketNet(s);
    if (net == 0 || !changes.Listening(net))
        return ReadLanLinks(s);
    if (!changes.Current()) {
        kept = ReadLanLinks(s);
        changes.Kept();
    }
    return kept;
}

} // namespace tcpip
