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
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/Ipv4Masks.h"

namespace {

struct Address {
    uint32_t local; // network order
    uint32_t peer;  // IFA_ADDRESS as the kernel gave it
    uint8_t prefixLength;
};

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

// A route netlink socket that sends one request at a time and waits for
// its answer.
class RouteSocket {
  public:
    RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~RouteSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RouteSocket(const RouteSocket &) = delete;
    RouteSocket &operator=(const RouteSocket &) = delete;

    bool ok() const { return fd_ >= 0; }

    // The IPv4 addresses of interface `index`; false with errno on failure.
    bool ListAddresses(int index, std::vector<Address> &out) {
        struct {
            struct nlmsghdr header;
            struct ifaddrmsg body;
        } request;
        std::memset(&request, 0, sizeof request);
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETADDR;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++sequence_;
        request.body.ifa_family = AF_INET;
        if (::send(fd_, &request, sizeof request, 0) < 0)
            return false;
        for (;;) {
            const ssize_t length = ReceiveAnswer();
            if (length < 0)
                return false;
            int remaining = static_cast<int>(length);
            for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer_); NLMSG_OK(h, remaining);
                 h = NLMSG_NEXT(h, remaining)) {
                if (h->nlmsg_seq != sequence_)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return true;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    errno = -reinterpret_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
                    return false;
                }
                if (h->nlmsg_type != RTM_NEWADDR)
                    continue;
                struct ifaddrmsg *body = static_cast<struct ifaddrmsg *>(NLMSG_DATA(h));
                if (body->ifa_family != AF_INET || static_cast<int>(body->ifa_index) != index)
                    continue;
                Address address = {0, 0, body->ifa_prefixlen};
                bool haveLocal = false, havePeer = false;
                int attributesLength = static_cast<int>(IFA_PAYLOAD(h));
                for (struct rtattr *a = IFA_RTA(body); RTA_OK(a, attributesLength);
                     a = RTA_NEXT(a, attributesLength)) {
                    if (RTA_PAYLOAD(a) < 4)
                        continue;
                    if (a->rta_type == IFA_LOCAL) {
                        std::memcpy(&address.local, RTA_DATA(a), 4);
                        haveLocal = true;
                    } else if (a->rta_type == IFA_ADDRESS) {
                        std::memcpy(&address.peer, RTA_DATA(a), 4);
                        havePeer = true;
                    }
                }
                if (!haveLocal)
                    address.local = address.peer;
                if (!havePeer)
                    address.peer = address.local;
                if (haveLocal || havePeer)
                    out.push_back(address);
            }
        }
    }

    // Adds (RTM_NEWADDR) or deletes (RTM_DELADDR) one address; 0 or an errno.
    int ChangeAddress(int type, int index, const Address &address, uint32_t broadcast, uint8_t scope) {
        struct {
            struct nlmsghdr header;
            struct ifaddrmsg body;
            char attributes[64];
        } request;
        std::memset(&request, 0, sizeof request);
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
        request.header.nlmsg_type = static_cast<uint16_t>(type);
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        if (type == RTM_NEWADDR)
            request.header.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
        request.header.nlmsg_seq = ++sequence_;
        request.body.ifa_family = AF_INET;
        request.body.ifa_prefixlen = address.prefixLength;
        request.body.ifa_scope = scope;
        request.body.ifa_index = static_cast<uint32_t>(index);
        AddAttribute(&request.header, IFA_LOCAL, address.local);
        AddAttribute(&request.header, IFA_ADDRESS, address.peer);
        if (broadcast != 0)
            AddAttribute(&request.header, IFA_BROADCAST, broadcast);
        if (::send(fd_, &request, request.header.nlmsg_len, 0) < 0)
            return errno;
        for (;;) {
            const ssize_t length = ReceiveAnswer();
            if (length < 0)
                return errno;
            int remaining = static_cast<int>(length);
            for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer_); NLMSG_OK(h, remaining);
                 h = NLMSG_NEXT(h, remaining)) {
                if (h->nlmsg_seq == sequence_ && h->nlmsg_type == NLMSG_ERROR)
                    return -reinterpret_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
            }
        }
    }

  private:
    // One part of the kernel's answer into buffer_, read again after a
    // signal; -1 with errno on failure.
    ssize_t ReceiveAnswer() {
        for (;;) {
            const ssize_t length = ::recv(fd_, buffer_, sizeof buffer_, 0);
            if (length >= 0 || errno != EINTR)
                return length;
        }
    }

    static void AddAttribute(struct nlmsghdr *header, unsigned short type, uint32_t value) {
        struct rtattr *a = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(header) +
                                                             NLMSG_ALIGN(header->nlmsg_len));
        a->rta_type = type;
        a->rta_len = RTA_LENGTH(4);
        std::memcpy(RTA_DATA(a), &value, 4);
        header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(a->rta_len);
    }

    int fd_;
    uint32_t sequence_ = 0;
    alignas(struct nlmsghdr) char buffer_[32768];
};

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
