// IPv4/UDP packets built for and checked from the packet sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/tcpip/UdpPacket.h"

namespace {

// Builds UDP packets in memory, parses them back, and checks that malformed ones are refused. Most
// tests start from Build, whose payload byte i is i * 7 + 1 cut to eight bits, so a shifted or
// lost byte shows up: byte 299 is 2094, stored as 46. Tests then edit raw offsets: the IPv4 header
// starts at 0, the UDP header at 20 and the payload at 28. An edit to the IPv4 header needs
// FixHeaderChecksum afterwards if the parser is to get past the checksum. The last test covers
// trimming a message to its link.
std::vector<uint8_t> Build(size_t payloadLength = 300)
{
    std::vector<uint8_t> payload(payloadLength);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> packet(IPV4_HEADER_SIZE + UDP_HEADER_SIZE + payloadLength);
    size_t size = BuildUdpPacket(packet.data(), packet.size(), inet_addr("10.77.0.1"), inet_addr("255.255.255.255"),
                                 67, 68, 0x1234, payload.data(), payload.size());
    EXPECT_EQ(packet.size(), size);
    return packet;
}

// Recomputes the IPv4 header checksum after a change to the header.
void FixHeaderChecksum(std::vector<uint8_t>& p)
{
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24.
    size_t headerLength = (p[0] & 0x0F) * 4u;
    // The checksum is defined over the header with its own field as zero, so the old value must go
    // before summing.
    p[10] = p[11] = 0;
    uint16_t sum = ChecksumFold(ChecksumAdd(0, p.data(), headerLength));
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
}

TEST(UdpPacket, BuiltPacketParsesBack)
{
    std::vector<uint8_t> p = Build();
    EXPECT_EQ(0x45, p[0]);
    EXPECT_EQ(64, p[8]);
    EXPECT_EQ(17, p[9]);
    // The mask covers the more-fragments bit and the top of the offset but leaves out the
    // don't-fragment bit, which may be either value.
    EXPECT_EQ(0, p[6] & 0x3F); // not fragmented
    UdpDatagram d;
    ASSERT_TRUE(ParseUdpPacket(p.data(), p.size(), true, d));
    EXPECT_EQ(inet_addr("10.77.0.1"), d.source);
    EXPECT_EQ(inet_addr("255.255.255.255"), d.destination);
    EXPECT_EQ(67, d.sourcePort);
    EXPECT_EQ(68, d.destinationPort);
    ASSERT_EQ(300u, d.payloadLength);
    EXPECT_EQ(p.data() + 28, d.payload);
    EXPECT_EQ(1, d.payload[0]);
    EXPECT_EQ(static_cast<uint8_t>(299 * 7 + 1), d.payload[299]);
}

TEST(UdpPacket, SourceZeroAndOddPayloadLength)
{
    std::vector<uint8_t> payload(1473, 0xA5);
    // 20 + 8 + 1473 = 1501. The odd length leaves a last byte without a partner in the 16-bit
    // checksum sum.
    std::vector<uint8_t> p(1501);
    ASSERT_EQ(1501u, BuildUdpPacket(p.data(), p.size(), 0, 0xFFFFFFFFu, 40000, 67, 1, payload.data(), payload.size()));
    UdpDatagram d;
    ASSERT_TRUE(ParseUdpPacket(p.data(), p.size(), true, d));
    EXPECT_EQ(0u, d.source);
    EXPECT_EQ(1473u, d.payloadLength);
}

TEST(UdpPacket, BuildRefusesWhatDoesNotFit)
{
    uint8_t payload[100] = {};
    // One byte short of the 20 + 8 + 100 = 128 needed.
    uint8_t small[127];
    EXPECT_EQ(0u, BuildUdpPacket(small, sizeof small, 0, 0, 1, 2, 0, payload, sizeof payload));
    std::vector<uint8_t> big(70000), out(70100);
    // A payload of 65508 plus 28 bytes of headers is 65536, one more than the 16-bit total length
    // can hold. The output buffer is large enough, so only that limit can cause the refusal.
    EXPECT_EQ(0u, BuildUdpPacket(out.data(), out.size(), 0, 0, 1, 2, 0, big.data(), 65535 - 27));
}

TEST(UdpPacket, TrailingLinkPaddingIsIgnored)
{
    std::vector<uint8_t> p = Build(10);
    // The buffer grows to 46 bytes while the header still says 38, so the payload length must come
    // from the headers.
    p.resize(p.size() + 8, 0); // a short frame padded by the link
    UdpDatagram d;
    ASSERT_TRUE(ParseUdpPacket(p.data(), p.size(), true, d));
    EXPECT_EQ(10u, d.payloadLength);
}

TEST(UdpPacket, HeaderWithOptionsIsSkipped)
{
    std::vector<uint8_t> plain = Build(20);
    std::vector<uint8_t> p(plain.begin(), plain.begin() + 20);
    p.insert(p.end(), {1, 1, 1, 0}); // NOP, NOP, NOP, END
    p.insert(p.end(), plain.begin() + 20, plain.end());
    // Version 4 with six words: the four option bytes make the header 24 bytes long.
    p[0] = 0x46;
    // 20 + 4 + 8 + 20 = 52. The UDP checksum needs no change, as it covers neither the options nor
    // this field.
    uint16_t total = static_cast<uint16_t>(p.size());
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    FixHeaderChecksum(p);
    UdpDatagram d;
    ASSERT_TRUE(ParseUdpPacket(p.data(), p.size(), true, d));
    EXPECT_EQ(20u, d.payloadLength);
    // The payload moves from offset 28 to 24 + 8 = 32.
    EXPECT_EQ(p.data() + 32, d.payload);
}

TEST(UdpPacket, ZeroUdpChecksumMeansNoneSent)
{
    std::vector<uint8_t> p = Build();
    // The UDP checksum field, at offset 6 of the UDP header. Checking is still requested below,
    // yet the packet must pass.
    p[26] = p[27] = 0;
    UdpDatagram d;
    EXPECT_TRUE(ParseUdpPacket(p.data(), p.size(), true, d));
}

// One way to spoil a good packet: apply edits it in place, and the flag is the result expected
// from the second parse, which skips the UDP checksum.
struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
    bool acceptedWithoutUdpChecksum; // still good when the UDP checksum is not checked
};

TEST(UdpPacket, DamagedPacketsAreRefused)
{
    // Cases that change an IPv4 field and then fix the header checksum make sure the field itself
    // is refused, not a stale sum. Edits from offset 20 on need no fix, since that sum stops at
    // the header. Total length 27 and UDP length 7 are each one below the minimum of 28 and 8.
    const Damage cases[] = {
        {"IPv6 version", [](std::vector<uint8_t>& p) { p[0] = 0x65; FixHeaderChecksum(p); }, false},
        {"header length below 20", [](std::vector<uint8_t>& p) { p[0] = 0x44; }, false},
        {"header checksum", [](std::vector<uint8_t>& p) { p[10] ^= 0x01; }, false},
        {"TCP", [](std::vector<uint8_t>& p) { p[9] = 6; FixHeaderChecksum(p); }, false},
        {"more fragments", [](std::vector<uint8_t>& p) { p[6] = 0x20; FixHeaderChecksum(p); }, false},
        {"later fragment", [](std::vector<uint8_t>& p) { p[7] = 0x10; FixHeaderChecksum(p); }, false},
        {"total length past the data", [](std::vector<uint8_t>& p) { p.resize(p.size() - 1); }, false},
        {"total length below both headers", [](std::vector<uint8_t>& p) { p[2] = 0; p[3] = 27; FixHeaderChecksum(p); }, false},
        {"UDP length past the packet", [](std::vector<uint8_t>& p) { p[24] = 0xFF; }, false},
        {"UDP length below its header", [](std::vector<uint8_t>& p) { p[24] = 0; p[25] = 7; }, false},
        {"payload byte", [](std::vector<uint8_t>& p) { p[100] ^= 0x40; }, true},
        {"UDP checksum", [](std::vector<uint8_t>& p) { p[27] ^= 0x01; }, true},
        {"source address", [](std::vector<uint8_t>& p) { p[12] ^= 1; FixHeaderChecksum(p); }, true}, // in the pseudo header
    };
    for (const Damage& c : cases) {
        // A new packet for each case, so that damage does not add up.
        std::vector<uint8_t> p = Build();
        c.apply(p);
        UdpDatagram d;
        EXPECT_FALSE(ParseUdpPacket(p.data(), p.size(), true, d)) << c.what;
        EXPECT_EQ(c.acceptedWithoutUdpChecksum, ParseUdpPacket(p.data(), p.size(), false, d)) << c.what;
    }
}

TEST(UdpPacket, TooShortForAHeader)
{
    std::vector<uint8_t> p = Build();
    UdpDatagram d;
    // Only the length passed in is short; 27 is one byte less than the two headers together.
    for (size_t length : {0u, 1u, 19u, 27u})
        EXPECT_FALSE(ParseUdpPacket(p.data(), length, true, d)) << length;
}

// A datagram too large for its link loses trailing zeros until it fits,
// never below 300 bytes and never a non-zero byte.
TEST(UdpPacket, LengthForLinkTrimsOnlyPadding)
{
    std::vector<uint8_t> message(1472, 0);
    message[0] = 1;
    message[259] = 255; // END: options used 260 bytes
    // Room is what the MTU leaves after 28 bytes of IPv4 and UDP headers: 1492 - 28 = 1464, 1400 -
    // 28 = 1372, 576 - 28 = 548.
    struct Case {
        size_t room;
        size_t expected;
    } cases[] = {
        {1472, 1472}, // fits: whole
        {4000, 1472}, {1464, 1464}, // MTU 1492
        {1372, 1372}, // MTU 1400
        {548, 548},   // MTU 576
        {300, 300},   {259, 300}, // never below 300: cannot fit
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, LengthForLink(message.data(), message.size(), c.room)) << c.room;

    message[599] = 7; // a non-zero byte is never cut
    // The last non-zero byte is at index 599, so 600 bytes must stay even though the room is 548.
    EXPECT_EQ(600u, LengthForLink(message.data(), message.size(), 548));
    // Here the room lies above those 600 bytes, so trimming stops as soon as the message fits.
    EXPECT_EQ(1372u, LengthForLink(message.data(), message.size(), 1372));
    std::vector<uint8_t> zeros(200, 0); // short ones stay as they are
    EXPECT_EQ(200u, LengthForLink(zeros.data(), zeros.size(), 100));
}

} // namespace
