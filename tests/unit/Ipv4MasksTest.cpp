// The class mask and the contiguous-mask rule that the lease thread, the
// route request and ifconfig.exe share.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/Ipv4Masks.h"

namespace {

uint32_t Ip(const char *text) { return ::inet_addr(text); }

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

} // namespace
