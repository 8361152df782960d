/*
 * Resets a slot's fields but frees nothing: the caller must first have ended any lease thread and
 * deleted the client, whose pointer is lost here.
 */
#include "daemon/IFControl.h"
#include <cstring>

void ClearSlot(IFControl &slot) {
    slot.mutex = 0;
    slot.client = nullptr;
    slot.ifNumber = 0;
    slot.threadId = 0;
    slot.ipOnly = 0;
    slot.waitSeconds = 0;
    slot.slotState = SLOT_FREE;
    std::memset(slot.message.bytes, 0, sizeof slot.message.bytes);
    slot.leaseObtained = 0;
    slot.renewalTime = 0;
    slot.rebindingTime = 0;
    slot.leaseExpiry = 0;
    slot.clientState = 0;
    slot.heldAddress = 0;
    slot.stop = 0;
}
