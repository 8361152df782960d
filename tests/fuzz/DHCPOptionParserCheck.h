// Feeds one input to the option decoder and the builder and checks what
// must hold for any input. The input is the message from the magic cookie
// on (offset 236); the rest of the buffer is zero. Shared by the fuzz
// target and the unit test that replays the corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dhcp/DHCPOptionParser.h"

namespace fuzzcheck {

inline void Require(bool condition) {
    if (!condition) std::abort();
}

inline void CheckRecord(const DHCPOptionParser& p) {
    Require((p.routerCount == 0) == (p.routers == nullptr));
    Require((p.dnsCount == 0) == (p.dnsServers == nullptr));
    Require(p.routerCount <= 63 && p.dnsCount <= 63);
    volatile uint32_t sum = 0; // every stored address is read (bounds checked)
    for (unsigned i = 0; i < p.routerCount; i++) sum = sum + p.routers[i];
    for (unsigned i = 0; i < p.dnsCount; i++) sum = sum + p.dnsServers[i];
    if (p.domainName != nullptr) Require(std::strlen(p.domainName) <= 255);
}

inline void CheckInput(const uint8_t* data, size_t size) {
    DHCPMessage message;
    std::memset(message.bytes, 0, sizeof message.bytes);
    const size_t room = DHCPMessage::SIZE - DHCPMessage::OFF_COOKIE;
    std::memcpy(message.bytes + DHCPMessage::OFF_COOKIE, data, size < room ? size : room);

    // A record that already holds lists and text, as on a second reply.
    static const uint8_t FULL[] = {99, 130, 83, 99, 53, 1, 5, 54, 4, 10, 0, 0, 1, 3, 8, 10, 0, 0, 1, 10, 0, 0,
                                   2, 6, 4, 10, 0, 0, 53, 15, 4, 'c', 'o', 'r', 'p', 255};
    DHCPMessage full;
    std::memset(full.bytes, 0, sizeof full.bytes);
    std::memcpy(full.bytes + DHCPMessage::OFF_COOKIE, FULL, sizeof FULL);
    DHCPOptionParser p;
    Require(p.Parse(full));

    const bool cookie = std::memcmp(message.bytes + DHCPMessage::OFF_COOKIE, FULL, 4) == 0;
    const bool ended = p.Parse(message);
    Require(cookie || !ended);
    if (!cookie) Require(p.routerCount == 2 && p.dnsCount == 1 && p.domainName != nullptr);
    CheckRecord(p);

    DHCPOptionParser fresh;
    Require(fresh.Parse(message) == ended);
    CheckRecord(fresh);

    // Whatever the reference, each message the client sends is whole.
    const uint8_t hw[6] = {2, 0, 0, 0, 0, 1};
    const struct { uint8_t kind; int state; size_t end; } sends[] = {
        {DHCPDISCOVER, 0, 250}, {DHCPREQUEST, INIT, 262}, {DHCPREQUEST, RENEWING, 250},
        {DHCPREQUEST, REBINDING, 250}, {DHCPRELEASE, 0, 256},
    };
    for (const auto& s : sends) {
        DHCPMessage out;
        uint32_t destination;
        BuildMessage(hw, s.kind, message, s.state, out, destination);
        Require(out.bytes[s.end] == 255);
        for (size_t i = s.end + 1; i < DHCPMessage::SIZE; i++) Require(out.bytes[i] == 0);
        DHCPOptionParser back;
        Require(back.Parse(out) && back.messageType == s.kind);
    }
}

} // namespace fuzzcheck
