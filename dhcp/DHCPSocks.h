// The daemon's two UDP sockets and the send, drain, receive and screening
// of DHCP messages.
#pragma once
#include "dhcp/DHCPMessage.h"
#include <cstdint>

class DHCPSocks {
  public:
    DHCPSocks();
    ~DHCPSocks();
    DHCPSocks(const DHCPSocks &) = delete;
    DHCPSocks &operator=(const DHCPSocks &) = delete;

    static int SetLimitedBroadcast(int socket, const char *role);
    void GetHardwareAddress(int ifNumber, uint8_t hardwareAddress[6]);
    uint32_t GetInterfaceAddress(int ifNumber);
    int SendMessage(int ifNumber, uint8_t kind, const DHCPMessage &reference, int clientState);
    void DrainReplies(int ifNumber);
    int ReceiveReply(DHCPMessage &buffer, int milliseconds, uint32_t &senderAddress,
                     uint32_t &arrivalAddress);
    // 0 to accept the reply, -1 to reject it; a rejection is logged on its
    // "Ooops" line unless `logRejection` is false.
    int CheckReply(int ifNumber, const DHCPMessage &reply, uint32_t senderAddress, uint32_t arrivalAddress,
                   uint32_t interfaceAddress, uint8_t expectedKind, uint32_t expectedXid,
                   bool logRejection = true);

    bool ok = false;
    // Opened and set up first ("server" in its set-up messages), and used
    // by nothing after: no message leaves through it.
    int sendSocket = -1;
    // Bound to the client port ("client"): every message leaves through it
    // (a server answers a renewal at the port that it came from), every
    // reply is read from it, every interface query is asked on it.
    int receiveSocket = -1;
};
