#include "control/DaemonIF.h"
#include "frontend/CommandLine.h"

const FrontEndChannel DAEMON_CHANNEL = {DaemonIF::IsRunning, DaemonIF::Start, DaemonIF::Transact,
                                        DaemonIF::Serve};
