// The names of message types and client states, and the builder of the
// three messages the client sends.
#include "dhcp/DHCPMessage.h"

#include <cstdio>

#include "dhcp/DHCPOptionParser.h"

// The sizes and offsets, for code that takes their address (a reference
// to them, as std::min does).
const size_t DHCPMessage::SIZE;
const size_t DHCPMessage::OFF_OP, DHCPMessage::OFF_HTYPE, DHCPMessage::OFF_HLEN, DHCPMessage::OFF_HOPS,
    DHCPMessage::OFF_XID, DHCPMessage::OFF_SECS, DHCPMessage::OFF_FLAGS, DHCPMessage::OFF_CIADDR,
    DHCPMessage::OFF_YIADDR, DHCPMessage::OFF_SIADDR, DHCPMessage::OFF_GIADDR, DHCPMessage::OFF_CHADDR,
    DHCPMessage::OFF_SNAME, DHCPMessage::OFF_FILE, DHCPMessage::OFF_COOKIE, DHCPMessage::OFF_OPTIONS;

// Types start at 1, so slot 0 holds a label and a type indexes the table directly.
const char *const MessageTypeNames[14] = {
    "DHCP message type string",
    "DHCPDISCOVER",
    "DHCPOFFER",
    "DHCPREQUEST",
    "DHCPDECLINE",
    "DHCPACK",
    "DHCPNAK",
    "DHCPRELEASE",
    "DHCPINFORM",
    nullptr, // type 9 has no name
    "DHCPLEASEQUERY",
    "DHCPLEASEUNASSIGNED",
    "DHCPLEASEUNKNOWN",
    "DHCPLEASEACTIVE",
};

const char *const ClientStateNames[7] = {
    "DHCP Client state string", "INIT", "INIT-REBOOT", "SELECTING", "RENEWING", "REBINDING", "BOUND",
};

// The type may come straight from a received packet, so both the range and the hole at 9 are
// checked before the entry is used.
const char *MessageTypeName(unsigned type) {
    if (type < sizeof MessageTypeNames / sizeof MessageTypeNames[0] && MessageTypeNames[type] != nullptr)
        return MessageTypeNames[type];
    // One buffer per thread: the text of an unknown type lasts until the same thread names another
    // one, so two of them in one log line would read alike.
    thread_local char text[40];
    std::snprintf(text, sizeof text, "unknown message type %u", type);
    return text;
}

namespace {

const uint32_t LIMITED_BROADCAST = 0xFFFFFFFFu;

// Lease time, subnet mask, routers, name servers, domain name; then END.
const uint8_t PARAMETER_REQUEST_AND_END[] = {
    OPTION_PARAMETER_REQUEST, 5,         OPTION_LEASE_TIME, OPTION_SUBNET_MASK, OPTION_ROUTER, OPTION_DNS,
    OPTION_DOMAIN_NAME,       OPTION_END};

// Writes code, length 4 and the address as it lies in memory, and returns the offset after these 6
// bytes. It checks no bounds; the caller must leave room.
size_t PutAddressOption(DHCPMessage &message, size_t at, uint8_t code, uint32_t address) {
    message.bytes[at] = code;
    message.bytes[at + 1] = 4;
    message.Set32(at + 2, address);
    return at + 6;
}

} // namespace

// `message` and `reference` must be different objects: the xid and flags are copied from
// `reference` after `message` has been cleared.
void BuildMessage(const uint8_t hardwareAddress[6], uint8_t kind, const DHCPMessage &reference,
                  int clientState, DHCPMessage &message, uint32_t &destination) {
    // Whatever the scan's end: a reference without options (before the
    // first DISCOVER) leaves the server identifier 0.0.0.0.
    DHCPOptionParser options;
    options.Parse(reference);
    const uint32_t serverId = options.serverId;
    const uint32_t referenceAddress = reference.yiaddr();

    // Leaves ciaddr at 0 unless a branch below sets it, and turns everything behind END into
    // padding, as the full buffer is sent.
    std::memset(message.bytes, 0, DHCPMessage::SIZE);
    message.bytes[DHCPMessage::OFF_OP] = 1;    // BOOTREQUEST
    message.bytes[DHCPMessage::OFF_HTYPE] = 1; // Ethernet
    message.bytes[DHCPMessage::OFF_HLEN] = 6;
    std::memcpy(message.bytes + DHCPMessage::OFF_XID, reference.bytes + DHCPMessage::OFF_XID, 4);
    std::memcpy(message.bytes + DHCPMessage::OFF_FLAGS, reference.bytes + DHCPMessage::OFF_FLAGS, 2);
    std::memcpy(message.bytes + DHCPMessage::OFF_CHADDR, hardwareAddress, 6);
    std::memcpy(message.bytes + DHCPMessage::OFF_COOKIE, MAGIC_COOKIE, 4);

    size_t at = DHCPMessage::OFF_OPTIONS;
    message.bytes[at++] = OPTION_MESSAGE_TYPE;
    message.bytes[at++] = 1;
    message.bytes[at++] = kind;

    destination = LIMITED_BROADCAST;
    // The address is not yet the client's own, so it travels as an option with ciaddr 0, and the
    // server identifier tells the listening servers whose offer was taken.
    if (kind == DHCPREQUEST && clientState == INIT) {
        at = PutAddressOption(message, at, OPTION_REQUESTED_ADDRESS, referenceAddress);
        at = PutAddressOption(message, at, OPTION_SERVER_ID, serverId);
    } else if (kind == DHCPREQUEST && clientState == RENEWING) {
        message.Set32(DHCPMessage::OFF_CIADDR, referenceAddress);
        // Renewal goes to the granting server alone, so `reference` must still carry that server's
        // identifier; without one the destination would be 0.0.0.0.
        destination = serverId;
    } else if (kind == DHCPREQUEST && clientState == REBINDING) {
        // Rebinding keeps the broadcast destination and names no server, so another server can
        // answer too.
        message.Set32(DHCPMessage::OFF_CIADDR, referenceAddress);
    } else if (kind == DHCPRELEASE) {
        at = PutAddressOption(message, at, OPTION_SERVER_ID, serverId);
        message.Set32(DHCPMessage::OFF_CIADDR, referenceAddress);
        destination = serverId;
    }
    // The longest case is the INIT request: 240 + 3 + 6 + 6 puts `at` at 255, and these 8 bytes
    // end at 263, well inside the 1472.
    std::memcpy(message.bytes + at, PARAMETER_REQUEST_AND_END, sizeof PARAMETER_REQUEST_AND_END);
}
