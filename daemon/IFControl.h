// The daemon's record of one interface it may control, shared by the
// service loop and the interface's lease thread.
#pragma once
#include "dhcp/DHCPMessage.h"
#include "platform/DosCalls.h"
#include <atomic>
#include <cstdint>

class DHCPClient;

enum : uint32_t { SLOT_FREE = 0, SLOT_CONFIGURING = 1, SLOT_CONFIGURED = 2 };

struct IFControl {
    HMTX mutex;
    DHCPClient *client;
    int32_t ifNumber;
    TID threadId;
    uint32_t ipOnly;
    int32_t waitSeconds;
    std::atomic<uint32_t> slotState; // written by the lease thread once it runs
    DHCPMessage message;
    uint32_t leaseObtained;
    uint32_t renewalTime;
    uint32_t rebindingTime;
    uint32_t leaseExpiry;
    std::atomic<int32_t> clientState;
    std::atomic<uint32_t> stop; // written by the service loop only
};

// Every field 0: SLOT_FREE.
void ClearSlot(IFControl &slot);
