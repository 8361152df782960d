// Inside the platform layer: the stack's control requests, one function
// per request, called by tcpip::ioctl.
#pragma once

namespace tcpip {
int AddInterfaceRouteRequest(const void *interfaceRoute);          // SIOCADDRTIF_STACK
int InterfaceRequest(int s, unsigned long request, void *ifreq32); // the five interface requests
int InterfaceTableRequest(int s, void *table, int length);         // SIOSTATAT_STACK

// Brings the client port's receivers up to date with the links that
// deliver; called when an interface is held down or let up.
void RefreshReceivers();

// soclose calls it before closing s: drops what the layer keeps for s.
void ForgetSocket(int s);
} // namespace tcpip
