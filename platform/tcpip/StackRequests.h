// Inside the platform layer: the stack's control requests, one function
// per request (called by tcpip::ioctl), and what the requests and the
// datagram calls tell each other.
#pragma once

namespace tcpip {
int AddInterfaceRouteRequest(const void *interfaceRoute);          // SIOCADDRTIF_STACK
int InterfaceRequest(int s, unsigned long request, void *ifreq32); // the five interface requests
int InterfaceTableRequest(int s, void *table, int length);         // SIOSTATAT_STACK

// Whether the interface requests hold the interface ifIndex down (set-flags
// without bit 0), whatever state its Linux link is in; read by the
// datagram calls.
bool HeldDown(int ifIndex);

// Two hooks into the datagram calls' state (SocketExtras.h). When an
// interface is held down or let up: brings the client port's receivers up
// to date with the links that deliver.
void RefreshReceivers();
// soclose calls it before closing s: drops what the layer keeps for s.
void ForgetSocket(int s);
} // namespace tcpip
