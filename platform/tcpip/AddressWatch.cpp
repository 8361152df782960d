/*
 * Watches for the loss of an IPv4 address through a netlink socket subscribed to address changes.
 * Notices serve just as a hint: Lost drains them and, if one is relevant, lets LinkHoldsAddress
 * read the kernel's current list and decide. An address removed and already set again is therefore
 * not reported as lost.
 */
#include "platform/tcpip/AddressWatch.h"

#include "platform/tcpip/RouteNetlink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The local address that an RTM_DELADDR notice names; 0 for any other
// notice.
uint32_t RemovedAddress(const struct nlmsghdr *h) {
    if (h->nlmsg_type != RTM_DELADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
        return 0;
    const struct ifaddrmsg *body = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
    if (body->ifa_family != AF_INET)
        return 0;
    uint32_t local = 0, address = 0;
    int length = static_cast<int>(IFA_PAYLOAD(h));
    for (const struct rtattr *a = IFA_RTA(body); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (RTA_PAYLOAD(a) < 4)
            continue;
        if (a->rta_type == IFA_LOCAL)
            std::memcpy(&local, RTA_DATA(a), 4);
        else if (a->rta_type == IFA_ADDRESS)
            std::memcpy(&address, RTA_DATA(a), 4);
    }
    // IFA_LOCAL is preferred because on a point-to-point link IFA_ADDRESS names the peer.
    return local != 0 ? local : address;
}

} // namespace

bool LinkHoldsAddress(int ifNumber, uint32_t address) {
    char name[IF_NAMESIZE];
    std::snprintf(name, sizeof name, "lan%d", ifNumber);
    // Found by its name or an alternative name.
    const int index = static_cast<int>(if_nametoindex(name));
    // ENODEV alone proves the link is gone; after any other lookup failure the address counts as
    // held.
    if (index == 0)
        return errno != ENODEV;
    netlink::RouteSocket route;
    bool holds = false;
    if (!route.ok() ||
        !route.ListAddresses(index, [&](const netlink::Address &a) { holds = holds || a.local == address; }))
        return true;
    return holds;
}

AddressWatch::AddressWatch(int ifNumber) : ifNumber_(ifNumber) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0)
        return;
    struct sockaddr_nl local;
    std::memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd_, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd_);
        // With -1 the destructor has nothing to close and Lost asks the kernel on every call.
        fd_ = -1;
    }
}

AddressWatch::~AddressWatch() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool AddressWatch::Lost(uint32_t address) {
    bool ask = fd_ < 0;
    alignas(struct nlmsghdr) char buffer[8192];
    // Every notice is read, so that the descriptor wakes no sleep again
    // for the same ones.
    while (fd_ >= 0) {
        const ssize_t length = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            // The lost notices may have included the removal, so the kernel must be asked; reading
            // goes on to empty the queue.
            if (errno == ENOBUFS) { // notices lost to an overrun: the kernel tells
                ask = true;
                continue;
            }
            break; // none left
        }
        int left = static_cast<int>(length);
        for (auto *h = reinterpret_cast<const struct nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // The notice's interface is not compared, so the same address removed from another
            // link also leads to a query, which then finds it still held here.
            if (RemovedAddress(h) == address)
                ask = true;
        }
    }
    return ask && !LinkHoldsAddress(ifNumber_, address);
}
