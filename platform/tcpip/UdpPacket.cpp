/*
 * Turns raw IPv4 bytes into a checked view of a UDP datagram, builds such packets, and works out
 * how far a payload's zero padding can be cut for a link. Parsing and building share the checksum
 * helpers: ChecksumAdd can be chained over several pieces, and ChecksumFold ends the chain.
 * Addresses are copied byte for byte and so stay in network order, while ports and lengths are
 * converted to and from host order.
 */
#include "platform/tcpip/UdpPacket.h"
#include <cstring>

namespace {

uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Write16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

const uint8_t PROTOCOL_UDP = 17;

// The UDP checksum's pseudo header: addresses, protocol, UDP length.
uint32_t PseudoHeaderSum(const uint8_t *addresses, uint16_t udpLength) {
    uint8_t tail[4] = {0, PROTOCOL_UDP, 0, 0};
    Write16(tail + 2, udpLength);
    return ChecksumAdd(ChecksumAdd(0, addresses, 8), tail, 4);
}

} // namespace

uint32_t ChecksumAdd(uint32_t sum, const uint8_t *data, size_t length) {
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += Read16(data + i);
    // An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
    // Only the last piece of a chained sum may therefore have an odd length.
    if (i < length)
        sum += static_cast<uint32_t>(data[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Data summed together with its own correct checksum gives 0xFFFF, so the result here is 0, which
// is what ParseUdpPacket tests for.
uint16_t ChecksumFold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

bool ParseUdpPacket(const uint8_t *packet, size_t length, bool checkUdpChecksum, UdpDatagram &out) {
    if (length < IPV4_HEADER_SIZE || (packet[0] >> 4) != 4)
        return false;
    size_t headerLength = (packet[0] & 0x0F) * 4u;
    size_t totalLength = Read16(packet + 2);
    // The buffer may be longer than the packet, as with link padding; bytes past totalLength are
    // ignored.
    if (headerLength < IPV4_HEADER_SIZE || totalLength < headerLength + UDP_HEADER_SIZE ||
        totalLength > length)
        return false;
    if (packet[9] != PROTOCOL_UDP)
        return false;
    // The mask leaves out the don't-fragment bit (0x4000), so packets that carry it are accepted.
    if (Read16(packet + 6) & 0x3FFF) // more fragments, or not the first one
        return false;
    if (ChecksumFold(ChecksumAdd(0, packet, headerLength)) != 0)
        return false;

    const uint8_t *udp = packet + headerLength;
    size_t udpLength = Read16(udp + 4);
    if (udpLength < UDP_HEADER_SIZE || udpLength > totalLength - headerLength)
        return false;
    if (checkUdpChecksum && Read16(udp + 6) != 0) {
        uint32_t sum = PseudoHeaderSum(packet + 12, static_cast<uint16_t>(udpLength));
        if (ChecksumFold(ChecksumAdd(sum, udp, udpLength)) != 0)
            return false;
    }
    // `out` is written only after every check has passed; a rejected packet leaves it unchanged.
    std::memcpy(&out.source, packet + 12, 4);
    std::memcpy(&out.destination, packet + 16, 4);
    out.sourcePort = Read16(udp);
    out.destinationPort = Read16(udp + 2);
    out.payload = udp + UDP_HEADER_SIZE;
    out.payloadLength = udpLength - UDP_HEADER_SIZE;
    return true;
}

size_t BuildUdpPacket(uint8_t *out, size_t capacity, uint32_t source, uint32_t destination,
                      uint16_t sourcePort, uint16_t destinationPort, uint16_t id, const void *payload,
                      size_t payloadLength) {
    size_t total = IPV4_HEADER_SIZE + UDP_HEADER_SIZE + payloadLength;
    if (total > capacity || total > 0xFFFF)
        return 0;
    uint8_t *ip = out;
    std::memset(ip, 0, IPV4_HEADER_SIZE + UDP_HEADER_SIZE);
    ip[0] = 0x45;
    Write16(ip + 2, static_cast<uint16_t>(total));
    Write16(ip + 4, id);
    ip[8] = 64;
    ip[9] = PROTOCOL_UDP;
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    // Summed while the checksum field is still zero from the memset, and after all other header
    // fields are set.
    Write16(ip + 10, ChecksumFold(ChecksumAdd(0, ip, IPV4_HEADER_SIZE)));

    uint8_t *udp = ip + IPV4_HEADER_SIZE;
    uint16_t udpLength = static_cast<uint16_t>(UDP_HEADER_SIZE + payloadLength);
    Write16(udp, sourcePort);
    Write16(udp + 2, destinationPort);
    Write16(udp + 4, udpLength);
    std::memcpy(udp + UDP_HEADER_SIZE, payload, payloadLength);
    uint16_t check = ChecksumFold(ChecksumAdd(PseudoHeaderSum(ip + 12, udpLength), udp, udpLength));
    Write16(udp + 6, check == 0 ? 0xFFFF : check); // 0 would mean "no checksum"
    return total;
}

size_t LengthForLink(const uint8_t *payload, size_t length, size_t room) {
    if (length <= room)
        return length;
    size_t used = length;
    while (used > 0 && payload[used - 1] == 0)
        --used;
    size_t shortest = length < SHORTEST_TRIMMED ? length : SHORTEST_TRIMMED;
    // With length 548 and room 500, data ending at 400 gives 500, but data ending at 520 gives
    // 520, which does not fit.
    size_t result = room;
    if (result < used)
        result = used;
    if (result < shortest)
        result = shortest;
    return result;
}
