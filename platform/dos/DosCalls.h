// The Control Program services the system is written against: named
// pipes, event and mutex semaphores, detached processes, threads and
// sleeping. On Linux they are built on kernel objects (see platform/dos/*.cpp);
// the names, parameters and result codes are those the callers expect.
#pragma once
#include <atomic>
#include <cstdint>

typedef unsigned long ULONG;
typedef unsigned long APIRET;
typedef long LONG;
typedef int HPIPE; // -1: none
typedef int HFILE;
typedef uintptr_t HEV;     // 0: none
typedef uintptr_t HMTX;    // 0: none
typedef unsigned long TID; // 0: none

enum : APIRET {
    NO_ERROR = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_SEM_TIMEOUT = 121,
    ERROR_SEM_NOT_FOUND = 187,
    ERROR_BAD_PIPE = 230,
    ERROR_PIPE_BUSY = 231,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_DUPLICATE_NAME = 285,
    ERROR_TIMEOUT = 640,
};

// Pipe creation and open parameters as the callers pass them.
enum : ULONG {
    NP_ACCESS_DUPLEX = 0x0002,
    NP_NOWAIT = 0x8000,
    NP_TYPE_MESSAGE = 0x0400,
    NP_READMODE_MESSAGE = 0x0100,
    OPEN_ACTION_OPEN_IF_EXISTS = 0x0001,
    OPEN_ACCESS_READWRITE = 0x0002,
    OPEN_SHARE_DENYREADWRITE = 0x0010,
    OPEN_FLAGS_FAIL_ON_ERROR = 0x2000,
    DC_SEM_SHARED = 1,
    EXEC_BACKGROUND = 4,
    DCWW_WAIT = 0,
};
const ULONG SEM_INDEFINITE_WAIT = (ULONG)-1;

// Named pipes. A pipe has one instance: while a client is connected every
// other open answers ERROR_PIPE_BUSY until the server disconnects.
APIRET DosCreateNPipe(const char *name, HPIPE *pipe, ULONG openMode, ULONG pipeMode, ULONG outBufferSize,
                      ULONG inBufferSize, ULONG defaultTimeout);
APIRET DosConnectNPipe(HPIPE pipe);
APIRET DosDisConnectNPipe(HPIPE pipe);
APIRET DosWaitNPipe(const char *name, ULONG timeoutMs);
APIRET DosOpen(const char *name, HFILE *file, ULONG *action, ULONG size, ULONG attributes, ULONG openFlags,
               ULONG openMode, void *extendedAttributes);
APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead);
APIRET DosWrite(HFILE file, const void *buffer, ULONG length, ULONG *bytesWritten);
APIRET DosClose(HFILE file);
// Makes reads and writes on a client's end of a pipe give up after
// `milliseconds` with ERROR_TIMEOUT (0: wait without limit).
APIRET SetPipeTimeLimit(HFILE file, ULONG milliseconds);

// Event semaphores; a name makes one shared between processes.
APIRET DosCreateEventSem(const char *name, HEV *sem, ULONG attributes, bool posted);
APIRET DosOpenEventSem(const char *name, HEV *sem);
APIRET DosCloseEventSem(HEV sem);
APIRET DosPostEventSem(HEV sem);
APIRET DosWaitEventSem(HEV sem, ULONG timeoutMs); // SEM_INDEFINITE_WAIT: no limit

// Private mutex semaphores; waiting threads get the mutex in the order
// they asked for it.
APIRET DosCreateMutexSem(const char *name, HMTX *mutex, ULONG attributes, bool owned);
APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs);
APIRET DosReleaseMutexSem(HMTX mutex);
APIRET DosCloseMutexSem(HMTX mutex);

// Starts a program detached, in the background. `arguments` is the
// program name, NUL, the argument string, NUL, NUL.
struct RESULTCODES {
    ULONG codeTerminate;
    ULONG codeResult;
};
APIRET DosExecPgm(char *failedModule, LONG failedModuleLength, ULONG flags, const char *arguments,
                  const char *environment, RESULTCODES *result, const char *program);

// For a long-lived process: a write to a pipe, FIFO or socket whose reader
// is gone (EPIPE), or past the file size limit (EFBIG), fails instead of
// ending the process.
void IgnoreWriteSignals();

// Threads: the C library's start with a stack size, and the wait for one.
TID BeginThread(void (*start)(void *), void *argument, unsigned stackSize); // 0 on failure
APIRET DosWaitThread(TID *tid, ULONG option);
APIRET DosSleep(ULONG milliseconds);

// The clock that lease times count on, in whole seconds: the time since
// boot, suspended time included. Nobody can set it, so a wall clock that
// is stepped (NTP after a boot in 1970) never moves a lease.
uint32_t LeaseClock();

// Whether the lease clock's reading `a` comes before `b`. The 32-bit
// reading wraps (136 years after boot, or whenever a time namespace sets
// it near the top), so the order is that of the signed difference: it
// holds for any reading as long as the two lie less than 2^31 seconds
// (68 years) apart.
inline bool LeaseClockBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// Sleeps until LeaseClock() reaches `leaseClockSeconds` or `stop` becomes
// non-zero, whichever comes first, without waking in between (a suspend in
// between counts as time passed). Returns at once if either already holds:
// a time that is not LeaseClockBefore now has been reached. Returns too as
// soon as `wakeDescriptor`, when one is given, is readable.
// WakeStopWaiters() must follow every write of a stop word.
void SleepUntil(uint32_t leaseClockSeconds, const std::atomic<uint32_t> &stop, int wakeDescriptor = -1);
void WakeStopWaiters();
