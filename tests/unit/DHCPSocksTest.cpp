// The DHCP sockets in a namespace of the test's own: reply screening with
// its log lines, waiting, draining, the order of replies for us and for
// others, the loopback address, a send with no interface to leave by.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "NetworkSandbox.h"
#include "dhcp/DHCPSocks.h"
#include "netconf/IFConfig.h"

namespace {

// Runs DHCPSocks against real UDP sockets on a veth pair: lan0 is the client's end, peer0 the end
// that replies are sent from. The screening tests hand crafted replies straight to CheckReply,
// while others send datagrams to port 68 and look at what ReceiveReply and DrainReplies make of
// them. The links are made before DHCPSocks is constructed. Results are checked together with the
// log text, which TakeLog returns and empties, so each call covers what was logged since the one
// before.
const uint8_t CLIENT_MAC[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0a};
const uint8_t FOREIGN_MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x0a, 0x0b};

// Gives network byte order, as the message fields and the socket calls take it. The name Ip
// belongs to the fixture here, which uses it to configure links.
uint32_t A(const char* text) { return inet_addr(text); }

// A reply as a server sends it; `cookie` false leaves the magic cookie out.
DHCPMessage ServerReply(uint8_t kind, uint32_t xid, const uint8_t* chaddr, const char* serverId, bool cookie = true)
{
    DHCPMessage m;
    std::memset(m.bytes, 0, sizeof m.bytes);
    m.bytes[0] = 2;
    m.bytes[1] = 1;
    m.bytes[2] = 6;
    m.setXid(xid);
    m.Set32(DHCPMessage::OFF_YIADDR, A("10.0.0.5"));
    std::memcpy(m.bytes + DHCPMessage::OFF_CHADDR, chaddr, 6);
    if (cookie) {
        const uint8_t magic[4] = {99, 130, 83, 99};
        std::memcpy(m.bytes + DHCPMessage::OFF_COOKIE, magic, 4);
    }
    uint8_t* o = m.bytes + DHCPMessage::OFF_OPTIONS;
    *o++ = 53;
    *o++ = 1;
    *o++ = kind;
    // Without a server id END follows the type at 243; with one it lies at 249.
    if (serverId) {
        *o++ = 54;
        *o++ = 4;
        uint32_t id = A(serverId);
        std::memcpy(o, &id, 4);
        o += 4;
    }
    *o = 255;
    return m;
}

// `m` granting `yiaddr`, with option 1 = `mask` put before END when given.
DHCPMessage Granting(DHCPMessage m, const char* yiaddr, const char* mask = nullptr)
{
    m.Set32(DHCPMessage::OFF_YIADDR, A(yiaddr));
    if (mask) {
        // Finds END as the first 255 in the options, so the message must not yet hold a 255
        // elsewhere there, as in a server id or an earlier mask. With a server id present, option
        // 1 takes 249 to 254 and END moves to 255.
        uint8_t* end = static_cast<uint8_t*>(std::memchr(m.bytes + DHCPMessage::OFF_OPTIONS, 255, 64));
        end[0] = 1;
        end[1] = 4;
        uint32_t value = A(mask);
        std::memcpy(end + 2, &value, 4);
        end[6] = 255;
    }
    return m;
}

class DHCPSocksTest : public NetworkSandbox {
protected:
    void SetUp() override
    {
        NetworkSandbox::SetUp();
        // A skip in the base SetUp ends just that function, so it has to be asked for here; the
        // commands below must not run then.
        if (IsSkipped())
            return;
        // lan0 gets CLIENT_MAC, the chaddr that a reply for us must carry. It holds no IP address,
        // like a client before its first lease.
        Ip("link add lan0 address 02:00:5e:00:00:0a type veth peer name peer0");
        Ip("link set lan0 up");
        // The server's side: what is sent through peer0 comes from 10.0.0.1.
        Ip("addr add 10.0.0.1/24 dev peer0");
        Ip("link set peer0 up");
    }
};

struct ScreeningCase {
    const char* what;
    DHCPMessage reply;
    // The source of the datagram. A log line names it when the reply has no readable option 54,
    // and the server of option 54 otherwise.
    const char* sender;
    const char* arrival;
    const char* interface;
    uint8_t expectedKind;
    uint32_t expectedXid;
    const char* logLine; // nullptr: accepted
};

TEST_F(DHCPSocksTest, ScreeningRulesAndTheirLines)
{
    // peer0 stands for another interface of the host, with a route through
    // a gateway off its subnet; lan0's leases are in 10.0.0.0/8.
    Ip("addr flush dev peer0");
    Ip("addr add 192.168.50.2/24 dev peer0");
    Ip("route add 198.51.100.0/24 via 172.31.0.1 dev peer0 onlink");
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    EXPECT_EQ("", TakeLog());
    const ScreeningCase cases[] = {
        {"accepted offer", ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "10.0.0.1", "0.0.0.0", "0.0.0.0",
         DHCPOFFER, 0x2a, nullptr},
        {"accepted ack on an addressed interface", ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"), "10.0.0.1",
         "10.0.0.5", "10.0.0.5", DHCPACK, 0x2a, nullptr},
        {"another interface (rule 1 only, also with a foreign chaddr)",
         ServerReply(DHCPOFFER, 0x2a, FOREIGN_MAC, "10.0.1.1"), "10.0.1.1", "10.0.1.5", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) from 10.0.1.1 via the interface of 10.0.1.5 not 0.0.0.0. Ignore.\n"},
        {"arrived unaddressed while the interface has an address", ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"),
         "10.0.0.1", "0.0.0.0", "10.0.0.5", DHCPACK, 0x2a,
         "lan0 : Ooops, received DHCPACK(xid 2a) from 10.0.0.1 via the interface of 0.0.0.0 not 10.0.0.5. Ignore.\n"},
        {"foreign chaddr", ServerReply(DHCPOFFER, 0x2a, FOREIGN_MAC, "10.0.0.1"), "10.0.0.1", "0.0.0.0", "0.0.0.0",
         DHCPOFFER, 0x2a, "lan0 : Ooops, received DHCPOFFER(xid 2a) for 02:00:5e:10:0a:0b from 10.0.0.1. Ignore.\n"},
        {"wrong type", ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"), "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER,
         0x2a, "lan0 : Ooops, received DHCPACK(xid 2a) not DHCPOFFER(xid 2a) from 10.0.0.1. Ignore.\n"},
        {"wrong xid", ServerReply(DHCPOFFER, 0x2b, CLIENT_MAC, "10.0.0.1"), "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER,
         0x2a, "lan0 : Ooops, received DHCPOFFER(xid 2b) not DHCPOFFER(xid 2a) from 10.0.0.1. Ignore.\n"},
        {"DHCPNAK while an ack is awaited", ServerReply(DHCPNAK, 0xdeadbeef, CLIENT_MAC, "10.0.0.1"), "10.0.0.1",
         "0.0.0.0", "0.0.0.0", DHCPACK, 0xdeadbeef,
         "lan0 : Ooops, received DHCPNAK(xid deadbeef) not DHCPACK(xid deadbeef) from 10.0.0.1. Ignore.\n"},
        {"no magic cookie", ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1", false), "10.0.0.9", "0.0.0.0",
         "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCP message type string(xid 2a) not DHCPOFFER(xid 2a) from 10.0.0.9. Ignore.\n"},
        {"no option 54: from the sender", ServerReply(DHCPACK, 0x2a, CLIENT_MAC, nullptr), "10.0.0.7", "0.0.0.0",
         "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPACK(xid 2a) not DHCPOFFER(xid 2a) from 10.0.0.7. Ignore.\n"},
        {"option 54 through a relay: from the server", ServerReply(DHCPOFFER, 0x2a, FOREIGN_MAC, "192.168.9.1"),
         "10.0.0.254", "0.0.0.0", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) for 02:00:5e:10:0a:0b from 192.168.9.1. Ignore.\n"},
        // Rule 3 passed, but nothing that a host can hold is granted.
        {"granted 0.0.0.0", Granting(ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"), "0.0.0.0", "255.255.255.0"),
         "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPACK, 0x2a,
         "lan0 : Ooops, received DHCPACK(xid 2a) with address 0.0.0.0 mask 255.255.255.0 from 10.0.0.1. Ignore.\n"},
        {"offered 255.255.255.255", Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "255.255.255.255"),
         "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) with address 255.255.255.255 mask 0.0.0.0 from 10.0.0.1. "
         "Ignore.\n"},
        {"offered a loopback address", Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "127.0.0.5"),
         "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) with address 127.0.0.5 mask 0.0.0.0 from 10.0.0.1. Ignore.\n"},
        {"offered a multicast address", Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "224.0.0.1"),
         "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) with address 224.0.0.1 mask 0.0.0.0 from 10.0.0.1. Ignore.\n"},
        {"mask with a hole", Granting(ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"), "10.0.0.5", "255.0.255.0"),
         "10.0.0.1", "10.0.0.5", "10.0.0.5", DHCPACK, 0x2a,
         "lan0 : Ooops, received DHCPACK(xid 2a) with address 10.0.0.5 mask 255.0.255.0 from 10.0.0.1. Ignore.\n"},
        {"mask 255.255.255.254", Granting(ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"), "10.0.0.5", "255.255.255.254"),
         "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPACK, 0x2a, nullptr},
        {"mask 0.0.0.0 (the lease thread puts the class mask)",
         Granting(ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"), "223.255.255.254", "0.0.0.0"), "10.0.0.1",
         "0.0.0.0", "0.0.0.0", DHCPACK, 0x2a, nullptr},
        // Nor a lease whose connected route would reach past lan0.
        {"mask shorter than /8", Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "10.0.0.5", "128.0.0.0"),
         "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) with address 10.0.0.5 mask 128.0.0.0 from 10.0.0.1, whose mask is "
         "shorter than /8. Ignore.\n"},
        {"another interface's address", Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "192.168.50.2",
         "255.255.255.0"), "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) with address 192.168.50.2 mask 255.255.255.0 from 10.0.0.1, which "
         "is the address of peer0. Ignore.\n"},
        {"a subnet over another interface's address", Granting(ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"),
         "192.168.0.5", "255.255.0.0"), "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPACK, 0x2a,
         "lan0 : Ooops, received DHCPACK(xid 2a) with address 192.168.0.5 mask 255.255.0.0 from 10.0.0.1, whose "
         "subnet holds the address 192.168.50.2 of peer0. Ignore.\n"},
        {"a /25 inside another interface's subnet", Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"),
         "192.168.50.130", "255.255.255.128"), "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) with address 192.168.50.130 mask 255.255.255.128 from 10.0.0.1, "
         "whose subnet overlaps the subnet 192.168.50.0/24 of peer0. Ignore.\n"},
        {"another interface's gateway", Granting(ServerReply(DHCPACK, 0x2a, CLIENT_MAC, "10.0.0.1"), "172.31.0.1",
         "255.255.255.255"), "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPACK, 0x2a,
         "lan0 : Ooops, received DHCPACK(xid 2a) with address 172.31.0.1 mask 255.255.255.255 from 10.0.0.1, whose "
         "subnet holds the gateway 172.31.0.1 of peer0. Ignore.\n"},
        {"no mask: the class's subnet over another interface's gateway",
         Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "172.31.5.5"), "10.0.0.1", "0.0.0.0",
         "0.0.0.0", DHCPOFFER, 0x2a,
         "lan0 : Ooops, received DHCPOFFER(xid 2a) with address 172.31.5.5 mask 255.255.0.0 from 10.0.0.1, whose "
         "subnet holds the gateway 172.31.0.1 of peer0. Ignore.\n"},
        {"no mask: the class's subnet on no other interface",
         Granting(ServerReply(DHCPOFFER, 0x2a, CLIENT_MAC, "10.0.0.1"), "172.30.5.5"), "10.0.0.1", "0.0.0.0",
         "0.0.0.0", DHCPOFFER, 0x2a, nullptr},
        {"a bad address in a DHCPNAK is rule 3's", Granting(ServerReply(DHCPNAK, 0x2a, CLIENT_MAC, "10.0.0.1"), "0.0.0.0"),
         "10.0.0.1", "0.0.0.0", "0.0.0.0", DHCPACK, 0x2a,
         "lan0 : Ooops, received DHCPNAK(xid 2a) not DHCPACK(xid 2a) from 10.0.0.1. Ignore.\n"},
    };
    for (const ScreeningCase& c : cases) {
        int result = socks.CheckReply(0, c.reply, A(c.sender), A(c.arrival), A(c.interface), c.expectedKind,
                                      c.expectedXid);
        EXPECT_EQ(c.logLine ? -1 : 0, result) << c.what;
        // An accepted reply must log nothing and a refused one exactly its line. Taking the log
        // here also empties it for the next case.
        EXPECT_EQ(c.logLine ? c.logLine : "", TakeLog()) << c.what;
    }
}

TEST_F(DHCPSocksTest, UnnamedMessageTypeIsStillOneLine)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    // Arrival and interface are both 0 and the chaddr is ours, so the reply gets as far as the
    // type check.
    EXPECT_EQ(-1, socks.CheckReply(0, ServerReply(9, 0x2a, CLIENT_MAC, "10.0.0.1"), A("10.0.0.1"), 0, 0, DHCPOFFER, 0x2a));
    // The type's text comes from MessageTypeName itself, so this checks the shape of the line and
    // not the wording for type 9.
    EXPECT_EQ(std::string("lan0 : Ooops, received ") + MessageTypeName(9) +
                  "(xid 2a) not DHCPOFFER(xid 2a) from 10.0.0.1. Ignore.\n",
              TakeLog());
}

TEST_F(DHCPSocksTest, AddressesOfTheInterface)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    // Filled with ones so that a lookup that writes nothing would fail the comparison.
    uint8_t hw[6] = {1, 1, 1, 1, 1, 1};
    socks.GetHardwareAddress(0, hw);
    EXPECT_EQ(0, std::memcmp(hw, CLIENT_MAC, 6));
    // The buffer still holds lan0's address, so zeros afterwards show that a failed lookup clears
    // it.
    socks.GetHardwareAddress(4, hw); // no lan4
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, std::memcmp(hw, zero, 6));
    EXPECT_EQ(0u, socks.GetInterfaceAddress(0));
    // A missing interface and one without an address both give 0, so a caller cannot tell them
    // apart by this value.
    EXPECT_EQ(0u, socks.GetInterfaceAddress(4));
    Ip("addr add 10.0.0.5/24 dev lan0");
    // The address is read at the time of the call: it was added after the sockets were made.
    EXPECT_EQ(A("10.0.0.5"), socks.GetInterfaceAddress(0));
}

// Sends `count` datagrams of `size` bytes to the client port at `to`,
// through the interface `device` (none: as routed).
void SendToClientPort(int count, size_t size, const char* to = "255.255.255.255", const char* device = "peer0")
{
    // A failing ASSERT returns from this helper, not from the test that called it; the test goes
    // on with the failure recorded.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int on = 1;
    ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on));
    if (device) {
        ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device, strlen(device) + 1));
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(68);
    address.sin_addr.s_addr = A(to);
    // 'r' is neither 0 nor 0xEE, so a received byte can be told from a cleared or an untouched
    // one.
    std::string data(size, 'r');
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(static_cast<ssize_t>(size),
                  sendto(s, data.data(), size, 0, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    close(s);
    // Gives the datagrams 100 ms to arrive, as a drain takes what is waiting and a late one would
    // change its count.
    usleep(100000);
}

// Sends `count` copies of `reply` to the client port, broadcast through peer0.
void SendReplies(const DHCPMessage& reply, int count)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int on = 1;
    ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on));
    ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "peer0", 6));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(68);
    address.sin_addr.s_addr = INADDR_BROADCAST;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(static_cast<ssize_t>(DHCPMessage::SIZE),
                  sendto(s, reply.bytes, DHCPMessage::SIZE, 0, reinterpret_cast<struct sockaddr*>(&address),
                         sizeof address));
    close(s);
}

// A reply for us waits behind older ones for other clients only briefly: a
// backlog of theirs (a flood) cannot keep it from an exchange. Reading
// slowly, ours is taken within three reads, with the backlog still there.
TEST_F(DHCPSocksTest, ReplyForUsOvertakesABacklogForOthers)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    const int backlog = 1000;
    // The xid marks whose reply it is: 1 for the other client's, 2 for ours. Ours is sent last, so
    // plain arrival order would put it behind all of the others.
    SendReplies(ServerReply(DHCPOFFER, 1, FOREIGN_MAC, "10.0.0.1"), backlog);
    SendReplies(ServerReply(DHCPOFFER, 2, CLIENT_MAC, "10.0.0.1"), 1);
    DHCPMessage buffer;
    uint32_t sender = 0, arrival = 0;
    ASSERT_EQ(1, socks.ReceiveReply(buffer, 5000, sender, arrival));
    int reads = 1;
    // Stops at our reply or at the third read, whichever comes first, so a receiver that works
    // through the backlog in order leaves the loop with xid 1 and fails the check.
    while (buffer.xid() != 2 && reads < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600)); // longer than ours may wait
        ASSERT_EQ(1, socks.ReceiveReply(buffer, 5000, sender, arrival));
        ++reads;
    }
    EXPECT_EQ(2u, buffer.xid()) << "ours still behind the others after " << reads << " reads";
    // One more read must bring one of the others: our reply overtook the backlog, which was not
    // thrown away to reach it.
    ASSERT_EQ(1, socks.ReceiveReply(buffer, 5000, sender, arrival));
    EXPECT_EQ(1u, buffer.xid()) << "the backlog is still there";
    EXPECT_EQ("", TakeLog());
}

TEST_F(DHCPSocksTest, DrainDiscardsWhatWaitsAndSaysHowMany)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    // Nothing waits yet, and a drain that finds nothing stays silent.
    socks.DrainReplies(2);
    EXPECT_EQ("", TakeLog());
    SendToClientPort(3, 300);
    // The number goes into the log line but does not select a link: these datagrams came in by
    // lan0, yet are discarded and counted under lan2.
    socks.DrainReplies(2);
    EXPECT_EQ("lan2 : Discarded 3 stale replies\n", TakeLog());
    socks.DrainReplies(2);
    EXPECT_EQ("", TakeLog());
}

// A short datagram is what it holds: the bytes after it are cleared, not
// left as they were (the caller's copy of its last reply). A long one is cut
// at 1472 bytes.
TEST_F(DHCPSocksTest, ReceiveTakesTheDatagramAndClearsTheRest)
{
    // With the larger MTU on both ends, 2000 bytes of data and their headers travel in one frame,
    // without fragments.
    Ip("link set lan0 mtu 4000");
    Ip("link set peer0 mtu 4000");
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    // The sizes sit at the edges: less than a header, either side of the options at 240, and
    // either side of the 1472-byte buffer.
    for (size_t size : {1, 10, 239, 240, 300, 1471, 1472, 2000}) {
        DHCPMessage buffer;
        std::memset(buffer.bytes, 0xEE, sizeof buffer.bytes);
        // Neither value is a result expected below, so both must be written by the call.
        uint32_t sender = 7, arrival = 7;
        SendToClientPort(1, size);
        ASSERT_EQ(1, socks.ReceiveReply(buffer, 5000, sender, arrival)) << size;
        EXPECT_EQ(A("10.0.0.1"), sender);
        EXPECT_EQ(0u, arrival); // lan0 holds no address
        // A 2000-byte datagram counts as 1472; for a shorter one the bytes from `size` on must be
        // zero.
        const size_t taken = size < DHCPMessage::SIZE ? size : DHCPMessage::SIZE;
        for (size_t i = 0; i < DHCPMessage::SIZE; ++i)
            ASSERT_EQ(i < taken ? 'r' : 0, buffer.bytes[i]) << "size " << size << ", byte " << i;
    }
    EXPECT_EQ("", TakeLog());
}

// Only what arrives on lan0..lan8 reaches an exchange: not datagrams over
// loopback, not those of a link with another name, not those of a lanN that
// the stack holds down.
TEST_F(DHCPSocksTest, OnlyDatagramsOfOurLinksAreDelivered)
{
    // A second pair set up like the first, so that the name eth5 is what sets it apart from lan0.
    Ip("link add eth5 type veth peer name peer5");
    Ip("link set eth5 up");
    Ip("addr add 10.0.5.1/24 dev peer5");
    Ip("link set peer5 up");
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    DHCPMessage buffer;
    uint32_t sender = 7, arrival = 7;
    SendToClientPort(3, 300, "127.0.0.1", nullptr);
    SendToClientPort(3, 300, "255.255.255.255", "peer5");
    // Must find nothing to count: a discarded datagram would put its own line before the timeout
    // line expected below.
    socks.DrainReplies(0);
    EXPECT_EQ(0, socks.ReceiveReply(buffer, 1000, sender, arrival));
    EXPECT_EQ("select() 1 seconds timed out\n", TakeLog());

    IFConfig lan0(0);
    int32_t flags = 0;
    ASSERT_EQ(0, lan0.GetFlags(&flags));
    // Clears the lowest bit, IFF_UP, and leaves the others alone; the saved value is put back
    // before the second send.
    ASSERT_EQ(0, lan0.SetFlags(flags & ~1));
    SendToClientPort(1, 300);
    // This timeout gives the later success its meaning: socket and sender are the same, and just
    // the flags differ.
    EXPECT_EQ(0, socks.ReceiveReply(buffer, 1000, sender, arrival));
    ASSERT_EQ(0, lan0.SetFlags(flags));
    SendToClientPort(1, 300);
    EXPECT_EQ(1, socks.ReceiveReply(buffer, 5000, sender, arrival));
    EXPECT_EQ(A("10.0.0.1"), sender);
    EXPECT_EQ("select() 1 seconds timed out\n", TakeLog());
}

// A drain ends while the link is still flooded, having read a bounded number.
TEST_F(DHCPSocksTest, DrainEndsUnderAFlood)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    pid_t flooder = fork();
    ASSERT_GE(flooder, 0);
    // The child does nothing but send until it is killed, so it does not return into the test
    // runner.
    if (flooder == 0) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "peer0", 6);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(68);
        to.sin_addr.s_addr = INADDR_BROADCAST;
        char data[300] = {};
        for (;;)
            sendto(s, data, sizeof data, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    }
    // One drain stops after 32, so 40 waiting datagrams make the count in the log exact.
    SendToClientPort(40, 300); // enough waits whatever the flooder's pace
    socks.DrainReplies(1);
    // The flooder is stopped and reaped before the log is checked, so it does not outlive the test
    // when the check fails.
    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
    std::string log = TakeLog();
    EXPECT_EQ("lan1 : Discarded 32 stale replies\n", log);
}

TEST_F(DHCPSocksTest, ReceiveTimesOutAndStoresNothing)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    DHCPMessage buffer;
    // Marks that must still be there after the timeout: a caller keeps its earlier values when the
    // result is 0.
    uint32_t sender = 7, arrival = 9;
    EXPECT_EQ(0, socks.ReceiveReply(buffer, 1000, sender, arrival));
    EXPECT_EQ(7u, sender);
    EXPECT_EQ(9u, arrival);
    EXPECT_EQ("select() 1 seconds timed out\n", TakeLog());
}

// An exchange's last wait, cut short by its limit, lasts what it is given.
TEST_F(DHCPSocksTest, ReceiveWaitsPartsOfASecond)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    DHCPMessage buffer;
    uint32_t sender = 0, arrival = 0;
    // The steady clock is not moved by changes to the system time, which could upset a measurement
    // this short.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, socks.ReceiveReply(buffer, 250, sender, arrival));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "rounded up to a whole second";
    EXPECT_EQ("select() 0.250 seconds timed out\n", TakeLog());
}

TEST_F(DHCPSocksTest, SendWithNoInterfaceUpFails)
{
    // Both ends down: an interface that is up sends even without a carrier.
    Ip("link set lan0 down");
    Ip("link set peer0 down");
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    DHCPMessage reference;
    std::memset(reference.bytes, 0, sizeof reference.bytes);
    // The discover takes its xid from the reference, as the 2a in the expected log line shows.
    reference.setXid(0x2a);
    // The line about sending is written before the attempt, so it appears even though sendto()
    // then fails and the call returns -1.
    EXPECT_EQ(-1, socks.SendMessage(0, DHCPDISCOVER, reference, 0));
    EXPECT_EQ("lan0 : Sending DHCPDISCOVER(xid 2a) message to 255.255.255.255...\n"
              "sendto() failed : Network is unreachable\n",
              TakeLog());
}

// The client port is shared with whoever shares it: a daemon that is still
// closing its sockets while the next one starts, another DHCP client. A
// holder that does not share it keeps it, and is named in the log.
TEST_F(DHCPSocksTest, ClientPortIsSharedWithThoseThatShareIt)
{
    {
        DHCPSocks quitting;
        ASSERT_TRUE(quitting.ok);
        DHCPSocks next;
        EXPECT_TRUE(next.ok);
        EXPECT_EQ("", TakeLog());
    }
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(68);
    // Both objects above have gone out of scope and released the port by now. This socket sets no
    // sharing option, so it could not bind while they held it, and nobody can join it afterwards.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr*>(&any), sizeof any));
    {
        DHCPSocks refused;
        EXPECT_FALSE(refused.ok);
        // Linux keeps at most 15 characters of a process name, so 16 bytes hold it with its NUL. A
        // name of full length leaves no room for the newline; strcspn then finds the end of the
        // string and the cut changes nothing.
        char name[16] = {};
        FILE* comm = std::fopen("/proc/self/comm", "r");
        ASSERT_NE(nullptr, comm);
        ASSERT_NE(nullptr, std::fgets(name, sizeof name, comm));
        std::fclose(comm);
        name[std::strcspn(name, "\n")] = 0;
        // The holder is this very process, hence its own name and pid in the expected text.
        EXPECT_EQ("bind() failed : Address already in use\n"
                  "UDP port 68 is held by " + std::string(name) + " (pid " + std::to_string(getpid()) +
                      "), which does not let others bind it\n",
                  TakeLog());
    }
    close(holder);
    // Once the holder has closed its socket, the port can be taken again in the same process.
    DHCPSocks afterwards;
    EXPECT_TRUE(afterwards.ok);
}

TEST_F(DHCPSocksTest, LoopbackAddressIsPutBackWhatever)
{
    // Loopback without its address: the command for lo runs (here it is not
    // found) and construction goes on.
    Ip("addr flush dev lo");
    DHCPSocks socks;
    EXPECT_TRUE(socks.ok);
    std::string log = TakeLog();
    // Position 0 means that the log starts with this text. The error number after it is left open
    // and is not part of the check.
    EXPECT_EQ(0u, log.find("lo : [ifconfig.exe lo 127.0.0.1 netmask 255.255.255.255] failed! error = ")) << log;
}

} // namespace
