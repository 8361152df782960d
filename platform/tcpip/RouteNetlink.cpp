/*
 * Speaks rtnetlink to the kernel to list, add, remove and re-time the IPv4 addresses of an
 * interface and to look up a route through it. Requests are built in fixed structs whose nlmsg_len
 * grows with each attribute appended, then sent on the object's one socket. A change or route
 * lookup goes through Ask, which waits for the kernel's acknowledgement, while a listing reads a
 * dump until its end marker. Both read into buffer_ and tell their answers by sequence_, so one
 * exchange has to finish before the next starts on the same object.
 */
#include "platform/tcpip/RouteNetlink.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netlink {

namespace {

// An address request: the header, the address message, room for its
// attributes.
struct AddressRequest {
    struct nlmsghdr header;
    struct ifaddrmsg body;
    char attributes[64];
};

// A route request: the header, the route message, room for its attributes.
struct RouteRequest {
    struct nlmsghdr header;
    struct rtmsg body;
    char attributes[64];
};

// Appends one attribute at the aligned end of the message and moves nlmsg_len past it. The room
// left is not checked: a caller's attributes must fit the 64 bytes that the request structs
// reserve.
template <typename Request>
void AddAttribute(Request &request, unsigned short type, const void *value, unsigned short length) {
    // For an address request the fixed part is 16 + 8 = 24 bytes, so the first 4-byte address goes
    // at 24 with rta_len 8 and brings nlmsg_len to 32; the next goes at 32.
    const uint32_t at = NLMSG_ALIGN(request.header.nlmsg_len);
    struct rtattr *a = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(&request) + at);
    a->rta_type = type;
    a->rta_len = RTA_LENGTH(length);
    memcpy(RTA_DATA(a), value, length);
    request.header.nlmsg_len = at + RTA_ALIGN(a->rta_len);
}

template <typename Request> void AddAddress(Request &request, unsigned short type, uint32_t value) {
    AddAttribute(request, type, &value, sizeof value);
}

// The request's fixed part for one address of interface `index`.
void StartAddressRequest(AddressRequest &request, int type, unsigned short flags, int index,
                         const Address &address, uint8_t scope) {
    memset(&request, 0, sizeof request);
    // Counts only the fixed part, not the whole struct, because AddAttribute appends where
    // nlmsg_len ends.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    request.header.nlmsg_type = static_cast<uint16_t>(type);
    // Ask returns only on an NLMSG_ERROR message, and without NLM_F_ACK the kernel would send none
    // for a change that succeeds.
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    request.body.ifa_family = AF_INET;
    request.body.ifa_prefixlen = address.prefixLength;
    request.body.ifa_scope = scope;
    request.body.ifa_index = static_cast<uint32_t>(index);
    AddAddress(request, IFA_LOCAL, address.local);
    AddAddress(request, IFA_ADDRESS, address.peer);
}

} // namespace

// A failed open leaves fd_ negative; the sends then fail with EBADF, which the methods report as
// their error.
RouteSocket::RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}

RouteSocket::~RouteSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

long RouteSocket::ReceiveAnswer() {
    for (;;) {
        const ssize_t length = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (length >= 0 || errno != EINTR)
            return length;
    }
}

// Asks for the IPv4 addresses of all interfaces and picks out those of `index` here. `take` runs
// while buffer_ is still being walked, so it must not use this socket itself. On false, addresses
// may already have been handed over.
bool RouteSocket::ListAddresses(int index, void (*take)(const Address &, void *), void *context) {
    struct {
        struct nlmsghdr header;
        struct ifaddrmsg body;
    } request;
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body.ifa_family = AF_INET;
    if (::send(fd_, &request, sizeof request, 0) < 0)
        return false;
    for (;;) {
        const long length = ReceiveAnswer();
        if (length < 0)
            return false;
        int remaining = static_cast<int>(length);
        for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer_); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            // Skips what is left of an earlier exchange, such as a dump abandoned halfway.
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
                // Keeps the 4-byte copies below from reading past a short attribute.
                if (RTA_PAYLOAD(a) < 4)
                    continue;
                if (a->rta_type == IFA_LOCAL) {
                    memcpy(&address.local, RTA_DATA(a), 4);
                    haveLocal = true;
                } else if (a->rta_type == IFA_ADDRESS) {
                    memcpy(&address.peer, RTA_DATA(a), 4);
                    havePeer = true;
                }
            }
            if (!haveLocal)
                address.local = address.peer;
            if (!havePeer)
                address.peer = address.local;
            if (haveLocal || havePeer)
                take(address, context);
        }
    }
}

// Returns 0 or a positive error number. The kernel acknowledges with an NLMSG_ERROR whose error is
// 0 on success and a negated errno otherwise, hence the minus sign.
int RouteSocket::Ask(struct nlmsghdr *header) {
    header->nlmsg_seq = ++sequence_;
    if (::send(fd_, header, header->nlmsg_len, 0) < 0)
        return errno;
    for (;;) {
        const long length = ReceiveAnswer();
        if (length < 0)
            return errno;
        int remaining = static_cast<int>(length);
        for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer_); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            // Other messages are passed over, among them the route that a lookup returns ahead of
            // its acknowledgement.
            if (h->nlmsg_seq == sequence_ && h->nlmsg_type == NLMSG_ERROR)
                return -reinterpret_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
        }
    }
}

int RouteSocket::ChangeAddress(int type, int index, const Address &address, uint32_t broadcast,
                               uint8_t scope) {
    AddressRequest request;
    // With NLM_F_EXCL, adding an address that is already there fails with EEXIST instead of
    // altering it. A removal needs no extra flags.
    const unsigned short flags = type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0;
    StartAddressRequest(request, type, flags, index, address, scope);
    // Zero means that no broadcast address is sent.
    if (broadcast != 0)
        AddAddress(request, IFA_BROADCAST, broadcast);
    return Ask(&request.header);
}

int RouteSocket::SetLifetime(int index, uint32_t local, uint8_t prefixLength, uint32_t seconds) {
    // A replace of an address that is not there adds it: ask first.
    Address held = {0, 0, 0};
    bool found = false;
    if (!ListAddresses(index, [&](const Address &a) {
            if (!found && a.local == local && a.prefixLength == prefixLength) {
                // Keeps the whole entry, since the request must also carry the peer, which the
                // caller does not give.
                held = a;
                found = true;
            }
        }))
        return errno;
    if (!found)
        return EADDRNOTAVAIL;
    // The kernel changes nothing but the lifetime of an address that it
    // holds already: not its flags, broadcast address or routes.
    AddressRequest request;
    StartAddressRequest(request, RTM_NEWADDR, NLM_F_REPLACE, index, held, RT_SCOPE_UNIVERSE);
    struct ifa_cacheinfo lifetime;
    memset(&lifetime, 0, sizeof lifetime);
    // With both times equal, the address stays preferred until it expires, with no deprecated
    // stage in between.
    lifetime.ifa_prefered = seconds;
    lifetime.ifa_valid = seconds;
    AddAttribute(request, IFA_CACHEINFO, &lifetime, sizeof lifetime);
    return Ask(&request.header);
}

// Returns 0 when the tables hold a route to `destination` through the interface, else the kernel's
// error number. The route itself is not handed back.
int RouteSocket::RouteThrough(int index, uint32_t source, uint32_t destination) {
    RouteRequest request;
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.body.rtm_family = AF_INET;
    request.body.rtm_dst_len = 32;
    // The table's own entry, not the route the kernel would make up: that
    // one would send through the interface whatever the tables hold.
    request.body.rtm_flags = RTM_F_FIB_MATCH;
    AddAddress(request, RTA_DST, destination);
    // A zero source is left out, so the lookup is not tied to one.
    if (source != 0) {
        request.body.rtm_src_len = 32;
        AddAddress(request, RTA_SRC, source);
    }
    AddAddress(request, RTA_OIF, static_cast<uint32_t>(index));
    return Ask(&request.header);
}

} // namespace netlink
