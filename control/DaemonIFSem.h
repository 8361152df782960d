// The per-interface event semaphore on which a waiting front end sleeps
// until the daemon holds a lease for that interface.
#pragma once
#include "platform/dos/DosCalls.h"

class DaemonIFSem {
  public:
    DaemonIFSem(int ifNumber, bool create);
    ~DaemonIFSem();
    DaemonIFSem(const DaemonIFSem &) = delete;
    DaemonIFSem &operator=(const DaemonIFSem &) = delete;

    int Wait(int seconds); // 0 when posted within the time, -1 otherwise
    void Post();

    bool ok = false;
    HEV eventSem = 0;
};
