// The DHCP message: one fixed 1472-byte buffer, used for what is sent and
// for what is received, with accessors for the fields at their offsets.
// Addresses are 4 bytes in network byte order; xid is a native value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

enum : uint8_t {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8,
    DHCPLEASEQUERY = 10,
    DHCPLEASEUNASSIGNED = 11,
    DHCPLEASEUNKNOWN = 12,
    DHCPLEASEACTIVE = 13,
};

// The options this client writes or reads.
enum : uint8_t {
    OPTION_PAD = 0,
    OPTION_SUBNET_MASK = 1,
    OPTION_ROUTER = 3,
    OPTION_DNS = 6,
    OPTION_DOMAIN_NAME = 15,
    OPTION_REQUESTED_ADDRESS = 50,
    OPTION_LEASE_TIME = 51,
    OPTION_MESSAGE_TYPE = 53,
    OPTION_SERVER_ID = 54,
    OPTION_PARAMETER_REQUEST = 55,
    OPTION_END = 255,
};

// At OFF_COOKIE: the options that follow are DHCP options.
inline constexpr uint8_t MAGIC_COOKIE[4] = {99, 130, 83, 99};

enum : int {
    DHCP_STATE_NONE = 0,
    INIT = 1,
    INIT_REBOOT = 2,
    SELECTING = 3,
    RENEWING = 4,
    REBINDING = 5,
    BOUND = 6,
};

// Indexed by message type / client state. MessageTypeName() also names
// the types that have no entry (9, above 13).
extern const char *const MessageTypeNames[14];
extern const char *const ClientStateNames[7];
const char *MessageTypeName(unsigned type);

struct DHCPMessage {
    static constexpr size_t SIZE = 1472;
    static constexpr size_t OFF_OP = 0, OFF_HTYPE = 1, OFF_HLEN = 2, OFF_HOPS = 3, OFF_XID = 4, OFF_SECS = 8,
                            OFF_FLAGS = 10, OFF_CIADDR = 12, OFF_YIADDR = 16, OFF_SIADDR = 20,
                            OFF_GIADDR = 24, OFF_CHADDR = 28, OFF_SNAME = 44, OFF_FILE = 108,
                            OFF_COOKIE = 236, OFF_OPTIONS = 240;

    uint8_t bytes[SIZE];

    uint32_t Get32(size_t offset) const {
        uint32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    }
    void Set32(size_t offset, uint32_t v) { std::memcpy(bytes + offset, &v, 4); }

    uint32_t xid() const { return Get32(OFF_XID); } // native
    void setXid(uint32_t v) { Set32(OFF_XID, v); }
    uint32_t yiaddr() const { return Get32(OFF_YIADDR); } // network order
    uint32_t ciaddr() const { return Get32(OFF_CIADDR); } // network order
    const uint8_t *chaddr() const { return bytes + OFF_CHADDR; }
    // flags bytes as they stand: 0x80, 0x00 is the broadcast flag
    void setFlagsBytes(uint8_t hi, uint8_t lo) {
        bytes[OFF_FLAGS] = hi;
        bytes[OFF_FLAGS + 1] = lo;
    }
};
static_assert(sizeof(DHCPMessage) == 1472, "DHCPMessage is 1472 bytes");

// Fills `message` for `kind` (DHCPDISCOVER, DHCPREQUEST, DHCPRELEASE) from
// `reference` and gives the destination (network order) for port 67.
void BuildMessage(const uint8_t hardwareAddress[6], uint8_t kind, const DHCPMessage &reference,
                  int clientState, DHCPMessage &message, uint32_t &destination);
