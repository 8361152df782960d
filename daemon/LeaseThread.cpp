#include "daemon/LeaseThread.h"

#include <memory>

#include "control/DaemonIFSem.h"
#include "daemon/IFControl.h"
#include "daemon/LeaseFile.h"
#include "daemon/LeaseTimer.h"
#include "daemon/ServiceStatus.h"
#include "dhcp/DHCPClient.h"
#include "dhcp/DHCPOptionParser.h"
#include "dhcp/LeaseReach.h"
#include "log/LogPrintf.h"
#include "netconf/IFConfig.h"
#include "netconf/ResolverFile.h"
#include "netconf/Router.h"
#include "platform/host/SettableTimes.h"
#include "platform/tcpip/AddressWatch.h"
#include "platform/tcpip/TcpIp.h"

namespace {

const int NOT_SAVED = -1;
const uint32_t ZERO_ADDRESS = 0;
const uint32_t HOST_MASK = 0xFFFFFFFF;

// Before a DISCOVER: the interface starts from 0.0.0.0, and every other
// interface without an address is held down in the stack's own view (its
// Linux link stays up: platform/tcpip/StackInterfaces.cpp), so the limited
// broadcast leaves through this interface alone and nothing that arrives
// on the others is delivered.
void PrepareInterfaces(int n, IFConfig &ifconfig, int32_t savedFlags[IF_COUNT]) {
    uint32_t address = 0;
    if (ifconfig.GetAddress(&address) != 0 || address != ZERO_ADDRESS)
        ifconfig.SetAddress(ZERO_ADDRESS, HOST_MASK);

    for (int i = 0; i < IF_COUNT; i++) {
        savedFlags[i] = NOT_SAVED;
        IFConfig other(i);
        int32_t flags = 0;
        if (other.GetAddress(&address) == 0 && address == ZERO_ADDRESS && other.GetFlags(&flags) == 0) {
            savedFlags[i] = flags;
            // This interface is let up right below: holding it down first
            // would only make the receivers drop it and take it back.
            if (i != n)
                other.SetFlags(flags & ~IF_FLAG_UP);
        }
    }
    if (savedFlags[n] != NOT_SAVED)
        ifconfig.SetFlags(savedFlags[n] | IF_FLAG_UP);
}

void RestoreFlags(const int32_t savedFlags[IF_COUNT]) {
    for (int i = 0; i < IF_COUNT; i++) {
        if (savedFlags[i] != NOT_SAVED) {
            IFConfig other(i);
            other.SetFlags(savedFlags[i]);
        }
    }
}

// The flags that an INIT pass holds down, put back by RestoreFlags on every
// way out of the pass. Nothing is saved outside INIT passes.
struct SavedFlags {
    int32_t flags[IF_COUNT];
    SavedFlags() {
        for (int32_t &f : flags)
            f = NOT_SAVED;
    }
    ~SavedFlags() { RestoreFlags(flags); }
    SavedFlags(const SavedFlags &) = delete;
    SavedFlags &operator=(const SavedFlags &) = delete;
};

void LogConfiguration(const IFControl &slot, const DHCPOptionParser &options) {
    const int n = slot.ifNumber;
    LogPrintf("lan%d : IP configurations\n", n);
    LogPrintf("\tIP address = %s\n", tcpip::inet_ntoa(slot.message.yiaddr()));
    LogPrintf("\tSubnet mask = %s\n", tcpip::inet_ntoa(options.subnetMask));
    LogPrintf("\tLease times = %lu seconds\n", static_cast<unsigned long>(options.leaseTime));
    if (!slot.ipOnly) {
        LogPrintf("\tRouters\n");
        for (int k = 0; k < options.routerCount; k++)
            LogPrintf("\t\tno. %d = %s\n", k + 1, tcpip::inet_ntoa(options.routers[k]));
        LogPrintf("\tDNS servers\n");
        for (int k = 0; k < options.dnsCount; k++)
            LogPrintf("\t\tno. %d = %s\n", k + 1, tcpip::inet_ntoa(options.dnsServers[k]));
        LogPrintf("\tDomain name = %s\n", options.domainName);
    }
    LogPrintf("\tDHCP server = %s\n", tcpip::inet_ntoa(options.serverId));
}

// false when the address could not be set: then nothing else of the lease
// is applied either.
bool ApplyLease(IFControl &slot, IFConfig &ifconfig, Router &router, const DHCPOptionParser &options,
                int32_t savedFlags[IF_COUNT]) {
    const int n = slot.ifNumber;
    if (ifconfig.SetAddress(slot.message.yiaddr(), options.subnetMask) != 0)
        return false;
    if (savedFlags[n] != NOT_SAVED)
        savedFlags[n] |= IF_FLAG_UP;
    if (!slot.ipOnly) {
        // A route that cannot be added is logged, and the lease kept.
        for (int k = 0; k < options.routerCount; k++) {
            if (router.AddRoute(ZERO_ADDRESS, options.routers[k]) != 0)
                LogPrintf("lan%d : ioctl(SIOCADDRT) for router %s failed : %s\n", n,
                          tcpip::inet_ntoa(options.routers[k]), tcpip::sock_strerror(tcpip::sock_errno()));
        }
        WriteResolverFile(options.domainName, options.dnsCount, options.dnsServers);
    }
    return true;
}

// Back to INIT without a lease (it ran out, or its address is gone): the
// lease file and the status line say so at once.
void RestartInit(IFControl &slot) {
    slot.clientState = INIT;
    slot.heldAddress = 0;
    RemoveLeaseFile(slot.ifNumber);
    StatusWaiting(slot.ifNumber);
}

} // namespace

void LeaseThread(void *argument) {
    IFControl &slot = *static_cast<IFControl *>(argument);
    const int n = slot.ifNumber;

    slot.clientState = INIT;
    LogPrintf("lan%d : %s state\n", n, ClientStateNames[INIT]);
    StatusWaiting(n);

    // Closed unposted when the thread ends before a lease: the front end
    // then ends by its own time-out.
    std::unique_ptr<DaemonIFSem> waitSem;
    if (slot.waitSeconds != 0) {
        waitSem.reset(new DaemonIFSem(n, false));
        if (!waitSem->ok)
            waitSem.reset();
    }
    Router router(n);
    // Wakes the thread when the link loses the lease's address.
    AddressWatch watch(n);
    // The mask with which the link holds slot.heldAddress.
    uint32_t heldMask = 0;

    uint32_t nextTimer = 0;
    const uint32_t firstApplyPause = SettableTime("DORVAN_APPLY_PAUSE", FIRST_APPLY_PAUSE);
    uint32_t applyPause = firstApplyPause;

    for (;;) {
        const bool initPass = slot.clientState == INIT;

        if (!initPass) {
            // Renewing a lease whose address is gone would make the link
            // BOUND without an address: a lease is sought anew instead. The
            // kernel ends the address when the lease runs out, which a
            // thread held up in an exchange may see before its own step.
            if (watch.Lost(slot.heldAddress)) {
                if (LeaseClockBefore(LeaseClock(), slot.leaseExpiry))
                    LogPrintf("lan%d : IP address %s is gone !!! Restart %s state\n", n,
                              tcpip::inet_ntoa(slot.heldAddress), ClientStateNames[INIT]);
                else
                    LogPrintf("lan%d : Lease expired !!! Restart %s state\n", n, ClientStateNames[INIT]);
                RestartInit(slot);
                if (slot.stop)
                    break;
                continue;
            }
            uint32_t now = LeaseClock();
            if (LeaseClockBefore(now, nextTimer)) {
                SleepUntil(nextTimer, slot.stop, watch.Descriptor());
                if (slot.stop)
                    break;
                continue;
            }
            TimerStep step = TakeTimerStep(slot.clientState, now, slot.rebindingTime, slot.leaseExpiry);
            slot.clientState = step.newState;
            nextTimer = step.nextTimer;
            if (step.newState == INIT) {
                LogPrintf("lan%d : Lease expired !!! Restart %s state\n", n, ClientStateNames[INIT]);
                RestartInit(slot);
                if (slot.stop)
                    break;
                continue;
            }
            if (step.stateChanged) {
                LogPrintf("lan%d : %s state\n", n, ClientStateNames[step.newState]);
                // The status shows the state's end, not its next retry.
                StatusStep(n, step.newState,
                           step.newState == RENEWING ? slot.rebindingTime : slot.leaseExpiry);
            }
        }

        DosRequestMutexSem(slot.mutex, SEM_INDEFINITE_WAIT);
        if (slot.stop) {
            DosReleaseMutexSem(slot.mutex);
            break;
        }
        const uint32_t passStart = LeaseClock();
        bool granted = true;
        bool applied = true;
        {
            IFConfig ifconfig(n);
            {
                SavedFlags saved;
                if (initPass)
                    PrepareInterfaces(n, ifconfig, saved.flags);

                if (initPass && slot.client->Discover(slot.message) != 0)
                    granted = false;
                if (granted && slot.client->Request(slot.message, slot.clientState) != 0)
                    granted = false;

                if (granted) {
                    // The reply was screened on arrival: its fields are read
                    // whatever the scan's end.
                    DHCPOptionParser options;
                    options.Parse(slot.message);
                    options.subnetMask = LeaseMask(options.subnetMask, slot.message.yiaddr());
                    LogConfiguration(slot, options);
                    if (initPass) {
                        applied = ApplyLease(slot, ifconfig, router, options, saved.flags);
                        if (applied) {
                            slot.heldAddress = slot.message.yiaddr();
                            heldMask = options.subnetMask;
                        }
                    }

                    if (applied) {
                        const uint32_t now = LeaseClock();
                        const uint32_t timedLease = TimedLeaseTime(options.leaseTime);
                        if (options.leaseTime < MIN_TIMED_LEASE)
                            LogPrintf("lan%d : Lease of %lu seconds timed as %lu seconds\n", n,
                                      static_cast<unsigned long>(options.leaseTime),
                                      static_cast<unsigned long>(timedLease));
                        // The address as the link holds it, whatever mask a
                        // renewal names; a renewal that grants another
                        // address extends none.
                        if (ifconfig.SetAddressLifetime(slot.message.yiaddr(), heldMask,
                                                        AddressLifetime(options.leaseTime)) != 0)
                            LogPrintf("lan%d : ioctl(SIOCSIFLIFETIME) for address %s failed : %s\n", n,
                                      tcpip::inet_ntoa(slot.message.yiaddr()),
                                      tcpip::sock_strerror(tcpip::sock_errno()));
                        LeaseTimes times = ComputeLeaseTimes(now, timedLease);
                        slot.leaseObtained = times.leaseObtained;
                        slot.renewalTime = times.renewalTime;
                        slot.rebindingTime = times.rebindingTime;
                        slot.leaseExpiry = times.leaseExpiry;
                        nextTimer = slot.renewalTime;
                        applyPause = firstApplyPause;

                        slot.slotState = SLOT_CONFIGURED;
                        slot.clientState = BOUND;
                        LogPrintf("lan%d : %s state\n", n, ClientStateNames[BOUND]);
                        const LeaseRecord lease = {
                            slot.message.yiaddr(), options.subnetMask, slot.leaseObtained, slot.renewalTime,
                            slot.rebindingTime,    slot.leaseExpiry,   slot.ipOnly};
                        WriteLeaseFile(n, lease, options);
                        StatusBound(n, lease.address, slot.renewalTime);

                        if (waitSem) {
                            LogRest(); // the lease's lines are written: the front end may look
                            waitSem->Post();
                            waitSem.reset();
                        }
                    } else {
                        LogPrintf("lan%d : IP address not set!!! Restart %s state after %lu seconds\n", n,
                                  ClientStateNames[INIT], static_cast<unsigned long>(applyPause));
                    }
                }
            }
            DosReleaseMutexSem(slot.mutex);
        }
        LogRest(); // the pass's lines are written; the thread sleeps now
        // An INIT exchange that fails at once (nothing can be sent) would
        // otherwise repeat without pause, flooding the log and the wire.
        if (initPass && !granted)
            SleepUntil(passStart + 2, slot.stop);
        if (!applied) {
            SleepUntil(LeaseClock() + applyPause, slot.stop);
            applyPause = NextApplyPause(applyPause);
        }
        if (slot.stop)
            break;
    }
}
