// The stack's limited broadcast (SO_L_BROADCAST) in a namespace of the
// test's own: a BOOTP request leaves through the link it names alone, by
// its client hardware address and its ciaddr; anything else leaves
// through every link that is up. Three links: lan0 without an address,
// lan1 and lan2 with one; lan2 shares lan0's hardware address, as VLANs of
// one NIC do. Each frame is read at the links' far ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "NetworkSandbox.h"
#include "platform/tcpip/TcpIp.h"

namespace {

const char* const MAC_SHARED = "02:00:5e:00:00:0a"; // lan0 and lan2
const uint8_t SHARED[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0a};
const uint8_t LAN1[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0b};
const uint8_t UNKNOWN_MAC[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0c};
const int LINKS = 3;

struct BroadcastCase {
    const char* what;
    uint8_t op;
    const char* ciaddr;
    const uint8_t* chaddr;
    uint16_t port;
    bool through[LINKS]; // which of lan0..lan2 carry it
};

const BroadcastCase BROADCAST_CASES[] = {
    {"INIT request of lan0", 1, "0.0.0.0", SHARED, 67, {true, false, false}},
    {"rebinding of lan2, which shares lan0's hardware address", 1, "10.2.0.5", SHARED, 67, {false, false, true}},
    {"rebinding of lan1", 1, "10.1.0.5", LAN1, 67, {false, true, false}},
    {"rebinding of lan1 for an address it does not hold", 1, "10.1.0.9", LAN1, 67, {false, true, false}},
    {"request that names no link", 1, "10.9.9.9", UNKNOWN_MAC, 67, {true, true, true}},
    {"reply, not a request", 2, "0.0.0.0", SHARED, 67, {true, true, true}},
    {"not for the server port", 1, "0.0.0.0", SHARED, 9, {true, true, true}},
};

class LimitedBroadcast : public NetworkSandbox {
protected:
    void SetUp() override
    {
        NetworkSandbox::SetUp();
        if (IsSkipped())
            return;
        Ip(std::string("link add lan0 address ") + MAC_SHARED + " type veth peer name peer0");
        Ip("link add lan1 address 02:00:5e:00:00:0b type veth peer name peer1");
        Ip(std::string("link add lan2 address ") + MAC_SHARED + " type veth peer name peer2");
        Ip("addr add 10.1.0.5/24 dev lan1");
        Ip("addr add 10.2.0.5/24 dev lan2");
        for (int n = 0; n < LINKS; ++n) {
            Ip("link set peer" + std::to_string(n) + " up");
            Ip("link set lan" + std::to_string(n) + " up");
            std::string peer = "peer" + std::to_string(n);
            peers[n] = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
            ASSERT_GE(peers[n], 0);
            struct sockaddr_ll link = {};
            link.sll_family = AF_PACKET;
            link.sll_protocol = htons(ETH_P_IP);
            link.sll_ifindex = static_cast<int>(if_nametoindex(peer.c_str()));
            ASSERT_EQ(0, bind(peers[n], reinterpret_cast<struct sockaddr*>(&link), sizeof link));
        }
    }
    void TearDown() override
    {
        for (int fd : peers) {
            if (fd >= 0)
                close(fd);
        }
        NetworkSandbox::TearDown();
    }

    // Whether the far end of lanN sees a UDP datagram for `port` whose
    // BOOTP xid is `xid` within `ms` milliseconds.
    bool Sees(int n, uint16_t port, uint32_t xid, int ms)
    {
        struct pollfd p = {peers[n], POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            uint8_t packet[2048];
            ssize_t length = recv(peers[n], packet, sizeof packet, 0);
            const size_t ip = static_cast<size_t>(packet[0] & 0x0F) * 4;
            if (length < static_cast<ssize_t>(ip + 8 + 8) || packet[9] != IPPROTO_UDP)
                continue;
            uint16_t destination;
            uint32_t seen;
            std::memcpy(&destination, packet + ip + 2, 2);
            std::memcpy(&seen, packet + ip + 8 + 4, 4);
            if (ntohs(destination) == port && seen == xid)
                return true;
        }
        return false;
    }

    int peers[LINKS] = {-1, -1, -1};
};

TEST_F(LimitedBroadcast, BootpRequestLeavesThroughTheLinkItNames)
{
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    ASSERT_GE(s, 0);
    int on = 1;
    ASSERT_EQ(0, tcpip::setsockopt(s, tcpip::SOL_SOCKET_STACK, tcpip::SO_L_BROADCAST, &on, sizeof on));
    uint32_t xid = 0x100;
    for (const BroadcastCase& c : BROADCAST_CASES) {
        uint8_t message[300] = {};
        message[0] = c.op;
        message[1] = 1;
        message[2] = 6;
        ++xid;
        std::memcpy(message + 4, &xid, 4);
        uint32_t ciaddr = inet_addr(c.ciaddr);
        std::memcpy(message + 12, &ciaddr, 4);
        std::memcpy(message + 28, c.chaddr, 6);
        tcpip::SockAddrIn to = {16, 2, htons(c.port), INADDR_BROADCAST, 0, 0};
        EXPECT_EQ(static_cast<int>(sizeof message), tcpip::sendto(s, message, sizeof message, 0, &to, sizeof to))
            << c.what;
        // The links that carry it first: once they have, the others would
        // have too.
        for (int n = 0; n < LINKS; ++n) {
            if (c.through[n]) {
                EXPECT_TRUE(Sees(n, c.port, xid, 2000)) << c.what << ": not through lan" << n;
            }
        }
        for (int n = 0; n < LINKS; ++n) {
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
