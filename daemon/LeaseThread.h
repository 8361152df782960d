// The worker that obtains and keeps the lease of one interface.
#pragma once

struct IFControl;

// Thread procedure; its argument is the interface's IFControl slot.
// Returns once the slot's stop word is set.
void LeaseThread(void *slot);
