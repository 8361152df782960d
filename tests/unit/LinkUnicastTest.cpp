// A BOOTP request for a server's own address through the links of
// PeerLinks.h: it leaves through the link it names, from that link's
// address, by that link's route, whatever route the host prefers; a
// request whose link is gone, does not hold its ciaddr or has no route to
// the server leaves through none, and the send fails. Here the host's
// preferred route to the server goes through lan1; lan0 has a route of its
// own to it, lan2 none but to its own subnet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "PeerLinks.h"
#include "platform/tcpip/TcpIp.h"

namespace {

const char* const SERVER = "10.40.0.2";

struct UnicastCase {
    const char* what;
    const char* server;
    uint8_t op;
    const char* ciaddr;
    const uint8_t* chaddr;
    int error; // 0 when it is sent
    int through; // the link that carries it, -1 for none
    const char* source;
};

const UnicastCase UNICAST_CASES[] = {
    {"renewal of lan0, whose route to the server is not the host's", SERVER, 1, "10.0.0.5", SHARED_HARDWARE, 0, 0,
        "10.0.0.5"},
    {"release of lan1", SERVER, 1, "10.1.0.5", LAN1_HARDWARE, 0, 1, "10.1.0.5"},
    {"renewal of lan1 for lan0's address", SERVER, 1, "10.0.0.5", LAN1_HARDWARE, EADDRNOTAVAIL, -1, nullptr},
    {"renewal of lan2, which has no route to the server", SERVER, 1, "10.2.0.5", SHARED_HARDWARE, ENETUNREACH, -1,
        nullptr},
    {"renewal of a link that is gone (no hardware address)", SERVER, 1, "10.0.0.5", NO_HARDWARE, ENODEV, -1, nullptr},
    {"request that names no link", SERVER, 1, "10.0.0.5", UNKNOWN_HARDWARE, ENODEV, -1, nullptr},
    {"reply, not a request: the host's route", SERVER, 2, "10.0.0.5", SHARED_HARDWARE, 0, 1, "10.1.0.5"},
    {"renewal of lan2 to a server on its own subnet", "10.2.0.1", 1, "10.2.0.5", SHARED_HARDWARE, 0, 2, "10.2.0.5"},
};

class LinkUnicast : public PeerLinks {
protected:
    void SetUp() override
    {
        PeerLinks::SetUp();
        if (IsSkipped())
            return;
        // The gateways lie at the far ends. They cannot answer ARP in
        // the same namespace (their requests come from local addresses).
        Ip("addr add 10.0.0.5/24 dev lan0");
        Ip("neigh replace 10.0.0.1 lladdr 02:00:5e:00:01:00 dev lan0 nud permanent");
        Ip("neigh replace 10.1.0.1 lladdr 02:00:5e:00:01:01 dev lan1 nud permanent");
        Ip("neigh replace 10.2.0.1 lladdr 02:00:5e:00:01:02 dev lan2 nud permanent");
        Ip("route add default via 10.1.0.1 dev lan1");
        Ip("route add default via 10.0.0.1 dev lan0 metric 100");
    }
};

TEST_F(LinkUnicast, RequestLeavesThroughTheLinkItNames)
{
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    ASSERT_GE(s, 0);
    uint32_t xid = 0x300;
    for (const UnicastCase& c : UNICAST_CASES) {
        uint8_t message[300];
        Bootp(message, c.op, ++xid, c.ciaddr, c.chaddr);
        tcpip::SockAddrIn to = {16, 2, htons(67), inet_addr(c.server), 0, 0};
        if (c.error == 0) {
            EXPECT_EQ(static_cast<int>(sizeof message), tcpip::sendto(s, message, sizeof message, 0, &to, sizeof to))
                << c.what;
        } else {
            EXPECT_EQ(-1, tcpip::sendto(s, message, sizeof message, 0, &to, sizeof to)) << c.what;
            EXPECT_EQ(c.error, tcpip::sock_errno()) << c.what;
        }
        if (c.through >= 0) {
            uint32_t source = 0;
            EXPECT_TRUE(Sees(c.through, 67, xid, 3000, &source)) << c.what << ": not through lan" << c.through;
            EXPECT_EQ(inet_addr(c.source), source) << c.what;
        }
        for (int n = 0; n < PEER_LINKS; ++n) {
            if (n != c.through) {
                EXPECT_FALSE(Sees(n, 67, xid, 100)) << c.what << ": through lan" << n;
            }
        }
    }
    tcpip::soclose(s);
}

} // namespace
