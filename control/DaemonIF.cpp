// The control channel: the front end's half of a transaction, the start of
// the daemon with its handshake, and the daemon's half of a transaction.
#include "control/DaemonIF.h"
#include "platform/host/SettableTimes.h"

#include <stdio.h>
#include <string.h>

#include <chrono>

const char *const DAEMON_PIPE_NAME = "\\PIPE\\DORVAN";
const char *const DAEMON_START_SEM_NAME = "\\SEM32\\DORVAN";

namespace {

// How long a front end waits for a daemon it started to signal.
const ULONG START_WAIT_MS = 5000;
const ULONG START_POLL_MS = 50;

// A front end's daemon check, start, wait for its turn and transaction
// together end within this time, whatever holds the pipe's name or the
// daemon does meanwhile (DORVAN_FRONT_END_LIMIT may shorten it).
const uint32_t FRONT_END_LIMIT_SECONDS = 30;

const ULONG PIPE_OPEN_MODE = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE;

void ReportStartFailure() { fprintf(stderr, "Failed to start dorvan daemon!!!\n"); }

using Clock = std::chrono::steady_clock;

// The deadline of one run of the front end: begun by the daemon check that
// opens every run (or by a transaction without one), ended with the
// transaction.
thread_local Clock::time_point deadline;
thread_local bool runBegun = false;

void BeginRun() {
    deadline =
        Clock::now() + std::chrono::seconds(SettableTime("DORVAN_FRONT_END_LIMIT", FRONT_END_LIMIT_SECONDS));
    runBegun = true;
}

// Milliseconds left until the deadline, rounded up so that no wait ends
// before it; 0 once it has passed.
ULONG TimeLeftMs() {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (ULONG)left : 0;
}

// One wait of DosWaitNPipe: the pipe's default, or what is left if less.
ULONG PipeWaitMs() {
    ULONG left = TimeLeftMs();
    return left < 1000 ? (left > 0 ? left : 1) : 0;
}

// Opens the pipe once the front ends before this one have had their turn.
APIRET OpenInTurn(HFILE &pipe) {
    ULONG action;
    APIRET rc;
    while ((rc = DosOpen(DAEMON_PIPE_NAME, &pipe, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, PIPE_OPEN_MODE,
                         nullptr)) == ERROR_PIPE_BUSY &&
           TimeLeftMs() > 0)
        DosWaitNPipe(DAEMON_PIPE_NAME, PipeWaitMs());
    return rc;
}

bool PipeExists() {
    APIRET rc = DosWaitNPipe(DAEMON_PIPE_NAME, PipeWaitMs());
    return !(rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND);
}

int PipeError(DaemonMsg &msg, APIRET rc) {
    msg.code = ST_PIPE_ERROR;
    msg.value = (int32_t)rc;
    return -1;
}

} // namespace

bool DaemonIF::IsRunning() {
    BeginRun();
    return PipeExists();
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
            signalled = PipeExists();
        }
    }
    if (!signalled)
        ReportStartFailure();
    if (rc == NO_ERROR)
        DosCloseEventSem(startSem);
}

int DaemonIF::Transact(DaemonMsg &msg) {
    if (!runBegun)
        BeginRun();
    runBegun = false;
    for (;;) {
        HFILE pipe;
        APIRET rc = OpenInTurn(pipe);
        if (rc != NO_ERROR)
            return PipeError(msg, rc);
        ULONG left = TimeLeftMs();
        if (left == 0 || SetPipeTimeLimit(pipe, left) != NO_ERROR) {
            DosClose(pipe);
            return PipeError(msg, ERROR_TIMEOUT);
        }
        ULONG done = 0;
        rc = DosWrite(pipe, &msg, sizeof msg, &done);
        if (rc == ERROR_BROKEN_PIPE) {
            // The daemon hung up before it took the request: our turn ran
            // out while others waited (or the daemon ended). Nothing was
            // carried out; take a new turn.
            DosClose(pipe);
            continue;
        }
        DaemonMsg reply;
        if (rc == NO_ERROR && done != sizeof msg)
            rc = ERROR_BROKEN_PIPE;
        if (rc == NO_ERROR) {
            rc = DosRead(pipe, &reply, sizeof reply, &done);
            if (rc == NO_ERROR && done != sizeof reply)
                rc = ERROR_BROKEN_PIPE;
        }
        if (rc != NO_ERROR) { // the daemon went away in the middle, or did not answer in time
            DosClose(pipe);
            return PipeError(msg, rc);
        }
        msg = reply;
        DosWrite(pipe, &msg, sizeof msg, &done); // the acknowledgement
        DosClose(pipe);
        return 0;
    }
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
