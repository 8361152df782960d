// A fixture for the stack's sends through its links, in a namespace of the
// test's own: lan0 without an address, lan1 and lan2 with one; lan2 shares
// lan0's hardware address, as VLANs of one NIC do. Each frame that leaves
// is read at the link's far end, peer0..peer2.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "NetworkSandbox.h"

const char* const PEER_LINKS_SHARED_MAC = "02:00:5e:00:00:0a"; // lan0 and lan2
const uint8_t SHARED_HARDWARE[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0a};
const uint8_t LAN1_HARDWARE[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0b};
const uint8_t UNKNOWN_HARDWARE[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0c};
const uint8_t NO_HARDWARE[6] = {};
const int PEER_LINKS = 3;

class PeerLinks : public NetworkSandbox {
protected:
    void SetUp() override
    {
        NetworkSandbox::SetUp();
        if (IsSkipped())
            return;
        Ip(std::string("link add lan0 address ") + PEER_LINKS_SHARED_MAC + " type veth peer name peer0");
        Ip("link add lan1 address 02:00:5e:00:00:0b type veth peer name peer1");
        Ip(std::string("link add lan2 address ") + PEER_LINKS_SHARED_MAC + " type veth peer name peer2");
        Ip("addr add 10.1.0.5/24 dev lan1");
        Ip("addr add 10.2.0.5/24 dev lan2");
        for (int n = 0; n < PEER_LINKS; ++n) {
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
    // BOOTP xid is `xid` within `ms` milliseconds; its IP source address
    // then in `source`.
    bool Sees(int n, uint16_t port, uint32_t xid, int ms, uint32_t* source = nullptr)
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
            if (ntohs(destination) == port && seen == xid) {
                if (source != nullptr)
                    std::memcpy(source, packet + 12, 4);
                return true;
            }
        }
        return false;
    }

    // A BOOTP message of `op` (1 a request) with xid, ciaddr and chaddr.
    static void Bootp(uint8_t (&message)[300], uint8_t op, uint32_t xid, const char* ciaddr, const uint8_t* chaddr)
    {
        std::memset(message, 0, sizeof message);
        message[0] = op;
        message[1] = 1;
        message[2] = 6;
        std::memcpy(message + 4, &xid, 4);
        uint32_t address = inet_addr(ciaddr);
        std::memcpy(message + 12, &address, 4);
        std::memcpy(message + 28, chaddr, 6);
    }

    int peers[PEER_LINKS] = {-1, -1, -1};
};
