// The host's other interfaces, read from the kernel over route netlink:
// one dump of the IPv4 addresses (each carries its interface's name), one
// of the IPv4 routes. The dumps are kept until the kernel tells of a change
// to a link, an IPv4 address or an IPv4 route: a route netlink socket that
// listens to those events is looked at (one non-waiting read) before the
// kept dumps are used, so the screenings of one exchange's offer and
// acknowledgement read the host once. Nothing ever waits on that socket.
#include "platform/tcpip/OtherLinks.h"

#include "platform/tcpip/Ipv4Masks.h"
#include "platform/tcpip/KernelChanges.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A route netlink socket, closed with the object.
struct DumpSocket {
    DumpSocket() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~DumpSocket() {
        if (fd >= 0)
            ::close(fd);
    }
    DumpSocket(const DumpSocket &) = delete;
    DumpSocket &operator=(const DumpSocket &) = delete;
    int fd;
    uint32_t sequence = 0;
};

// Asks for every IPv4 object of `type` (RTM_GETADDR, RTM_GETROUTE) and
// hands each message of the answer to `take`; 0 or an error number.
template <typename Take> int Dump(DumpSocket &socket, uint16_t type, Take take) {
    struct {
        struct nlmsghdr header;
        struct rtmsg body; // its first byte, the family, is all that a dump reads
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = type == RTM_GETADDR ? NLMSG_LENGTH(sizeof(struct ifaddrmsg)) : sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++socket.sequence;
    request.body.rtm_family = AF_INET;
    if (::send(socket.fd, &request, request.header.nlmsg_len, 0) < 0)
        return errno;
    alignas(struct nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t length = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        int left = static_cast<int>(length);
        for (auto *h = reinterpret_cast<const struct nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != socket.sequence)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -reinterpret_cast<const struct nlmsgerr *>(NLMSG_DATA(h))->error;
            take(h);
        }
    }
}

uint32_t Address4(const struct rtattr *a) {
    uint32_t value = 0;
    if (RTA_PAYLOAD(a) >= 4)
        std::memcpy(&value, RTA_DATA(a), 4);
    return value;
}

void CopyName(char (&to)[16], const std::string &name) { std::snprintf(to, sizeof to, "%s", name.c_str()); }

// What the dumps found, with the interface index of each entry, so that
// one kept copy serves every lanN.
struct HostDump {
    std::vector<std::pair<int, LinkAddress>> addresses;
    std::vector<std::pair<int, LinkGateway>> gateways;
};

int DumpHost(DumpSocket &socket, HostDump &out) {
    out.addresses.clear();
    out.gateways.clear();

    std::map<int, std::string> names; // by interface index, from the addresses' labels
    int error = Dump(socket, RTM_GETADDR, [&](const struct nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
            return;
        const auto *body = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
        const int index = static_cast<int>(body->ifa_index);
        if (body->ifa_family != AF_INET)
            return;
        uint32_t local = 0, peer = 0;
        std::string label;
        int length = static_cast<int>(IFA_PAYLOAD(h));
        for (const struct rtattr *a = IFA_RTA(body); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFA_LOCAL)
                local = Address4(a);
            else if (a->rta_type == IFA_ADDRESS)
                peer = Address4(a);
            else if (a->rta_type == IFA_LABEL)
                label.assign(static_cast<const char *>(RTA_DATA(a)),
                             strnlen(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        }
        if (local == 0)
            local = peer;
        if (peer == 0)
            peer = local;
        // A label of an alias ("eth0:1") names its interface before the colon.
        label = label.substr(0, label.find(':'));
        names.emplace(index, label);
        LinkAddress entry;
        entry.address = local;
        entry.mask = ipv4::MaskOfLength(body->ifa_prefixlen);
        entry.subnet = peer & entry.mask;
        CopyName(entry.link, label);
        out.addresses.emplace_back(index, entry);
    });
    if (error != 0)
        return error;

    auto nameOf = [&](int index) {
        auto known = names.find(index);
        if (known != names.end())
            return known->second;
        char name[IF_NAMESIZE] = "?";
        if_indextoname(static_cast<unsigned>(index), name);
        return names[index] = name;
    };
    auto addGateway = [&](uint32_t gateway, int index) {
        if (gateway == 0)
            return;
        LinkGateway entry;
        entry.gateway = gateway;
        CopyName(entry.link, index > 0 ? nameOf(index) : std::string("?"));
        out.gateways.emplace_back(index, entry);
    };
    return Dump(socket, RTM_GETROUTE, [&](const struct nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
            return;
        const auto *body = static_cast<const struct rtmsg *>(NLMSG_DATA(h));
        if (body->rtm_family != AF_INET)
            return;
        uint32_t gateway = 0;
        int index = 0;
        int length = static_cast<int>(RTM_PAYLOAD(h));
        for (const struct rtattr *a = RTM_RTA(body); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == RTA_GATEWAY)
                gateway = Address4(a);
            else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
                std::memcpy(&index, RTA_DATA(a), sizeof(int));
            else if (a->rta_type == RTA_MULTIPATH) {
                // Each next hop with its own interface and gateway.
                int left = static_cast<int>(RTA_PAYLOAD(a));
                for (auto *hop = static_cast<const struct rtnexthop *>(RTA_DATA(a)); RTNH_OK(hop, left);
                     left -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
                    int hopLength = static_cast<int>(hop->rtnh_len - sizeof *hop);
                    for (const struct rtattr *ha = RTNH_DATA(hop); RTA_OK(ha, hopLength);
                         ha = RTA_NEXT(ha, hopLength)) {
                        if (ha->rta_type == RTA_GATEWAY)
                            addGateway(Address4(ha), hop->rtnh_ifindex);
                    }
                }
            }
        }
        addGateway(gateway, index);
    });
}

std::mutex keptLock; // guards what follows
tcpip::KernelChanges changes(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
HostDump kept;

// The host's dumps as they are now: kept ones when no event came since.
// The dump socket, made in the calling thread's network namespace, tells
// which namespace that is.
int CurrentHost(HostDump &out) {
    std::lock_guard<std::mutex> guard(keptLock);
    DumpSocket socket;
    if (socket.fd < 0)
        return errno;
    const uint64_t net = tcpip::SocketNet(socket.fd);
    if (net == 0 || !changes.Listening(net))
        return DumpHost(socket, out);
    if (!changes.Current()) {
        if (int error = DumpHost(socket, kept))
            return error;
        changes.Kept();
    }
    out = kept;
    return 0;
}

} // namespace

int ReadOtherLinks(int ifNumber, OtherLinks &out) {
    out.addresses.clear();
    out.gateways.clear();
    char lanName[IF_NAMESIZE];
    std::snprintf(lanName, sizeof lanName, "lan%d", ifNumber);
    const int lanIndex = static_cast<int>(if_nametoindex(lanName)); // 0: no such link, all are others
    HostDump host;
    if (int error = CurrentHost(host))
        return error;
    for (const auto &address : host.addresses) {
        if (address.first != lanIndex)
            out.addresses.push_back(address.second);
    }
    for (const auto &gateway : host.gateways) {
        if (gateway.first != lanIndex)
            out.gateways.push_back(gateway.second);
    }
    return 0;
}

void KeepOtherLinks() {
    HostDump host;
    CurrentHost(host);
}
