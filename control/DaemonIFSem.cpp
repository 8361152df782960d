/*
 * Wraps a named event semaphore per interface, "\SEM32\DORVAN3" for number 3; when the create or
 * open fails, Wait returns -1 and Post does nothing.
 */
#include "control/DaemonIFSem.h"

#include <stdio.h>

#include "control/DaemonIF.h"

DaemonIFSem::DaemonIFSem(int ifNumber, bool create) {
    char name[128];
    snprintf(name, sizeof name, "%s%d", DAEMON_START_SEM_NAME, ifNumber);
    APIRET rc =
        create ? DosCreateEventSem(name, &eventSem, DC_SEM_SHARED, false) : DosOpenEventSem(name, &eventSem);
    ok = rc == NO_ERROR;
    if (!ok)
        eventSem = 0;
}

DaemonIFSem::~DaemonIFSem() {
    if (ok)
        DosCloseEventSem(eventSem);
}

int DaemonIFSem::Wait(int seconds) {
    if (!ok)
        return -1;
    // Zero or a negative count becomes 0 ms, not a huge unsigned wait.
    ULONG ms = seconds > 0 ? (ULONG)seconds * 1000 : 0;
    return DosWaitEventSem(eventSem, ms) == NO_ERROR ? 0 : -1;
}

void DaemonIFSem::Post() {
    if (ok)
        DosPostEventSem(eventSem);
}
