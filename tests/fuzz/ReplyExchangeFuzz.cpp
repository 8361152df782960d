// libFuzzer target for everything a received datagram meets: the receive,
// the screening and the decoding, inside a whole exchange (Discover, or
// Request in INIT, RENEWING or REBINDING) over a stack without a network
// (FakeStack). Input:
//   byte 0, bits 0-1: Discover, Request in INIT, in RENEWING, in REBINDING
//           bit 2: the interface holds 10.0.0.5 (otherwise no address)
//           bit 3: the datagrams arrive through another interface
//           bit 4: the server puts the transaction id it was sent into
//                  every datagram of 8 bytes or more
//           bit 5: the first datagram was waiting before the exchange
//   then up to 16 datagrams, each a 2-byte length (little endian, the low
//   11 bits: up to 2047 bytes) and that many bytes, or what is left.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "FakeStack.h"
#include "dhcp/DHCPClient.h"
#include "dhcp/DHCPOptionParser.h"
#include "dhcp/DHCPSocks.h"

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// The caller's message before the exchange: nothing yet (Discover), the
// accepted offer (Request in INIT) or the last acknowledgement; a datagram
// must never be taken for what it borrows from these bytes.
void Reference(DHCPMessage& m, int exchange)
{
    std::memset(m.bytes, 0, DHCPMessage::SIZE);
    m.setXid(0x2a);
    if (exchange == 0)
        return;
    m.bytes[0] = 2;
    m.bytes[1] = 1;
    m.bytes[2] = 6;
    m.Set32(DHCPMessage::OFF_YIADDR, Address(10, 0, 0, 5));
    fakestack::HardwareAddress(0, m.bytes + DHCPMessage::OFF_CHADDR);
    const uint8_t options[] = {99, 130, 83, 99, 53, 1, exchange == 1 ? DHCPOFFER : DHCPACK, 54, 4, 10, 0, 0, 1,
                               51, 4, 0, 0, 14, 16, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 1,
                               6, 4, 10, 0, 0, 1, 15, 4, 'c', 'o', 'r', 'p', 255};
    std::memcpy(m.bytes + DHCPMessage::OFF_COOKIE, options, sizeof options);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

bool IsHostAddress(uint32_t address)
{
    const uint8_t first = reinterpret_cast<const uint8_t*>(&address)[0];
    return address != 0 && first != 127 && first < 224;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int exchange = data[0] & 3;
    const bool elsewhere = (data[0] & 8) != 0;
    fakestack::Reset();
    fakestack::State& stack = fakestack::Stack();
    stack.interfaceAddress = (data[0] & 4) ? Address(10, 0, 0, 5) : 0;
    stack.echoXid = (data[0] & 16) != 0;
    for (size_t at = 1; at < size && stack.waiting.size() < 40;) {
        size_t length = size - at;
        if (length >= 2) {
            const size_t declared = (data[at] | data[at + 1] << 8) & 0x7FF;
            at += 2;
            length = declared < size - at ? declared : size - at;
        }
        fakestack::Datagram d;
        d.bytes.assign(data + at, data + at + length);
        d.sender = Address(10, 0, 0, 1);
        d.arrival = elsewhere ? Address(10, 0, 1, 5) : stack.interfaceAddress;
        stack.waiting.push_back(d);
        at += length;
    }
    stack.stale = (data[0] & 32) != 0 && !stack.waiting.empty() ? 1 : 0;

    DHCPSocks socks;
    Require(socks.ok);
    DHCPClient client(0, &socks);
    DHCPMessage message;
    Reference(message, exchange);
    DHCPMessage before = message;
    const int states[] = {0, INIT, RENEWING, REBINDING};
    const int rc = exchange == 0 ? client.Discover(message) : client.Request(message, states[exchange]);
    const uint8_t expectedKind = exchange == 0 ? DHCPOFFER : DHCPACK;

    // One message out, whole, carrying the id the exchange waits for.
    Require(rc == 0 || rc == -1);
    Require(stack.sent.size() == 1 && stack.sent[0].size() == DHCPMessage::SIZE);
    uint32_t xid;
    std::memcpy(&xid, stack.sent[0].data() + DHCPMessage::OFF_XID, 4);
    Require(message.xid() == xid || rc == 0);

    // Every log call is one line. The first LOGGED rejected datagrams have
    // exactly one "Ooops" line and a new wait each; the rest are counted on
    // one line at the end. The time-out ends an exchange without reply.
    const size_t LOGGED = 16;
    const size_t received = stack.read - stack.stale;
    const size_t rejected = received - (rc == 0 ? 1 : 0);
    const size_t waited = received + (rc == 0 ? 0 : 1);
    size_t ooops = 0, counted = 0, waits = 0, timeouts = 0, discarded = 0;
    for (const std::string& line : stack.log) {
        Require(!line.empty() && line.find('\n') == line.size() - 1);
        ooops += StartsWith(line, "lan0 : Ooops, received ") && line.find(". Ignore.\n") == line.size() - 10;
        counted += line == "lan0 : Ooops, received " + std::to_string(rejected - LOGGED) +
                               " more replies not logged one by one. Ignore.\n";
        waits += StartsWith(line, "lan0 : Waiting ");
        timeouts += line == "select() 5 seconds timed out\n";
        discarded += line == "lan0 : Discarded 1 stale replies\n";
    }
    Require(discarded == stack.stale);
    Require(ooops == std::min(rejected, LOGGED) + counted);
    Require(counted == (rejected > LOGGED ? 1u : 0u));
    Require(waits == std::min(waited, LOGGED + 1));
    Require(timeouts == (rc == 0 ? 0u : 1u));
    Require(stack.log.size() == 1 + discarded + ooops + waits + timeouts); // and the sending line
    if (counted)
        Require(stack.log.back().find(" more replies not logged one by one. Ignore.\n") != std::string::npos);

    if (rc == 0) {
        // Taken for what the datagram itself holds: our hardware address,
        // the id, the cookie and option 53 lie within it; the message is the
        // datagram, cut at 1472 bytes, and zeros after it.
        const std::vector<uint8_t>& d = stack.waiting[stack.read - 1].bytes;
        const size_t taken = d.size() < DHCPMessage::SIZE ? d.size() : DHCPMessage::SIZE;
        Require(taken >= DHCPMessage::OFF_OPTIONS + 3);
        Require(std::memcmp(message.bytes, d.data(), taken) == 0);
        for (size_t i = taken; i < DHCPMessage::SIZE; ++i)
            Require(message.bytes[i] == 0);
        uint8_t hardwareAddress[6];
        fakestack::HardwareAddress(0, hardwareAddress);
        Require(std::memcmp(message.chaddr(), hardwareAddress, 6) == 0);
        Require(message.xid() == xid && !elsewhere);
        DHCPOptionParser options;
        options.Parse(message);
        Require(options.messageType == expectedKind && IsHostAddress(message.yiaddr()));
        // The next exchange and the release are built from it.
        DHCPMessage next;
        uint32_t destination;
        BuildMessage(hardwareAddress, DHCPREQUEST, message, RENEWING, next, destination);
        BuildMessage(hardwareAddress, DHCPRELEASE, message, 0, next, destination);
    } else {
        // Nothing taken: the caller's message as it was, but for the id and
        // the flags that the exchange wrote.
        std::memcpy(before.bytes + DHCPMessage::OFF_XID, message.bytes + DHCPMessage::OFF_XID, 4);
        before.setFlagsBytes(message.bytes[DHCPMessage::OFF_FLAGS], message.bytes[DHCPMessage::OFF_FLAGS + 1]);
        Require(std::memcmp(before.bytes, message.bytes, DHCPMessage::SIZE) == 0);
    }
    return 0;
}
