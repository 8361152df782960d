// What the host's interfaces other than one lanN hold: their IPv4
// addresses with their subnets, and the gateways of the routes through
// them. A lease of lanN must reach none of it (dhcp/LeaseReach.h).
#pragma once
#include <cstdint>
#include <vector>

// One IPv4 address of another interface.
struct LinkAddress {
    uint32_t address; // network order
    uint32_t subnet;  // the address's subnet (its peer's on a point-to-point link), network order
    uint32_t mask;    // network order
    char link[16];    // the interface's name
};

// The gateway of a route through another interface.
struct LinkGateway {
    uint32_t gateway; // network order
    char link[16];
};

struct OtherLinks {
    std::vector<LinkAddress> addresses;
    std::vector<LinkGateway> gateways;
};

// Fills `out` with what every interface but lanN holds, loopback among
// them, and the gateways of the routes of every table; 0, or an error
// number when the kernel could not be asked.
int ReadOtherLinks(int ifNumber, OtherLinks &out);

// Reads the host into the kept copy ahead of the first screening, so that
// a new daemon's first exchange finds it read (done when the client port
// is bound).
void KeepOtherLinks();
