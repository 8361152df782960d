// The control channel: the front end's side of it, and the daemon's half
// of one transaction. The daemon's service loop that answers it,
// DaemonIF::Serve, is the daemon's own (daemon/Daemon.h).
#pragma once
#include "control/DaemonMsg.h"
#include "platform/dos/DosCalls.h"

extern const char *const DAEMON_PIPE_NAME;      // "\PIPE\DORVAN"
extern const char *const DAEMON_START_SEM_NAME; // "\SEM32\DORVAN"

namespace DaemonIF {
bool IsRunning();
// Starts the daemon and returns once it has signalled that its pipe
// exists, or after a bounded wait (reported on standard error).
void Start(const char *programPath);
// 0 after a complete exchange (msg holds the reply); -1 when the pipe
// could not be used (msg.code == ST_PIPE_ERROR, msg.value the code).
int Transact(DaemonMsg &msg);

// The daemon's start signal: open, post and close the start semaphore.
void SignalStarted();
// The daemon's half of one transaction, around `carryOut`, which turns
// the request in msg into its reply. Returns false when the client
// went away or sent less than a whole message (nothing carried out).
bool ServeOne(HPIPE pipe, DaemonMsg &msg, void (*carryOut)(DaemonMsg &, void *), void *context);
} // namespace DaemonIF
