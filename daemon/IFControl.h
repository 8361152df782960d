// The daemon's record of one interface it may control, shared by the
// service loop and the interface's lease thread.
#pragma once
#include "dhcp/DHCPMessage.h"
#include "platform/dos/DosCalls.h"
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
    // The current lease's times (lease clock seconds), written by the lease
    // thread after every granted exchange. T1 sets its next timer, T2 and
    // the expiry its timer steps; all four, when it was obtained among
    // them, go to the lease file (OBTAINED=, T1=, T2=, EXPIRY=).
    uint32_t leaseObtained;
    uint32_t renewalTime;   // T1
    uint32_t rebindingTime; // T2
    uint32_t leaseExpiry;
    std::atomic<int32_t> clientState;
    // The address that the lease thread set on the link for its lease; 0
    // while it holds none (INIT). Read by the service loop.
    std::atomic<uint32_t> heldAddress;
    std::atomic<uint32_t> stop; // written by the service loop only
};

// Every field 0: SLOT_FREE.
void ClearSlot(IFControl &slot);
