// The exchanges where no server answers, the release, and the source of
// transaction ids.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "NetworkSandbox.h"
#include "dhcp/DHCPClient.h"
#include "dhcp/DHCPSocks.h"

namespace {

// Exercises DHCPClient on a virtual link where nobody answers, and NewTransactionId against the
// system clock. The fixture builds lan0, the interface for client number 0, inside the sandbox.
// The tests then compare the return value, the bytes left in the message and the log collected by
// TakeLog. Hex writes a transaction id as the log does, since the id differs from run to run.
std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

class DHCPClientTest : public NetworkSandbox {
protected:
    void SetUp() override
    {
        NetworkSandbox::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the link
        // commands would still run.
        if (IsSkipped())
            return;
        Ip("link add lan0 address 02:00:5e:00:00:0a type veth peer name peer0");
        Ip("link set lan0 up");
    }
};

TEST_F(DHCPClientTest, DiscoverWithNoServerWaitsOnceAndKeepsTheMessage)
{
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    DHCPClient client(0, &socks);
    DHCPMessage message, before;
    // Fills the message with a changing pattern, reduced to a byte, so that any overwritten byte
    // stands out. Byte 10 starts as 130 and must become 128.
    for (size_t i = 0; i < DHCPMessage::SIZE; ++i)
        message.bytes[i] = static_cast<uint8_t>(i * 13);
    std::memcpy(before.bytes, message.bytes, DHCPMessage::SIZE);

    EXPECT_EQ(-1, client.Discover(message));
    uint32_t xid = message.xid();
    EXPECT_NE(before.xid(), xid);
    EXPECT_EQ(0x80, message.bytes[10]);
    EXPECT_EQ(0x00, message.bytes[11]);
    // Puts back the four id bytes and two flag bytes that Discover is allowed to change; after
    // that the whole message must match the copy.
    std::memcpy(message.bytes + 4, before.bytes + 4, 4);
    std::memcpy(message.bytes + 10, before.bytes + 10, 2);
    EXPECT_EQ(0, std::memcmp(message.bytes, before.bytes, DHCPMessage::SIZE)) << "nothing else changes";
    EXPECT_EQ("lan0 : Sending DHCPDISCOVER(xid " + Hex(xid) + ") message to 255.255.255.255...\n"
              "lan0 : Waiting DHCPOFFER(xid " + Hex(xid) + ")...\n"
              "select() 5 seconds timed out\n",
              TakeLog());
}

TEST_F(DHCPClientTest, ReleaseSendsOnceWithAFreshIdAndNoFlags)
{
    Ip("addr add 10.0.0.5/24 dev lan0");
    DHCPSocks socks;
    ASSERT_TRUE(socks.ok);
    DHCPClient client(0, &socks);
    DHCPMessage ack;
    std::memset(ack.bytes, 0, sizeof ack.bytes);
    ack.setXid(0x2a);
    // Starts with the flag set, so that its clearing by Release can be seen.
    ack.setFlagsBytes(0x80, 0x00);
    ack.Set32(DHCPMessage::OFF_YIADDR, inet_addr("10.0.0.5"));
    const uint8_t options[] = {99, 130, 83, 99, 53, 1, DHCPACK, 54, 4, 10, 0, 0, 1, 255};
    std::memcpy(ack.bytes + DHCPMessage::OFF_COOKIE, options, sizeof options);

    EXPECT_EQ(0, client.Release(ack));
    EXPECT_NE(0x2au, ack.xid());
    EXPECT_EQ(0, ack.bytes[10]);
    EXPECT_EQ(0, ack.bytes[11]);
    EXPECT_EQ("lan0 : Sending DHCPRELEASE(xid " + Hex(ack.xid()) + ") message to 10.0.0.1...\n", TakeLog());
}

TEST(TransactionId, SecondsPlusMicroseconds)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        uint32_t id = NewTransactionId();
        gettimeofday(&after, nullptr);
        // The microseconds fall back to 0 when a second ends, so the sum can drop: 100 + 999999 is
        // more than 101 + 0. The bounds below hold only if both readings share a second.
        if (before.tv_sec != after.tv_sec)
            continue; // microseconds wrapped: try again
        EXPECT_LE(static_cast<uint32_t>(before.tv_sec + before.tv_usec), id);
        EXPECT_GE(static_cast<uint32_t>(after.tv_sec + after.tv_usec), id);
        return;
    }
    FAIL() << "no two readings within one second";
}

} // namespace
