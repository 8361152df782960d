// The decoded options of one DHCP message. Owns its lists and text.
#pragma once
#include "dhcp/DHCPMessage.h"
#include <cstdint>

class DHCPOptionParser {
  public:
    DHCPOptionParser() = default;
    ~DHCPOptionParser() { Clear(); }
    DHCPOptionParser(const DHCPOptionParser &) = delete;
    DHCPOptionParser &operator=(const DHCPOptionParser &) = delete;

    // true when the scan ended at END; false when the cookie is missing
    // (the record is then left exactly as it was).
    bool Parse(const DHCPMessage &message);
    void Clear();

    uint8_t messageType = 0;
    uint32_t serverId = 0;   // network order
    uint32_t leaseTime = 0;  // host order
    uint32_t subnetMask = 0; // network order
    uint8_t routerCount = 0;
    uint32_t *routers = nullptr;
    uint8_t dnsCount = 0;
    uint32_t *dnsServers = nullptr;
    char *domainName = nullptr;
};
