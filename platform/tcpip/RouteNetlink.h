// The kernel's IPv4 addresses of an interface over route netlink: read,
// added, deleted, and given a lifetime; and whether its routing table
// leads to an address through one interface. Used by the configuration
// command, by the stack's address lifetime request and by its sendto.
// The configuration command has no C++ library (see CMakeLists.txt): C
// headers only, and nothing that allocates.
#pragma once
#include <linux/netlink.h>
#include <stdint.h>

namespace netlink {

struct Address {
    uint32_t local; // network order
    uint32_t peer;  // IFA_ADDRESS as the kernel gave it
    uint8_t prefixLength;
};

// A route netlink socket that sends one request at a time and waits for
// its answer.
class RouteSocket {
  public:
    RouteSocket();
    ~RouteSocket();
    RouteSocket(const RouteSocket &) = delete;
    RouteSocket &operator=(const RouteSocket &) = delete;

    bool ok() const { return fd_ >= 0; }

    // Hands each IPv4 address of interface `index` to `take`, a callable
    // taking `const Address &`, while the kernel's answer is read: `take`
    // must not use this socket. False with errno on failure.
    template <typename Take> bool ListAddresses(int index, Take take) {
        return ListAddresses(
            index, [](const Address &address, void *context) { (*static_cast<Take *>(context))(address); },
            &take);
    }

    // Adds (RTM_NEWADDR, never one that is there already) or deletes
    // (RTM_DELADDR) one address; 0 or an errno.
    int ChangeAddress(int type, int index, const Address &address, uint32_t broadcast, uint8_t scope);

    // Gives the address `local`/`prefixLength` that interface `index`
    // holds the lifetime `seconds` (valid and preferred alike), counted
    // from now, or no end with 0xFFFFFFFF, the kernel's value for it (the
    // stack's LIFETIME_FOREVER, StackRecords.h). 0, EADDRNOTAVAIL when the
    // interface does not hold it (nothing is added then), or another errno.
    int SetLifetime(int index, uint32_t local, uint8_t prefixLength, uint32_t seconds);

    // Whether a route of the kernel's tables leads from `source` to
    // `destination` through interface `index`: 0, or the kernel's errno
    // (EHOSTUNREACH or ENETUNREACH when none does). Asked of the tables
    // themselves: a send bound to an interface without such a route would
    // take the destination for a neighbour on that link.
    int RouteThrough(int index, uint32_t source, uint32_t destination);

  private:
    bool ListAddresses(int index, void (*take)(const Address &, void *), void *context);
    // Sends the request in `header` and returns the kernel's answer to it:
    // 0 or an errno.
    int Ask(struct nlmsghdr *header);
    // One part of the kernel's answer into buffer_, read again after a
    // signal; -1 with errno on failure.
    long ReceiveAnswer();

    int fd_;
    uint32_t sequence_ = 0;
    alignas(struct nlmsghdr) char buffer_[32768];
};

} // namespace netlink
