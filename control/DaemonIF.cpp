// The control channel: the front end's half of a transaction, the start of
// the daemon with its handshake, and the daemon's half of a transaction.
#include "control/DaemonIF.h"

#include <stdio.h>
#include <string.h>

const char *const DAEMON_PIPE_NAME = "\\PIPE\\DORVAN";
const char *const DAEMON_START_SEM_NAME = "\\SEM32\\DORVAN";

namespace {

// How long a front end waits for a daemon it started to signal.
const ULONG START_WAIT_MS = 5000;
const ULONG START_POLL_MS = 50;

const ULONG PIPE_OPEN_MODE = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE;

void ReportStartFailure() { fprintf(stderr, "Failed to start dorvan daemon!!!\n"); }

} // namespace

bool DaemonIF::IsRunning() {
    APIRET rc = DosWaitNPipe(DAEMON_PIPE_NAME, 0);
    return !(rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND);
}

void DaemonIF::Start(const char *programPath) {
    HEV startSem = 0;
    APIRET rc = DosCreateEventSem(DAEMON_START_SEM_NAME, &startSem, DC_SEM_SHARED, false);
    if (rc == ERROR_DUPLICATE_NAME) {
        // Another front end is starting the daemon right now: wait for its
        // signal instead of starting a second one.
        if (DosOpenEventSem(DAEMON_START_SEM_NAME, &startSem) == NO_ERROR) {
            if (DosWaitEventSem(startSem, START_WAIT_MS) != NO_ERROR)
                ReportStartFailure();
            DosCloseEventSem(startSem);
        }
        return;
    }
    static const char arguments[] = "dorvan\0 I'm_daemon\0";
    char failedModule[260];
    RESULTCODES result;
    APIRET started = DosExecPgm(failedModule, sizeof failedModule, EXEC_BACKGROUND, arguments, nullptr,
                                &result, programPath);
    bool signalled = false;
    if (started == NO_ERROR && rc == NO_ERROR) {
        signalled = DosWaitEventSem(startSem, START_WAIT_MS) == NO_ERROR;
    } else if (started == NO_ERROR) {
        // No start semaphore to wait on: watch for the pipe instead.
        for (ULONG waited = 0; waited < START_WAIT_MS && !signalled; waited += START_POLL_MS) {
            DosSleep(START_POLL_MS);
            signalled = IsRunning();
        }
    }
    if (!signalled)
        ReportStartFailure();
    if (rc == NO_ERROR)
        DosCloseEventSem(startSem);
}

int DaemonIF::Transact(DaemonMsg &msg) {
    HFILE pipe;
    ULONG action;
    APIRET rc;
    // A busy pipe is another front end's turn: wait for ours, without limit.
    while ((rc = DosOpen(DAEMON_PIPE_NAME, &pipe, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, PIPE_OPEN_MODE,
                         nullptr)) == ERROR_PIPE_BUSY)
        DosWaitNPipe(DAEMON_PIPE_NAME, 0);
    if (rc != NO_ERROR) {
        msg.code = ST_PIPE_ERROR;
        msg.value = (int32_t)rc;
        return -1;
    }
    DaemonMsg reply;
    ULONG done = 0;
    rc = DosWrite(pipe, &msg, sizeof msg, &done);
    if (rc == NO_ERROR && done != sizeof msg)
        rc = ERROR_BROKEN_PIPE;
    if (rc == NO_ERROR) {
        rc = DosRead(pipe, &reply, sizeof reply, &done);
        if (rc == NO_ERROR && done != sizeof reply)
            rc = ERROR_BROKEN_PIPE;
    }
    if (rc != NO_ERROR) { // the daemon went away in the middle
        DosClose(pipe);
        msg.code = ST_PIPE_ERROR;
        msg.value = (int32_t)rc;
        return -1;
    }
    msg = reply;
    DosWrite(pipe, &msg, sizeof msg, &done); // the acknowledgement
    DosClose(pipe);
    return 0;
}

void DaemonIF::SignalStarted() {
    HEV startSem;
    if (DosOpenEventSem(DAEMON_START_SEM_NAME, &startSem) != NO_ERROR)
        return; // not started by a front end
    DosPostEventSem(startSem);
    DosCloseEventSem(startSem);
}

bool DaemonIF::ServeOne(HPIPE pipe, DaemonMsg &msg, void (*carryOut)(DaemonMsg &, void *), void *context) {
    if (DosConnectNPipe(pipe) != NO_ERROR)
        return false;
    DaemonMsg request;
    ULONG done = 0;
    // Anything but one whole message (short, long, none in time) is dropped.
    if (DosRead(pipe, &request, sizeof request, &done) != NO_ERROR || done != sizeof request) {
        DosDisConnectNPipe(pipe);
        return false;
    }
    msg = request;
    carryOut(msg, context);
    DosWrite(pipe, &msg, sizeof msg, &done);
    DaemonMsg acknowledgement; // its content is not used
    DosRead(pipe, &acknowledgement, sizeof acknowledgement, &done);
    DosDisConnectNPipe(pipe);
    return true;
}
