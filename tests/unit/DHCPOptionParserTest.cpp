// The option decoder against crafted option areas.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp/DHCPOptionParser.h"
#include "tests/unit/Addresses.h"

namespace {

// Runs DHCPOptionParser over option areas built byte by byte and checks what it decodes, what a
// second parse or a clear leaves in the record, and how options at the end of the buffer are
// treated. WithOptions puts an area into a message with a valid cookie, Parse fills the record,
// and List turns a count and a pointer back into a vector for comparing. Parse is expected to
// return true when it meets END; without END it returns false, though what it decoded stays.
typedef std::vector<uint8_t> Bytes;
typedef std::vector<uint32_t> Addresses;


// A message whose option area starts with `options`; the rest is zero
// (PAD), so an area without END runs to the end of the buffer.
DHCPMessage WithOptions(const Bytes& options, size_t at = DHCPMessage::OFF_OPTIONS) {
    DHCPMessage m;
    std::memset(m.bytes, 0, sizeof m.bytes);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(m.bytes + DHCPMessage::OFF_COOKIE, cookie, 4);
    std::memcpy(m.bytes + at, options.data(), options.size());
    return m;
}

// An empty list must be a null pointer, not an allocation of size zero; the check sits here so
// that each table case makes it.
Addresses List(uint8_t count, const uint32_t* list) {
    if (count == 0) {
        EXPECT_EQ(nullptr, list);
        return {};
    }
    EXPECT_NE(nullptr, list);
    return Addresses(list, list + count);
}

struct ParseCase {
    const char* name;
    Bytes options;
    bool result;
    uint8_t messageType;
    uint32_t serverId;
    // In host order, unlike the addresses around it: 0, 0, 14, 16 is 14 * 256 + 16 = 3600.
    uint32_t leaseTime;
    uint32_t subnetMask;
    Addresses routers;
    Addresses dns;
    const char* domain; // nullptr: absent
};

// FullAck takes the entry at index 1, so full_ack must stay second. An address list holds length /
// 4 entries and the rest is stepped over: a router length of 10 gives two addresses and skips two
// bytes. The step follows the length byte even when a scalar reads further:
// server_id_of_length_two reads 10, 0, 0, 0 but moves on by two, so the last two zeros pass as PAD
// before END.
const ParseCase PARSE_CASES[] = {
    {"empty_area_is_end", {255}, true, 0, 0, 0, 0, {}, {}, nullptr},
    {"full_ack",
     {53, 1, 5, 54, 4, 10, 0, 0, 1, 51, 4, 0, 0, 14, 16, 1, 4, 255, 255, 255, 0, 3, 8, 10, 0, 0, 1, 10, 0,
      0, 2, 6, 4, 10, 0, 0, 53, 15, 4, 'c', 'o', 'r', 'p', 255},
     true, DHCPACK, Ip("10.0.0.1"), 3600, Ip("255.255.255.0"), {Ip("10.0.0.1"), Ip("10.0.0.2")},
     {Ip("10.0.0.53")}, "corp"},
    {"pads_and_unknown_codes_are_stepped_over",
     {0, 0, 12, 3, 'p', 'c', '1', 0, 58, 4, 0, 0, 7, 8, 59, 4, 0, 0, 12, 0, 0, 53, 1, 2, 0, 255}, true,
     DHCPOFFER, 0, 0, 0, {}, {}, nullptr},
    {"router_remainder_ignored", {3, 10, 10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 255}, true, 0, 0, 0, 0,
     {Ip("10.0.0.1"), Ip("10.0.0.2")}, {}, nullptr},
    {"dns_shorter_than_one_address", {6, 3, 10, 0, 0, 255}, true, 0, 0, 0, 0, {}, {}, nullptr},
    {"router_length_zero", {3, 0, 255}, true, 0, 0, 0, 0, {}, {}, nullptr},
    {"empty_domain_name", {15, 0, 255}, true, 0, 0, 0, 0, {}, {}, ""},
    {"later_occurrence_wins",
     {3, 4, 10, 0, 0, 1, 53, 1, 2, 15, 1, 'a', 3, 4, 10, 0, 0, 9, 53, 1, 5, 15, 2, 'b', 'c', 54, 4, 1, 1, 1, 1,
      54, 4, 2, 2, 2, 2, 255},
     true, DHCPACK, Ip("2.2.2.2"), 0, 0, {Ip("10.0.0.9")}, {}, "bc"},
    // The scalar options take their first data bytes whatever the length.
    // (here the type is the END byte that follows the zero length)
    {"type_of_length_zero", {53, 0, 255}, true, 255, 0, 0, 0, {}, {}, nullptr},
    {"server_id_of_length_two", {54, 2, 10, 0, 0, 0, 255}, true, 0, Ip("10.0.0.0"), 0, 0, {}, {}, nullptr},
    {"mask_of_length_three", {1, 3, 255, 255, 255, 255}, true, 0, 0, 0, Ip("255.255.255.255"), {}, {},
     nullptr},
    {"lease_time_host_order", {51, 4, 0, 0, 14, 16, 255}, true, 0, 0, 3600, 0, {}, {}, nullptr},
    {"no_end_decodes_to_the_buffer_end", {53, 1, 2, 54, 4, 10, 0, 0, 1}, false, DHCPOFFER, Ip("10.0.0.1"), 0,
     0, {}, {}, nullptr},
    {"largest_router_list", [] {
         // The largest length a byte can hold: 255 / 4 = 63 addresses, with the last three data
         // bytes left over.
         Bytes b = {3, 255};
         for (int i = 0; i < 255; i++) b.push_back(static_cast<uint8_t>(i));
         b.push_back(255);
         return b;
     }(),
     true, 0, 0, 0, 0,
     [] {
         Addresses a;
         for (uint32_t i = 0; i < 63; i++) {
             // Data byte n has the value n, so address i is made of 4i to 4i + 3; the last one is
             // 248.249.250.251.
             uint8_t b[4] = {uint8_t(4 * i), uint8_t(4 * i + 1), uint8_t(4 * i + 2), uint8_t(4 * i + 3)};
             uint32_t v;
             std::memcpy(&v, b, 4);
             a.push_back(v);
         }
         return a;
     }(),
     {}, nullptr},
};

TEST(DHCPOptionParser, DecodesCraftedOptionAreas) {
    for (const ParseCase& c : PARSE_CASES) {
        SCOPED_TRACE(c.name);
        DHCPOptionParser p;
        EXPECT_EQ(c.result, p.Parse(WithOptions(c.options)));
        EXPECT_EQ(c.messageType, p.messageType);
        EXPECT_EQ(c.serverId, p.serverId);
        EXPECT_EQ(c.leaseTime, p.leaseTime);
        EXPECT_EQ(c.subnetMask, p.subnetMask);
        EXPECT_EQ(c.routers, List(p.routerCount, p.routers));
        EXPECT_EQ(c.dns, List(p.dnsCount, p.dnsServers));
        // Null means that no option 15 came; an option of length zero gives an empty string
        // instead.
        if (c.domain == nullptr)
            EXPECT_EQ(nullptr, p.domainName);
        else
            EXPECT_STREQ(c.domain, p.domainName);
    }
}

TEST(DHCPOptionParser, NewRecordIsZeroAndEmpty) {
    DHCPOptionParser p;
    EXPECT_EQ(0, p.messageType);
    EXPECT_EQ(0u, p.serverId);
    EXPECT_EQ(0u, p.leaseTime);
    EXPECT_EQ(0u, p.subnetMask);
    EXPECT_EQ(0, p.routerCount);
    EXPECT_EQ(nullptr, p.routers);
    EXPECT_EQ(0, p.dnsCount);
    EXPECT_EQ(nullptr, p.dnsServers);
    EXPECT_EQ(nullptr, p.domainName);
}

// An ACK with every decoded option, for the tests of a second parse.
DHCPMessage FullAck() { return WithOptions(PARSE_CASES[1].options); }

TEST(DHCPOptionParser, MissingCookieLeavesTheRecordUntouched) {
    DHCPOptionParser p;
    ASSERT_TRUE(p.Parse(FullAck()));
    // The pointers are kept to show that the same allocations survive, not equal copies of them.
    uint32_t* routers = p.routers;
    uint32_t* dns = p.dnsServers;
    char* domain = p.domainName;

    // Type 2 differs from the ACK already in the record, so decoding in spite of the cookie would
    // show.
    DHCPMessage noCookie = WithOptions({53, 1, 2, 255});
    std::memset(noCookie.bytes + DHCPMessage::OFF_COOKIE, 0, 4);
    EXPECT_FALSE(p.Parse(noCookie));
    EXPECT_EQ(DHCPACK, p.messageType);
    EXPECT_EQ(Ip("10.0.0.1"), p.serverId);
    EXPECT_EQ(3600u, p.leaseTime);
    EXPECT_EQ(Ip("255.255.255.0"), p.subnetMask);
    EXPECT_EQ(routers, p.routers);
    EXPECT_EQ(2, p.routerCount);
    EXPECT_EQ(dns, p.dnsServers);
    EXPECT_EQ(1, p.dnsCount);
    EXPECT_EQ(domain, p.domainName);
    EXPECT_STREQ("corp", p.domainName);
}

TEST(DHCPOptionParser, SecondParseClearsListsAndServerButKeepsOtherScalars) {
    DHCPOptionParser p;
    ASSERT_TRUE(p.Parse(FullAck()));
    // An area with END alone brings no values, so what remains afterwards is what Parse does not
    // reset. A caller that reuses a record finds the old type, lease time and mask when the new
    // message lacks them.
    EXPECT_TRUE(p.Parse(WithOptions({255})));
    EXPECT_EQ(0, p.routerCount);
    EXPECT_EQ(nullptr, p.routers);
    EXPECT_EQ(0, p.dnsCount);
    EXPECT_EQ(nullptr, p.dnsServers);
    EXPECT_EQ(nullptr, p.domainName);
    EXPECT_EQ(0u, p.serverId);
    EXPECT_EQ(DHCPACK, p.messageType);
    EXPECT_EQ(3600u, p.leaseTime);
    EXPECT_EQ(Ip("255.255.255.0"), p.subnetMask);
}

TEST(DHCPOptionParser, ClearReleasesOnlyListsAndText) {
    DHCPOptionParser p;
    ASSERT_TRUE(p.Parse(FullAck()));
    p.Clear();
    EXPECT_EQ(0, p.routerCount);
    EXPECT_EQ(nullptr, p.routers);
    EXPECT_EQ(0, p.dnsCount);
    EXPECT_EQ(nullptr, p.dnsServers);
    EXPECT_EQ(nullptr, p.domainName);
    // Parse resets the server but Clear does not, so after Clear the scalars still describe the
    // last message.
    EXPECT_EQ(Ip("10.0.0.1"), p.serverId);
    EXPECT_EQ(DHCPACK, p.messageType);
}

TEST(DHCPOptionParser, DomainNameKeepsEveryByteAndANul) {
    DHCPOptionParser p;
    ASSERT_TRUE(p.Parse(WithOptions({15, 9, 'c', 'o', 'r', 'p', 0, 'e', 'v', 'i', 'l', 255})));
    ASSERT_NE(nullptr, p.domainName);
    // Ten bytes: the nine of the option and the NUL added after them. A string comparison would
    // stop at the NUL inside, after "corp".
    EXPECT_EQ(0, std::memcmp("corp\0evil", p.domainName, 10));
}

// Options placed at the very end of the buffer.
struct TailCase {
    const char* name;
    Bytes options;
    size_t at;
    // 0 stands for no new type: the DHCPOFFER written at the start of the area must then remain.
    uint8_t messageType;
    uint32_t serverId;
    uint8_t routerCount;
};

TEST(DHCPOptionParser, NeverReadsPastTheBuffer) {
    // Offsets count back from 1471: six bytes at 1466 end on it. In server_value_past_the_end the
    // address would take 1471 to 1474, and in type_value_past_the_end the type would be at 1472,
    // so neither is taken.
    const TailCase cases[] = {
        // 3 4 a.b.c.d ends exactly at 1471: decoded.
        {"list_ending_at_last_byte", {3, 4, 10, 0, 0, 1}, 1466, 0, 0, 1},
        // one byte too long: runs past 1471, not decoded.
        {"list_running_past_the_end", {3, 5, 10, 0, 0, 1}, 1466, 0, 0, 0},
        {"code_without_length", {53}, 1471, 0, 0, 0},
        {"type_value_past_the_end", {53, 0}, 1470, 0, 0, 0},
        {"server_value_past_the_end", {54, 1, 10}, 1469, 0, 0, 0},
        {"server_ending_at_last_byte", {54, 4, 10, 0, 0, 1}, 1466, 0, Ip("10.0.0.1"), 0},
    };
    for (const TailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The options must end on the buffer's last byte, or the case would test PAD bytes instead
        // of the edge.
        ASSERT_EQ(DHCPMessage::SIZE, c.at + c.options.size());
        // Everything before the tail is PAD; a type decoded earlier stays.
        DHCPMessage m = WithOptions(c.options, c.at);
        m.bytes[240] = 53;
        m.bytes[241] = 1;
        m.bytes[242] = DHCPOFFER;
        DHCPOptionParser p;
        // No case holds END, so Parse reports false even where the last option was decoded.
        EXPECT_FALSE(p.Parse(m));
        EXPECT_EQ(c.messageType == 0 ? int(DHCPOFFER) : int(c.messageType), int(p.messageType));
        EXPECT_EQ(c.serverId, p.serverId);
        EXPECT_EQ(c.routerCount, p.routerCount);
    }
}

} // namespace
