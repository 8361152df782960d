// The rule that keeps a lease on its link: the mask it is set with, and
// what of the host's other interfaces its connected route may not cover.
#include <gtest/gtest.h>

#include <string>

#include "dhcp/LeaseReach.h"
#include "tests/unit/Addresses.h"

namespace {

// eth9 192.168.50.2/24 with the gateway 192.168.50.1 and one off its
// subnet (172.31.0.1, onlink); lan1 10.77.1.2/24; a point-to-point tun0
// 10.8.0.1 with the peer 10.8.0.2/32; lo 127.0.0.1/8.
OtherLinks Host() {
    OtherLinks host;
    host.addresses = {
        {Ip("127.0.0.1"), Ip("127.0.0.0"), Ip("255.0.0.0"), "lo"},
        {Ip("192.168.50.2"), Ip("192.168.50.0"), Ip("255.255.255.0"), "eth9"},
        {Ip("10.77.1.2"), Ip("10.77.1.0"), Ip("255.255.255.0"), "lan1"},
        {Ip("10.8.0.1"), Ip("10.8.0.2"), Ip("255.255.255.255"), "tun0"},
    };
    host.gateways = {{Ip("192.168.50.1"), "eth9"}, {Ip("172.31.0.1"), "eth9"}};
    return host;
}

TEST(LeaseReach, NoMaskOrZeroIsTheClassMask) {
    EXPECT_EQ(Ip("255.0.0.0"), LeaseMask(0, Ip("10.77.0.60")));
    EXPECT_EQ(Ip("255.255.0.0"), LeaseMask(0, Ip("172.20.0.60")));
    EXPECT_EQ(Ip("255.255.255.0"), LeaseMask(0, Ip("192.168.9.9")));
    EXPECT_EQ(Ip("255.255.255.128"), LeaseMask(Ip("255.255.255.128"), Ip("10.77.0.60")));
}

TEST(LeaseReach, EachRuleWithItsLine) {
    const OtherLinks host = Host();
    const struct {
        const char *address, *mask;
        LeaseReach reach;
        const char *line; // DescribeReach's text
    } cases[] = {
        {"10.77.0.60", "255.255.255.0", REACH_OWN_LINK, "which stays on its link"},
        {"10.77.0.60", "255.255.255.255", REACH_OWN_LINK, "which stays on its link"},
        {"172.20.0.60", "255.255.0.0", REACH_OWN_LINK, "which stays on its link"},
        {"10.8.0.9", "255.255.255.252", REACH_OWN_LINK, "which stays on its link"},
        {"128.0.0.5", "128.0.0.0", REACH_SHORT_MASK, "whose mask is shorter than /8"},
        {"10.77.0.60", "254.0.0.0", REACH_SHORT_MASK, "whose mask is shorter than /8"},
        {"10.77.0.60", "0.0.0.0", REACH_SHORT_MASK, "whose mask is shorter than /8"},
        {"10.77.1.2", "255.255.255.0", REACH_HELD_ADDRESS, "which is the address of lan1"},
        {"10.77.1.2", "255.255.255.255", REACH_HELD_ADDRESS, "which is the address of lan1"},
        {"10.77.0.60", "255.0.0.0", REACH_ADDRESS, "whose subnet holds the address 10.77.1.2 of lan1"},
        {"192.168.0.5", "255.255.0.0", REACH_ADDRESS, "whose subnet holds the address 192.168.50.2 of eth9"},
        {"192.168.50.130", "255.255.255.128", REACH_SUBNET, "whose subnet overlaps the subnet 192.168.50.0/24 of eth9"},
        {"10.77.1.200", "255.255.255.252", REACH_SUBNET, "whose subnet overlaps the subnet 10.77.1.0/24 of lan1"},
        {"10.8.0.2", "255.255.255.255", REACH_SUBNET, "whose subnet overlaps the subnet 10.8.0.2/32 of tun0"},
        {"192.168.50.1", "255.255.255.255", REACH_SUBNET, "whose subnet overlaps the subnet 192.168.50.0/24 of eth9"},
        {"172.31.0.1", "255.255.255.255", REACH_GATEWAY, "whose subnet holds the gateway 172.31.0.1 of eth9"},
        {"172.31.5.5", "255.255.0.0", REACH_GATEWAY, "whose subnet holds the gateway 172.31.0.1 of eth9"},
        {"172.31.5.5", "255.255.255.0", REACH_OWN_LINK, "which stays on its link"},
    };
    for (const auto &c : cases) {
        const ReachVerdict verdict = ScreenLease(Ip(c.address), Ip(c.mask), host);
        EXPECT_EQ(c.reach, verdict.reach) << c.address << " mask " << c.mask;
        char line[96];
        DescribeReach(verdict, host, line, sizeof line);
        // The std::string makes this compare the texts and not the two pointers.
        EXPECT_EQ(std::string(c.line), line) << c.address << " mask " << c.mask;
    }
}

TEST(LeaseReach, AHostWithNoOtherInterfaceLimitsOnlyTheMask) {
    const OtherLinks none;
    EXPECT_EQ(REACH_OWN_LINK, ScreenLease(Ip("10.0.0.5"), Ip("255.0.0.0"), none).reach);
    EXPECT_EQ(REACH_SHORT_MASK, ScreenLease(Ip("10.0.0.5"), Ip("255.254.0.0") & Ip("128.0.0.0"), none).reach);
}

} // namespace
