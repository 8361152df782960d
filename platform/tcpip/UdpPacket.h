// IPv4/UDP packets as they cross a packet socket: checked on the way in,
// built on the way out. Addresses are in network order, ports in host order.
#pragma once
#include <cstddef>
#include <cstdint>

struct UdpDatagram {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    const uint8_t *payload = nullptr;
    size_t payloadLength = 0;
};

const size_t IPV4_HEADER_SIZE = 20;
const size_t UDP_HEADER_SIZE = 8;

// One's-complement sum of 16-bit words, as the IPv4 and UDP checksums use it.
uint32_t ChecksumAdd(uint32_t sum, const uint8_t *data, size_t length);
uint16_t ChecksumFold(uint32_t sum);

// Accepts a whole, unfragmented IPv4 packet carrying UDP whose header
// checksum, lengths and (unless checkUdpChecksum is false, or the sender
// sent none) UDP checksum are sound; `out` then points into `packet`.
bool ParseUdpPacket(const uint8_t *packet, size_t length, bool checkUdpChecksum, UdpDatagram &out);

// Writes an IPv4 header (no options, TTL 64) and a UDP header with its
// checksum, followed by the payload, into `out`. Returns the packet's length,
// or 0 when it does not fit into `capacity` or into one IPv4 packet.
size_t BuildUdpPacket(uint8_t *out, size_t capacity, uint32_t source, uint32_t destination,
                      uint16_t sourcePort, uint16_t destinationPort, uint16_t id, const void *payload,
                      size_t payloadLength);

// The shortest a DHCP message may become when it is cut to fit a link: the
// BOOTP minimum.
const size_t SHORTEST_TRIMMED = 300;

// How much of a datagram of `length` bytes to send on a link that carries at
// most `room` bytes of UDP payload: all of it when it fits; otherwise
// without as many of its trailing zero bytes (a DHCP message's padding after
// its END option) as it takes to fit, never below SHORTEST_TRIMMED and never
// into a non-zero byte. A result above `room` means that it cannot fit.
size_t LengthForLink(const uint8_t *payload, size_t length, size_t room);
