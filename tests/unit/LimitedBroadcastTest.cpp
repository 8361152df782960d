// The stack's limited broadcast (SO_L_BROADCAST) through the links of
// PeerLinks.h: a BOOTP request leaves through the link it names alone, by
// its client hardware address and its ciaddr, and through none when it
// names none (its link is gone); anything else leaves through every link
// that is up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "PeerLinks.h"
#include "platform/tcpip/TcpIp.h"

namespace {

struct BroadcastCase {
    const char* what;
    uint8_t op;
    const char* ciaddr;
    const uint8_t* chaddr;
    uint16_t port;
    int error; // 0 when it is sent
    bool through[PEER_LINKS]; // which of lan0..lan2 carry it
};

const BroadcastCase BROADCAST_CASES[] = {
    {"INIT request of lan0", 1, "0.0.0.0", SHARED_HARDWARE, 67, 0, {true, false, false}},
    {"rebinding of lan2, which shares lan0's hardware address", 1, "10.2.0.5", SHARED_HARDWARE, 67, 0,
        {false, false, true}},
    {"rebinding of lan1", 1, "10.1.0.5", LAN1_HARDWARE, 67, 0, {false, true, false}},
    {"rebinding of lan1 for an address it does not hold", 1, "10.1.0.9", LAN1_HARDWARE, 67, 0, {false, true, false}},
    {"request that names no link", 1, "10.9.9.9", UNKNOWN_HARDWARE, 67, ENODEV, {false, false, false}},
    {"rebinding of a link that is gone (no hardware address)", 1, "10.1.0.5", NO_HARDWARE, 67, ENODEV,
        {false, false, false}},
    {"INIT request of a link that is gone", 1, "0.0.0.0", NO_HARDWARE, 67, ENODEV, {false, false, false}},
    {"reply, not a request", 2, "0.0.0.0", SHARED_HARDWARE, 67, 0, {true, true, true}},
    {"not for the server port", 1, "0.0.0.0", SHARED_HARDWARE, 9, 0, {true, true, true}},
};

class LimitedBroadcast : public PeerLinks { };

TEST_F(LimitedBroadcast, BootpRequestLeavesThroughTheLinkItNames)
{
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    ASSERT_GE(s, 0);
    int on = 1;
    ASSERT_EQ(0, tcpip::setsockopt(s, tcpip::SOL_SOCKET_STACK, tcpip::SO_L_BROADCAST, &on, sizeof on));
    uint32_t xid = 0x100;
    for (const BroadcastCase& c : BROADCAST_CASES) {
        uint8_t message[300];
        Bootp(message, c.op, ++xid, c.ciaddr, c.chaddr);
        tcpip::SockAddrIn to = {16, 2, htons(c.port), INADDR_BROADCAST, 0, 0};
        if (c.error == 0) {
            EXPECT_EQ(static_cast<int>(sizeof message), tcpip::sendto(s, message, sizeof message, 0, &to, sizeof to))
                << c.what;
        } else {
            EXPECT_EQ(-1, tcpip::sendto(s, message, sizeof message, 0, &to, sizeof to)) << c.what;
            EXPECT_EQ(c.error, tcpip::sock_errno()) << c.what;
        }
        // The links that carry it first: once they have, the others would
        // have too.
        for (int n = 0; n < PEER_LINKS; ++n) {
            if (c.through[n]) {
                EXPECT_TRUE(Sees(n, c.port, xid, 2000)) << c.what << ": not through lan" << n;
            }
        }
        for (int n = 0; n < PEER_LINKS; ++n) {
            if (!c.through[n]) {
                EXPECT_FALSE(Sees(n, c.port, xid, 100)) << c.what << ": through lan" << n;
            }
        }
    }
    tcpip::soclose(s);
}

// A link that refuses its copy is named by sock_lostcopy; the others get
// theirs, and the send succeeds.
TEST_F(LimitedBroadcast, RefusedCopyIsNamedAndTheOthersGo)
{
    if (std::system("tc qdisc add dev lan1 root pfifo limit 0") != 0)
        GTEST_SKIP() << "the tc command is missing";
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    ASSERT_GE(s, 0);
    int on = 1;
    ASSERT_EQ(0, tcpip::setsockopt(s, tcpip::SOL_SOCKET_STACK, tcpip::SO_L_BROADCAST, &on, sizeof on));
    uint8_t message[300] = {};
    const uint32_t xid = 0x200;
    std::memcpy(message + 4, &xid, 4);
    tcpip::SockAddrIn to = {16, 2, htons(9), INADDR_BROADCAST, 0, 0};
    EXPECT_EQ(static_cast<int>(sizeof message), tcpip::sendto(s, message, sizeof message, 0, &to, sizeof to));
    EXPECT_EQ(0, tcpip::sock_lostcopy(0));
    EXPECT_EQ(ENOBUFS, tcpip::sock_lostcopy(1));
    EXPECT_EQ(0, tcpip::sock_lostcopy(2));
    EXPECT_TRUE(Sees(0, 9, xid, 2000));
    EXPECT_TRUE(Sees(2, 9, xid, 2000));
    tcpip::soclose(s);
}

} // namespace
