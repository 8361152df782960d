/*
 * Keeps one record per interface and turns the whole table into a single line of text for the
 * service manager. Each change overwrites its interface's slot, then rebuilds and sends the full
 * line while the lock is still held, so lines go out in the order of the changes. Step times
 * arrive on the lease clock and are stored as wall-clock times; a slot with state 0 is left out of
 * the text.
 */
#include "daemon/ServiceStatus.h"

#include <cstdio>
#include <mutex>

#include "daemon/LeaseFile.h"
#include "dhcp/DHCPMessage.h"
#include "platform/dos/DosCalls.h"
#include "platform/host/ServiceManager.h"
#include "platform/tcpip/TcpIp.h"

namespace {

// Guards `current`. Send() reads the table without locking, so its callers must already hold this.
std::mutex statusLock;
InterfaceStatus current[tcpip::LAN_COUNT];

std::string WallTime(time_t wall, time_t wallNow) {
    struct tm then, today;
    localtime_r(&wall, &then);
    localtime_r(&wallNow, &today);
    // The day of the year repeats every year, so the year has to match too.
    const bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
    char text[32];
    strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &then);
    return text;
}

// INIT is handled by StatusLineText before this call; REBINDING takes the default, since only
// expiry follows it.
const char *NextStep(int state) {
    switch (state) {
    case BOUND:
        return "renew";
    case RENEWING:
        return "rebind";
    default:
        return "expires";
    }
}

void Send() {
    const std::string line = StatusLineText(current, time(nullptr));
    NotifyServiceStatus(line.c_str());
}

} // namespace

std::string StatusLineText(const InterfaceStatus (&interfaces)[tcpip::LAN_COUNT], time_t wallNow) {
    std::string line;
    for (int n = 0; n < tcpip::LAN_COUNT; n++) {
        const InterfaceStatus &s = interfaces[n];
        if (s.state == 0)
            continue;
        if (!line.empty())
            line += "; ";
        line += "lan" + std::to_string(n) + " " + ClientStateNames[s.state];
        if (s.state == INIT)
            line += " waiting since " + WallTime(s.when, wallNow);
        else
            line += std::string(" ") + tcpip::inet_ntoa(s.address) + " " + NextStep(s.state) + " at " +
                    WallTime(s.when, wallNow);
    }
    return line.empty() ? "no interfaces" : line;
}

void StatusWaiting(int ifNumber) {
    std::lock_guard<std::mutex> hold(statusLock);
    current[ifNumber] = {INIT, 0, time(nullptr)};
    Send();
}

void StatusBound(int ifNumber, uint32_t address, uint32_t renewal) {
    std::lock_guard<std::mutex> hold(statusLock);
    current[ifNumber] = {BOUND, address, static_cast<time_t>(WallClockOf(renewal))};
    Send();
}

// The address stays as StatusBound stored it, so a step must follow a grant.
void StatusStep(int ifNumber, int state, uint32_t nextStep) {
    std::lock_guard<std::mutex> hold(statusLock);
    current[ifNumber].state = state;
    current[ifNumber].when = static_cast<time_t>(WallClockOf(nextStep));
    Send();
}

void StatusGone(int ifNumber) {
    std::lock_guard<std::mutex> hold(statusLock);
    current[ifNumber] = {0, 0, 0};
    Send();
}

void SendStatus() {
    std::lock_guard<std::mutex> hold(statusLock);
    Send();
}
