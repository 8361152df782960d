// The daemon: its start-up, the service loop over the control pipe, the
// interface table and its commands, and the shutdown.
#include <cstdio>

#include "control/DaemonIF.h"
#include "control/DaemonIFSem.h"
#include "daemon/Daemon.h"
#include "daemon/IFControl.h"
#include "daemon/LeaseFile.h"
#include "daemon/LeaseThread.h"
#include "daemon/ServiceStatus.h"
#include "dhcp/DHCPClient.h"
#include "dhcp/DHCPSocks.h"
#include "log/LogPrintf.h"
#include "netconf/IFConfig.h"
#include "platform/dos/DosCalls.h"
#include "platform/host/ServiceManager.h"
#include "platform/tcpip/AddressWatch.h"
#include "platform/tcpip/TcpIp.h"

namespace {

const unsigned LEASE_THREAD_STACK = 0x100000;

struct Daemon {
    IFControl slots[tcpip::LAN_COUNT];
    DHCPSocks *socks = nullptr;
    HMTX mutex = 0;
    bool quit = false;
};

void StopLeaseThread(IFControl &slot) {
    slot.stop = 1;
    WakeStopWaiters();
    TID tid = slot.threadId;
    DosWaitThread(&tid, DCWW_WAIT);
}

} // namespace

bool IsValidInterface(int n, DHCPSocks &socks) {
    if (n < 0 || n >= tcpip::LAN_COUNT)
        return false;
    char request[32] = {};
    std::snprintf(request, 16, "%s", InterfaceNames[n]);
    return tcpip::ioctl(socks.receiveSocket, tcpip::SIOCGIFVALID_STACK, request) == 0;
}

void ReleaseInterface(IFControl &slot) {
    StopLeaseThread(slot);

    slot.client->Release(slot.message);
    delete slot.client;
    slot.client = nullptr;
    {
        IFConfig ifconfig(slot.ifNumber);
        ifconfig.SetAddress(0, 0xFFFFFFFF);
    }
    RemoveLeaseFile(slot.ifNumber);
    StatusGone(slot.ifNumber);
    ClearSlot(slot);
}

namespace {

// Takes a free slot for a request and starts its lease thread.
uint32_t TakeSlot(Daemon &daemon, IFControl &slot, const DaemonMsg &msg) {
    slot.slotState = SLOT_CONFIGURING;
    slot.mutex = daemon.mutex;
    slot.ifNumber = msg.value;
    slot.ipOnly = msg.ipOnly != 0 ? 1 : 0;
    slot.waitSeconds = msg.waitSeconds;
    slot.client = new DHCPClient(slot.ifNumber, daemon.socks);
    slot.threadId = BeginThread(LeaseThread, &slot, LEASE_THREAD_STACK);
    if (slot.threadId == 0) {
        // No thread: give the slot back so a later request can try again.
        LogPrintf("lan%d : _beginthread() failed\n", slot.ifNumber);
        delete slot.client;
        ClearSlot(slot);
        return ST_NO_THREAD;
    }
    return ST_OK;
}

bool HoldsItsAddress(const IFControl &slot) {
    const uint32_t address = slot.heldAddress;
    return address != 0 && LinkHoldsAddress(slot.ifNumber, address);
}

uint32_t Request(Daemon &daemon, const DaemonMsg &msg) {
    if (!IsValidInterface(msg.value, *daemon.socks))
        return ST_BAD_INTERFACE;
    IFControl &slot = daemon.slots[msg.value];
    switch (slot.slotState) {
    case SLOT_FREE:
        return TakeSlot(daemon, slot, msg);
    case SLOT_CONFIGURING:
        return ST_CONFIGURING;
    default:
        // A link whose lease's address is gone is no configured one: its
        // thread is seeking a lease anew.
        if (!HoldsItsAddress(slot))
            return ST_CONFIGURING;
        if (msg.waitSeconds != 0) {
            DaemonIFSem sem(msg.value, false);
            if (sem.ok)
                sem.Post();
        }
        return ST_ALREADY_BOUND;
    }
}

uint32_t Release(Daemon &daemon, const DaemonMsg &msg) {
    if (!IsValidInterface(msg.value, *daemon.socks))
        return ST_BAD_INTERFACE;
    IFControl &slot = daemon.slots[msg.value];
    switch (slot.slotState) {
    case SLOT_FREE:
        return ST_NOT_CONTROLLED;
    case SLOT_CONFIGURING:
        return ST_CONFIGURING;
    default:
        ReleaseInterface(slot);
        return ST_OK;
    }
}

uint32_t Quit(Daemon &daemon) {
    // The lease files show leases that this daemon keeps: none after it.
    for (IFControl &slot : daemon.slots) {
        if (slot.threadId != 0) {
            StopLeaseThread(slot);
            RemoveLeaseFile(slot.ifNumber);
            StatusGone(slot.ifNumber);
        }
    }
    daemon.quit = true;
    return ST_OK;
}

void CarryOut(DaemonMsg &msg, void *context) {
    Daemon &daemon = *static_cast<Daemon *>(context);
    switch (msg.code) {
    case CMD_NOP:
        msg.code = ST_OK;
        break;
    case CMD_REQUEST:
        msg.code = Request(daemon, msg);
        break;
    case CMD_RELEASE:
        msg.code = Release(daemon, msg);
        break;
    case CMD_QUIT:
        msg.code = Quit(daemon);
        break;
    default:
        msg.code = ST_BAD_COMMAND;
        break;
    }
    LogRest(); // before the answer: the command's lines are all written
}

} // namespace

int DaemonIF::Serve() {
    IgnoreWriteSignals();
    LogPrintf("----- dorvan daemon started -----\n");

    HPIPE pipe = -1;
    APIRET pipeResult = DosCreateNPipe(DAEMON_PIPE_NAME, &pipe, NP_ACCESS_DUPLEX,
                                       NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | 1, 1024, 1024, 0);
    static Daemon daemon; // the table outlives every lease thread
    DosCreateMutexSem(nullptr, &daemon.mutex, 0, false);
    SignalStarted();

    if (pipeResult != NO_ERROR) {
        // Another daemon serves the pipe already: this one has nothing to do.
        LogPrintf("DosCreateNPipe() failed : rc = %lu\n", static_cast<unsigned long>(pipeResult));
        if (pipeResult == ERROR_PIPE_BUSY) {
            // Under a unit, one started by hand before it: say what to do.
            static const char WHAT_TO_DO[] = "Another dorvan daemon serves the control pipe: end it with "
                                             "dorvan /q, then start this one again.\n";
            WriteToJournal(JOURNAL_ERROR, WHAT_TO_DO, sizeof WHAT_TO_DO - 1);
        }
        DosCloseMutexSem(daemon.mutex);
        return 1;
    }

    daemon.socks = new DHCPSocks();
    if (!daemon.socks->ok) {
        LogPrintf("DHCPSocks() failed!!!\n");
        DosCloseMutexSem(daemon.mutex);
        DosClose(pipe);
        delete daemon.socks;
        return 1;
    }

    // Lease files left by a daemon that was killed describe no lease kept.
    for (int n = 0; n < tcpip::LAN_COUNT; n++) {
        ClearSlot(daemon.slots[n]);
        RemoveLeaseFile(n);
    }
    NotifyServiceReady(); // a service manager that started the daemon
    SendStatus();
    LogRest();

    while (!daemon.quit) {
        DaemonMsg msg;
        ServeOne(pipe, msg, CarryOut, &daemon);
    }

    // A quit leaves every lease in place; only the daemon's own objects go.
    for (IFControl &slot : daemon.slots)
        delete slot.client;
    DosCloseMutexSem(daemon.mutex);
    DosClose(pipe);
    delete daemon.socks;
    return 0;
}
