// The front end's channel to the daemon, and the daemon role it starts.
#include "control/DaemonIF.h"
#include "daemon/Daemon.h"
#include "frontend/CommandLine.h"

const FrontEndChannel DAEMON_CHANNEL = {DaemonIF::IsRunning, DaemonIF::Start, DaemonIF::Transact,
                                        DaemonIF::Serve};
