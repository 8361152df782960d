// Whether a lease's address and mask stay on their link: the connected
// route that they give lanN must cover nothing of the host's other
// interfaces (their addresses, subnets and gateways), and the mask must
// not be shorter than /8.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/tcpip/OtherLinks.h"

// The mask that a lease's address is set with: the reply's option 1, or
// the address's class mask when it names none or 0.0.0.0 (which would put
// every address on the link).
uint32_t LeaseMask(uint32_t subnetMask, uint32_t address);

// The shortest mask a lease may have.
const int SHORTEST_LEASE_PREFIX = 8;

enum LeaseReach {
    REACH_OWN_LINK,     // the lease stays on its link
    REACH_SHORT_MASK,   // the mask is shorter than /8
    REACH_HELD_ADDRESS, // another interface holds the address
    REACH_ADDRESS,      // the subnet holds another interface's address
    REACH_SUBNET,       // the subnet overlaps another interface's
    REACH_GATEWAY,      // the subnet holds the gateway of a route through another interface
};

struct ReachVerdict {
    LeaseReach reach;
    size_t which; // the entry of OtherLinks::addresses or ::gateways that it reaches
};

// The first of the rules above that `address` with `mask` (network order)
// breaks, in the order of LeaseReach.
ReachVerdict ScreenLease(uint32_t address, uint32_t mask, const OtherLinks &others);

// Says what the lease reaches, for the line of a refused reply: "whose
// subnet overlaps the subnet 192.168.50.0/24 of eth9" and the like.
void DescribeReach(const ReachVerdict &verdict, const OtherLinks &others, char *text, size_t size);
