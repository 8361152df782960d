// The messages the client sends, byte for byte against whole 1472-byte
// images, and the name tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp/DHCPMessage.h"
#include "tests/unit/Addresses.h"

namespace {

// Checks BuildMessage by comparing its whole output buffer with an image put together by hand,
// then checks the tables that turn message types and client states into text. Reply and
// DiscoverReference make the message that BuildMessage works from, and Expected makes the image
// that must come out. Reply fills header fields that Expected leaves zero or sets otherwise, so a
// field copied by mistake shows up as a differing byte. BuildCases pairs the two, and
// FirstDifference turns a mismatch into one readable line.
typedef std::vector<uint8_t> Bytes;

const uint8_t HW[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint32_t XID_DISCOVER = 0x1234ABCDu;
const uint32_t XID_NEW = 0x0BADF00Du;


Bytes IpBytes(const char* text) {
    uint32_t a = Ip(text);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
    return Bytes(p, p + 4);
}

// Joins the parts in order. A braced part such as {54, 4} is the two bytes 54 and 4, not 54 copies
// of 4, because a vector prefers its initializer-list constructor.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A reply as a server sends it; the header fields a reply may carry are
// set so that the builder is seen to copy only what it should.
DHCPMessage Reply(uint32_t xid, uint8_t flagsHigh, const char* yiaddr, const Bytes& options,
                  bool cookie = true) {
    DHCPMessage m;
    std::memset(m.bytes, 0, sizeof m.bytes);
    m.bytes[0] = 2;
    m.bytes[1] = 1;
    m.bytes[2] = 6;
    m.bytes[3] = 1; // hops
    std::memcpy(m.bytes + 4, &xid, 4);
    m.bytes[8] = 0x12; // secs
    m.bytes[10] = flagsHigh;
    std::memcpy(m.bytes + 12, IpBytes("10.9.9.9").data(), 4); // ciaddr
    std::memcpy(m.bytes + 16, IpBytes(yiaddr).data(), 4);
    std::memcpy(m.bytes + 20, IpBytes("10.0.0.1").data(), 4); // siaddr
    std::memcpy(m.bytes + 24, IpBytes("10.0.0.254").data(), 4); // giaddr
    std::memcpy(m.bytes + 28, HW, 6);
    std::memcpy(m.bytes + 44, "server-name", 11);
    std::memcpy(m.bytes + 108, "boot-file", 9);
    if (cookie) {
        const uint8_t c[4] = {99, 130, 83, 99};
        std::memcpy(m.bytes + 236, c, 4);
    }
    std::memcpy(m.bytes + 240, options.data(), options.size());
    return m;
}

// The reference of a DHCPDISCOVER: zero but for the xid and the flags.
DHCPMessage DiscoverReference() {
    DHCPMessage m;
    std::memset(m.bytes, 0, sizeof m.bytes);
    std::memcpy(m.bytes + 4, &XID_DISCOVER, 4);
    m.bytes[10] = 0x80;
    return m;
}

const Bytes OFFER_OPTIONS = Cat({{53, 1, 2}, {54, 4}, IpBytes("10.0.0.1"), {51, 4, 0, 0, 14, 16},
                                 {1, 4, 255, 255, 255, 0}, {3, 4}, IpBytes("10.0.0.1"), {255}});
const Bytes ACK_OPTIONS = Cat({{53, 1, 5}, {54, 4}, IpBytes("10.0.0.1"), {51, 4, 0, 0, 14, 16}, {255}});

// The whole image expected on the wire.
Bytes Expected(uint32_t xid, uint8_t flagsHigh, const char* ciaddr, const Bytes& options) {
    // Hops, secs, yiaddr, siaddr, giaddr and both name fields stay zero, whatever the reference
    // holds.
    Bytes m(1472, 0);
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    std::memcpy(&m[4], &xid, 4);
    m[10] = flagsHigh;
    std::memcpy(&m[12], IpBytes(ciaddr).data(), 4);
    std::memcpy(&m[28], HW, 6);
    m[236] = 99;
    m[237] = 130;
    m[238] = 83;
    m[239] = 99;
    std::copy(options.begin(), options.end(), m.begin() + 240);
    return m;
}

struct BuildCase {
    const char* name;
    uint8_t kind;
    int state;
    DHCPMessage reference;
    Bytes expected;
    const char* destination;
};

std::vector<BuildCase> BuildCases() {
    // Option 55 asking for five options, then END; it closes each expected message.
    const Bytes prl = {55, 5, 51, 1, 3, 6, 15, 255};
    // yiaddr travels in option 50 while in INIT, and in ciaddr for RENEWING, REBINDING and a
    // release. The renewing request and the release go to the server of option 54; the discover
    // and the INIT and REBINDING requests are broadcast.
    return {
        {"discover", DHCPDISCOVER, DHCP_STATE_NONE, DiscoverReference(),
         Expected(XID_DISCOVER, 0x80, "0.0.0.0", Cat({{53, 1, 1}, prl})), "255.255.255.255"},
        {"request_init", DHCPREQUEST, INIT, Reply(XID_DISCOVER, 0x80, "10.0.0.5", OFFER_OPTIONS),
         Expected(XID_DISCOVER, 0x80, "0.0.0.0",
                  Cat({{53, 1, 3, 50, 4}, IpBytes("10.0.0.5"), {54, 4}, IpBytes("10.0.0.1"), prl})),
         "255.255.255.255"},
        {"request_renewing", DHCPREQUEST, RENEWING, Reply(XID_NEW, 0x80, "10.0.0.5", ACK_OPTIONS),
         Expected(XID_NEW, 0x80, "10.0.0.5", Cat({{53, 1, 3}, prl})), "10.0.0.1"},
        {"request_rebinding", DHCPREQUEST, REBINDING, Reply(XID_NEW, 0x80, "10.0.0.5", ACK_OPTIONS),
         Expected(XID_NEW, 0x80, "10.0.0.5", Cat({{53, 1, 3}, prl})), "255.255.255.255"},
        {"release", DHCPRELEASE, DHCP_STATE_NONE, Reply(XID_NEW, 0x00, "10.0.0.5", ACK_OPTIONS),
         Expected(XID_NEW, 0x00, "10.0.0.5", Cat({{53, 1, 7, 54, 4}, IpBytes("10.0.0.1"), prl})),
         "10.0.0.1"},
        // A reference without option 54 names the server 0.0.0.0.
        {"request_init_without_server_id", DHCPREQUEST, INIT,
         Reply(XID_DISCOVER, 0x80, "10.0.0.5", {53, 1, 2, 255}),
         Expected(XID_DISCOVER, 0x80, "0.0.0.0",
                  Cat({{53, 1, 3, 50, 4}, IpBytes("10.0.0.5"), {54, 4, 0, 0, 0, 0}, prl})),
         "255.255.255.255"},
        // A reference without the cookie still gives a whole message.
        {"release_without_cookie", DHCPRELEASE, DHCP_STATE_NONE,
         Reply(XID_NEW, 0x00, "10.0.0.5", ACK_OPTIONS, false),
         Expected(XID_NEW, 0x00, "10.0.0.5", Cat({{53, 1, 7, 54, 4, 0, 0, 0, 0}, prl})), "0.0.0.0"},
    };
}

// Returns an empty string when all bytes agree. `actual` must hold at least expected.size() bytes,
// which the caller asserts first.
std::string FirstDifference(const Bytes& expected, const uint8_t* actual) {
    for (size_t i = 0; i < expected.size(); i++)
        if (expected[i] != actual[i])
            return "byte " + std::to_string(i) + ": expected " + std::to_string(expected[i]) + ", got " +
                   std::to_string(actual[i]);
    return "";
}

TEST(BuildMessage, EveryMessageIsExactOnTheWire) {
    for (const BuildCase& c : BuildCases()) {
        SCOPED_TRACE(c.name);
        DHCPMessage message;
        std::memset(message.bytes, 0xA5, sizeof message.bytes); // every byte must be written
        // A value that no case expects, so a destination left unwritten fails the check.
        uint32_t destination = 0x01020304;
        BuildMessage(HW, c.kind, c.reference, c.state, message, destination);
        ASSERT_EQ(c.expected.size(), sizeof message.bytes);
        EXPECT_EQ("", FirstDifference(c.expected, message.bytes));
        EXPECT_EQ(Ip(c.destination), destination);
    }
}

// Checks the offsets apart from the image builder, so a slip in Expected cannot hide one in the
// layout. For a request in INIT: 240 + 3 (type) + 6 (option 50) + 6 (option 54) + 7 (option 55) =
// 262.
TEST(BuildMessage, EndSitsWhereTheLayoutPutsIt) {
    const struct { uint8_t kind; int state; DHCPMessage reference; size_t end; } cases[] = {
        {DHCPDISCOVER, DHCP_STATE_NONE, DiscoverReference(), 250},
        {DHCPREQUEST, INIT, Reply(XID_DISCOVER, 0x80, "10.0.0.5", OFFER_OPTIONS), 262},
        {DHCPREQUEST, RENEWING, Reply(XID_NEW, 0x80, "10.0.0.5", ACK_OPTIONS), 250},
        {DHCPRELEASE, DHCP_STATE_NONE, Reply(XID_NEW, 0, "10.0.0.5", ACK_OPTIONS), 256},
    };
    for (const auto& c : cases) {
        DHCPMessage message;
        uint32_t destination;
        BuildMessage(HW, c.kind, c.reference, c.state, message, destination);
        EXPECT_EQ(255, message.bytes[c.end]) << "kind " << int(c.kind);
        // Option 55 takes 2 + 5 bytes right before END, so its code lies 7 bytes back: 250 - 7 =
        // 243, just after the type option.
        EXPECT_EQ(55, message.bytes[c.end - 7]) << "kind " << int(c.kind);
    }
}

// Number 0 gives the heading text of the table. Number 9 has a null entry there, so code that
// prints a type must go through MessageTypeName, which gives a text with the number for 9, 14 and
// 255.
TEST(MessageTypeNames, NameEveryTypeAndSayWhenOneIsUnknown) {
    EXPECT_STREQ("DHCP message type string", MessageTypeName(0));
    EXPECT_STREQ("DHCPDISCOVER", MessageTypeName(DHCPDISCOVER));
    EXPECT_STREQ("DHCPOFFER", MessageTypeName(DHCPOFFER));
    EXPECT_STREQ("DHCPACK", MessageTypeName(DHCPACK));
    EXPECT_STREQ("DHCPNAK", MessageTypeName(DHCPNAK));
    EXPECT_STREQ("DHCPINFORM", MessageTypeName(DHCPINFORM));
    EXPECT_STREQ("DHCPLEASEQUERY", MessageTypeName(10));
    EXPECT_STREQ("DHCPLEASEACTIVE", MessageTypeName(DHCPLEASEACTIVE));
    EXPECT_EQ(nullptr, MessageTypeNames[9]);
    EXPECT_STREQ("unknown message type 9", MessageTypeName(9));
    EXPECT_STREQ("unknown message type 14", MessageTypeName(14));
    EXPECT_STREQ("unknown message type 255", MessageTypeName(255));
}

TEST(ClientStateNames, NameEveryState) {
    const char* expected[] = {"DHCP Client state string", "INIT", "INIT-REBOOT", "SELECTING",
                              "RENEWING", "REBINDING", "BOUND"};
    // The enumerators serve as indexes, so they must run without gaps from 0 to 6 in the order of
    // `expected`.
    for (int s = DHCP_STATE_NONE; s <= BOUND; s++) EXPECT_STREQ(expected[s], ClientStateNames[s]);
    EXPECT_STREQ("INIT", ClientStateNames[INIT]);
    EXPECT_STREQ("BOUND", ClientStateNames[BOUND]);
}

} // namespace
