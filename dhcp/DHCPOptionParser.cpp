// Decodes the options of one DHCP message. The bytes come from the
// network: every read is checked against the end of the buffer first.
#include "dhcp/DHCPOptionParser.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>

namespace {

// Replaces `list` with the whole 4-byte groups of `data`; a remainder of
// 1 to 3 bytes is ignored.
void TakeAddressList(const uint8_t *data, unsigned length, uint8_t &count, uint32_t *&list) {
    delete[] list;
    list = nullptr;
    count = 0;
    unsigned n = length / 4;
    if (n == 0)
        return;
    list = new (std::nothrow) uint32_t[n];
    if (list == nullptr)
        return;
    std::memcpy(list, data, n * 4);
    count = static_cast<uint8_t>(n);
}

} // namespace

void DHCPOptionParser::Clear() {
    delete[] routers;
    routers = nullptr;
    routerCount = 0;
    delete[] dnsServers;
    dnsServers = nullptr;
    dnsCount = 0;
    delete[] domainName;
    domainName = nullptr;
}

bool DHCPOptionParser::Parse(const DHCPMessage &message) {
    const uint8_t *bytes = message.bytes;
    const size_t end = DHCPMessage::SIZE;
    if (std::memcmp(bytes + DHCPMessage::OFF_COOKIE, MAGIC_COOKIE, 4) != 0)
        return false;

    Clear();
    serverId = 0;

    size_t at = DHCPMessage::OFF_OPTIONS;
    while (at < end) {
        const uint8_t code = bytes[at];
        if (code == OPTION_END)
            return true;
        if (code == OPTION_PAD) {
            at++;
            continue;
        }
        if (at + 1 >= end)
            break;
        const unsigned length = bytes[at + 1];
        const size_t data = at + 2;
        if (data + length > end)
            break; // runs past the buffer: not decoded
        // The scalar options take their value from the first data bytes,
        // whatever the length says; those bytes must lie in the buffer too.
        switch (code) {
        case OPTION_SUBNET_MASK:
            if (data + 4 > end)
                return false;
            subnetMask = message.Get32(data);
            break;
        case OPTION_ROUTER:
            TakeAddressList(bytes + data, length, routerCount, routers);
            break;
        case OPTION_DNS:
            TakeAddressList(bytes + data, length, dnsCount, dnsServers);
            break;
        case OPTION_DOMAIN_NAME:
            delete[] domainName;
            domainName = new (std::nothrow) char[length + 1];
            if (domainName != nullptr) {
                std::memcpy(domainName, bytes + data, length);
                domainName[length] = '\0';
            }
            break;
        case OPTION_LEASE_TIME:
            if (data + 4 > end)
                return false;
            leaseTime = ntohl(message.Get32(data));
            break;
        case OPTION_MESSAGE_TYPE:
            if (data + 1 > end)
                return false;
            messageType = bytes[data];
            break;
        case OPTION_SERVER_ID:
            if (data + 4 > end)
                return false;
            serverId = message.Get32(data);
            break;
        default:
            break;
        }
        at = data + length;
    }
    // The buffer ended without END.
    return false;
}
