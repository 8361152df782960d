// The daemon: its service loop, and the interface checks and release that
// the loop uses.
#pragma once

class DHCPSocks;
struct IFControl;

namespace DaemonIF {
// The program's daemon role: serves the control pipe (control/DaemonIF.h)
// until CMD_QUIT. Returns the process's exit code: 0 after a quit, 1 when
// the daemon cannot serve.
int Serve();
} // namespace DaemonIF

// Whether lanN (0..8) exists on the stack and may be controlled.
bool IsValidInterface(int n, DHCPSocks &socks);
// Ends the slot's lease thread, sends the DHCPRELEASE, resets the
// interface to 0.0.0.0 and frees the slot.
void ReleaseInterface(IFControl &slot);
