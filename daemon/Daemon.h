// The daemon's interface checks and release, used by its service loop.
#pragma once

class DHCPSocks;
struct IFControl;

// Whether lanN (0..8) exists on the stack and may be controlled.
bool IsValidInterface(int n, DHCPSocks &socks);
// Ends the slot's lease thread, sends the DHCPRELEASE, resets the
// interface to 0.0.0.0 and frees the slot.
void ReleaseInterface(IFControl &slot);
