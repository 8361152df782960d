// The three DHCP exchanges of one interface.
#pragma once
#include "dhcp/DHCPMessage.h"
#include <cstdint>

class DHCPSocks;

uint32_t NewTransactionId();

class DHCPClient {
  public:
    DHCPClient(int ifNumber, DHCPSocks *socks) : ifNumber(ifNumber), socks(socks) {}

    // On success `message` holds the accepted offer, which Request in INIT needs for its xid,
    // address and server identifier.
    int Discover(DHCPMessage &message);
    int Request(DHCPMessage &message, int clientState);
    // Sends only; no reply is awaited.
    int Release(DHCPMessage &message);

    int ifNumber;
    DHCPSocks *socks;
};
