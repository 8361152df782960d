// The class mask, the contiguous-mask rule and the routers on a link that
// the lease thread, the route requests and ifconfig.exe share.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/tcpip/Ipv4Masks.h"
#include "tests/unit/Addresses.h"

namespace {


TEST(Ipv4Masks, ClassMaskByFirstBits) {
    const struct {
        const char *address, *mask;
    } cases[] = {
        {"0.0.0.1", "255.0.0.0"},         {"10.77.0.60", "255.0.0.0"},      {"127.255.255.254", "255.0.0.0"},
        {"128.0.0.1", "255.255.0.0"},     {"172.16.5.4", "255.255.0.0"},    {"191.255.0.1", "255.255.0.0"},
        {"192.0.0.1", "255.255.255.0"},   {"192.168.7.9", "255.255.255.0"}, {"223.255.255.1", "255.255.255.0"},
        {"224.0.0.1", "255.255.255.0"},   {"255.255.255.255", "255.255.255.0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Ip(c.mask), ipv4::ClassMask(Ip(c.address))) << c.address;
}

TEST(Ipv4Masks, MaskOfLengthIsTheInverseOfPrefixLength) {
    for (int length = 0; length <= 32; ++length)
        EXPECT_EQ(length, ipv4::PrefixLength(ipv4::MaskOfLength(length))) << length;
    EXPECT_EQ(Ip("255.255.255.128"), ipv4::MaskOfLength(25));
    EXPECT_EQ(Ip("0.0.0.0"), ipv4::MaskOfLength(0));
}

TEST(Ipv4Masks, PrefixLengthOnlyForContiguousMasks) {
    const struct {
        const char *mask;
        int prefixLength;
    } cases[] = {
        {"0.0.0.0", 0},          {"128.0.0.0", 1},        {"255.0.0.0", 8},
        {"255.255.255.128", 25}, {"255.255.255.254", 31}, {"255.255.255.255", 32},
        {"255.0.255.0", -1},     {"0.255.255.255", -1},   {"255.255.255.1", -1},
        {"254.255.255.0", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.prefixLength, ipv4::PrefixLength(Ip(c.mask))) << c.mask;
        EXPECT_EQ(c.prefixLength >= 0, ipv4::IsContiguousMask(Ip(c.mask))) << c.mask;
    }
}

// The routers a host with 10.77.0.60/24 (or the other subnets below) can
// use: on its subnet, and none of the addresses that no router can have.
TEST(Ipv4Masks, RouterOnLinkOnlyWithinTheSubnet) {
    const struct {
        const char *router, *address, *mask;
        bool onLink;
    } cases[] = {
        {"10.77.0.1", "10.77.0.60", "255.255.255.0", true},
        {"10.77.0.254", "10.77.0.60", "255.255.255.0", true},
        {"10.77.1.1", "10.77.0.60", "255.255.255.0", false},     // another link's subnet
        {"192.168.50.66", "10.77.0.60", "255.255.255.0", false}, // far off
        {"10.77.0.255", "10.77.0.60", "255.255.255.0", false},   // the subnet's broadcast
        {"255.255.255.255", "10.77.0.60", "255.255.255.0", false},
        {"127.0.0.1", "10.77.0.60", "255.255.255.0", false},
        {"0.0.0.0", "10.77.0.60", "255.255.255.0", false},
        {"224.0.0.1", "10.77.0.60", "255.255.255.0", false},
        // The subnet itself holds them: still none of them.
        {"127.0.0.1", "127.0.0.5", "255.0.0.0", false},
        {"0.0.0.7", "0.0.0.5", "255.0.0.0", false},
        {"239.1.2.3", "239.1.2.4", "255.255.255.0", false},
        {"255.255.255.255", "255.255.255.254", "255.255.255.0", false},
        // A /31 has no broadcast of its own; a /32 reaches no one else.
        {"10.77.0.61", "10.77.0.60", "255.255.255.254", true},
        {"10.77.0.1", "10.77.0.60", "255.255.255.255", false},
        {"10.1.2.3", "10.77.0.60", "255.0.0.0", true},
        {"10.255.255.255", "10.77.0.60", "255.0.0.0", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.onLink, ipv4::RouterOnLink(Ip(c.router), Ip(c.address), Ip(c.mask)))
            << c.router << " from " << c.address << "/" << c.mask;
}

} // namespace
