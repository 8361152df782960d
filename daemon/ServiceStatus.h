// The daemon's one status line for the service manager (systemctl status):
// the state of every interface it controls, with its address and when the
// next step falls, or since when it waits for a lease.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/tcpip/TcpIp.h"

// What the line says about one interface; state 0: not controlled.
struct InterfaceStatus {
    int state;        // INIT, BOUND, RENEWING or REBINDING
    uint32_t address; // network order; for the states with a lease
    time_t when;      // wall clock: INIT since when, otherwise the next step
};

// "lan0 BOUND 10.77.0.57 renew at 18:40:12; lan1 INIT waiting since
// 18:10:02", times in local wall-clock time (with the date when it is not
// today's); "no interfaces" when none is controlled.
std::string StatusLineText(const InterfaceStatus (&interfaces)[tcpip::LAN_COUNT], time_t wallNow);

// Each changes one interface's part and sends the whole line again (times
// on the lease clock, shown in wall-clock time as they are at the change):
// waiting in INIT from now on, a lease granted (BOUND), a timer step of
// that lease (RENEWING, REBINDING), not controlled.
void StatusWaiting(int ifNumber);
void StatusBound(int ifNumber, uint32_t address, uint32_t renewal);
void StatusStep(int ifNumber, int state, uint32_t nextStep);
void StatusGone(int ifNumber);

// Sends the line as it stands.
void SendStatus();
