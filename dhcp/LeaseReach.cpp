/*
 * Screens a lease's address and mask against the addresses, subnets and gateways passed in, and
 * words the verdict for a log line. ScreenLease stops at the first test that hits and returns an
 * index, which DescribeReach looks up again, so both need the same unchanged OtherLinks. Nothing
 * is kept between calls.
 */
#include "dhcp/LeaseReach.h"

#include "platform/tcpip/Ipv4Masks.h"
#include "platform/tcpip/TcpIp.h"
#include <cstdio>

namespace {

// Whether the subnet of `address` with `mask` holds `other`.
bool Holds(uint32_t address, uint32_t mask, uint32_t other) { return (other & mask) == (address & mask); }

// Two subnets overlap when the shorter one holds the other.
bool Overlap(uint32_t address, uint32_t mask, uint32_t subnet, uint32_t subnetMask) {
    const uint32_t shorter = ipv4::PrefixLength(mask) < ipv4::PrefixLength(subnetMask) ? mask : subnetMask;
    return Holds(address, shorter, subnet);
}

} // namespace

uint32_t LeaseMask(uint32_t subnetMask, uint32_t address) {
    return subnetMask != 0 ? subnetMask : ipv4::ClassMask(address);
}

ReachVerdict ScreenLease(uint32_t address, uint32_t mask, const OtherLinks &others) {
    if (ipv4::PrefixLength(mask) < SHORTEST_LEASE_PREFIX)
        return {REACH_SHORT_MASK, 0};
    const std::vector<LinkAddress> &held = others.addresses;
    // An equal address would also pass the subnet test below, so this pass must come first to give
    // the narrower verdict.
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].address == address)
            return {REACH_HELD_ADDRESS, i};
    }
    // Each test has its own pass, so a held address in a later entry outranks a subnet overlap in
    // an earlier one.
    for (size_t i = 0; i < held.size(); ++i) {
        if (Holds(address, mask, held[i].address))
            return {REACH_ADDRESS, i};
    }
    for (size_t i = 0; i < held.size(); ++i) {
        if (Overlap(address, mask, held[i].subnet, held[i].mask))
            return {REACH_SUBNET, i};
    }
    // Here the index counts in the gateways, not the addresses.
    for (size_t i = 0; i < others.gateways.size(); ++i) {
        if (Holds(address, mask, others.gateways[i].gateway))
            return {REACH_GATEWAY, i};
    }
    return {REACH_OWN_LINK, 0};
}

void DescribeReach(const ReachVerdict &verdict, const OtherLinks &others, char *text, size_t size) {
    // The index belongs to one list at most, so it is bounds-checked against both; a null pointer
    // leads to the closing phrase instead of a bad read.
    const LinkAddress *held =
        verdict.which < others.addresses.size() ? &others.addresses[verdict.which] : nullptr;
    const LinkGateway *gateway =
        verdict.which < others.gateways.size() ? &others.gateways[verdict.which] : nullptr;
    switch (verdict.reach) {
    case REACH_SHORT_MASK:
        std::snprintf(text, size, "whose mask is shorter than /%d", SHORTEST_LEASE_PREFIX);
        return;
    case REACH_HELD_ADDRESS:
        if (held) {
            std::snprintf(text, size, "which is the address of %s", held->link);
            return;
        }
        break;
    case REACH_ADDRESS:
        if (held) {
            std::snprintf(text, size, "whose subnet holds the address %s of %s",
                          tcpip::inet_ntoa(held->address), held->link);
            return;
        }
        break;
    case REACH_SUBNET:
        if (held) {
            std::snprintf(text, size, "whose subnet overlaps the subnet %s/%d of %s",
                          tcpip::inet_ntoa(held->subnet), ipv4::PrefixLength(held->mask), held->link);
            return;
        }
        break;
    case REACH_GATEWAY:
        if (gateway) {
            std::snprintf(text, size, "whose subnet holds the gateway %s of %s",
                          tcpip::inet_ntoa(gateway->gateway), gateway->link);
            return;
        }
        break;
    case REACH_OWN_LINK:
        break;
    }
    std::snprintf(text, size, "which stays on its link");
}
