// The front end's side of the control channel, and the daemon's service
// loop (Serve, in daemon/) that answers it.
#pragma once
#include "control/DaemonMsg.h"
#include "platform/DosCalls.h"

extern const char *const DAEMON_PIPE_NAME;      // "\PIPE\DORVAN"
extern const char *const DAEMON_START_SEM_NAME; // "\SEM32\DORVAN"

class DaemonIF {
  public:
    static bool IsRunning();
    // Starts the daemon and returns once it has signalled that its pipe
    // exists, or after a bounded wait (reported on standard error).
    static void Start(const char *programPath);
    // 0 after a complete exchange (msg holds the reply); -1 when the pipe
    // could not be used (msg.code == ST_PIPE_ERROR, msg.value the code).
    static int Transact(DaemonMsg &msg);
    // The daemon: serves the pipe until CMD_QUIT. Returns the exit code.
    static int Serve();

    // The daemon's start signal: open, post and close the start semaphore.
    static void SignalStarted();
    // The daemon's half of one transaction, around `carryOut`, which turns
    // the request in msg into its reply. Returns false when the client
    // went away or sent less than a whole message (nothing carried out).
    static bool ServeOne(HPIPE pipe, DaemonMsg &msg, void (*carryOut)(DaemonMsg &, void *), void *context);
};
