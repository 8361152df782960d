// Named message pipes on Unix sockets.
//
// A pipe "\PIPE\X" is a socket file in the directory of this user's named
// objects (platform/dos/ObjectDirectory.h: root's /run/dorvan), named after the
// network namespace and the pipe. Only its user can make a file there, so
// no other user can pose as the server, take the name first or hold it
// after the server ends. A server checks, under the directory's lock, that
// nobody answers on the name before it binds it: a second server is
// refused, and a socket file that a killed server left behind is replaced.
// SOCK_SEQPACKET keeps the message boundaries of a message pipe.
//
// One instance: the server accepts only inside DosConnectNPipe and then
// sends a one-byte verdict, GRANTED ("the instance is yours") or REFUSED
// (a peer that is neither root nor the server's own user). A client's
// connection waits in the listen queue until its verdict comes; DosOpen
// answers ERROR_PIPE_BUSY meanwhile and keeps the connection in a
// per-thread slot that DosWaitNPipe waits on and the next DosOpen reuses,
// so waiting clients are served in the order they arrived.
#include "platform/dos/DosCalls.h"
#include "platform/dos/ObjectDirectory.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace {

// Runs a call again while a signal interrupts it; its last result.
template <typename Call> auto Restarted(Call call) -> decltype(call()) {
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

const APIRET ERROR_MORE_DATA = 234;

const char GRANTED = 'Y';
const char REFUSED = 'N';
const char PIPE_PREFIX[] = "\\PIPE\\";
const int LISTEN_BACKLOG = 1024;
// How long a connected client may keep the clients queued behind it
// waiting for its next message, so a stalled client cannot hold the one
// instance. A client alone may take its time (a loaded host, a paused
// terminal): nobody waits for it.
const int SERVER_READ_LIMIT_MS = 2000;
// DosWaitNPipe's wait when the caller passes 0 (the pipe's default).
const int DEFAULT_WAIT_MS = 1000;
// A client whose connection could not even be queued (listen queue full)
// tries again after this pause.
const int FULL_QUEUE_PAUSE_MS = 20;

struct ServerPipe {
    int connection = -1;
    std::string path; // its socket file, removed when it ends
};

std::mutex serversLock;
std::map<int, ServerPipe> servers; // keyed by the listening socket

enum Verdict { VERDICT_NONE, VERDICT_GRANTED, VERDICT_REFUSED, VERDICT_BROKEN };

// A client's connection that waits for its turn.
struct PendingOpen {
    std::string name;
    int fd = -1;
    Verdict verdict = VERDICT_NONE;

    void Drop() {
        if (fd >= 0)
            close(fd);
        fd = -1;
        name.clear();
        verdict = VERDICT_NONE;
    }
    ~PendingOpen() { Drop(); }
};
thread_local PendingOpen pending;

bool IsPipeName(const char *name) {
    return name && strncasecmp(name, PIPE_PREFIX, sizeof PIPE_PREFIX - 1) == 0;
}

// The socket file's address of pipe `name`. Returns the descriptor of the
// directory that holds it, for the caller to close; -1 (with the code in
// `rc`) when this user's directory cannot be used or the path does not fit.
int SocketAddress(const char *name, sockaddr_un &address, socklen_t &length, APIRET &rc) {
    std::string directory;
    int fd = OpenObjectDirectory(directory);
    if (fd < 0) {
        rc = ERROR_ACCESS_DENIED;
        return -1;
    }
    std::string path = directory + "/" + ObjectFileName(name);
    if (path.size() + 1 > sizeof address.sun_path) {
        close(fd);
        rc = ERROR_PATH_NOT_FOUND;
        return -1;
    }
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = (socklen_t)(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return fd;
}

// Whether a server answers (or would, with a full queue) on `address`.
bool Answers(const sockaddr_un &address, socklen_t length) {
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    int rc = Restarted([&] { return connect(probe, (const sockaddr *)&address, length); });
    bool answers = rc == 0 || errno == EAGAIN;
    close(probe);
    return answers;
}

// Root, or the same effective user as this process.
bool TrustedPeer(int fd) {
    ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

APIRET FromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ECONNREFUSED:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EBADF:
    case ENOTSOCK:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return ERROR_BROKEN_PIPE;
    case EAGAIN:
        return ERROR_TIMEOUT;
    default:
        return ERROR_BAD_PIPE;
    }
}

int PollIn(int fd, int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Queues a connection to the pipe's server in the pending slot.
APIRET ConnectPending(const char *name) {
    sockaddr_un address;
    socklen_t length;
    APIRET rc;
    int directory = SocketAddress(name, address, length, rc);
    if (directory < 0)
        return rc;
    close(directory);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return FromErrno(errno);
    int connected = Restarted([&] { return connect(fd, (sockaddr *)&address, length); });
    if (connected != 0) {
        int error = errno;
        close(fd);
        return error == EAGAIN ? ERROR_PIPE_BUSY : FromErrno(error);
    }
    // Only root or our own user may pose as the server.
    if (!TrustedPeer(fd)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    pending.Drop();
    pending.name = name;
    pending.fd = fd;
    return NO_ERROR;
}

// Waits up to timeoutMs (-1: no limit) for the server's verdict.
void AwaitVerdict(int timeoutMs) {
    if (pending.verdict != VERDICT_NONE)
        return;
    if (PollIn(pending.fd, timeoutMs) <= 0)
        return;
    char verdict = 0;
    ssize_t n = Restarted([&] { return recv(pending.fd, &verdict, 1, MSG_DONTWAIT); });
    if (n < 0 && errno == EAGAIN)
        return;
    if (n == 1 && verdict == GRANTED)
        pending.verdict = VERDICT_GRANTED;
    else if (n == 1 && verdict == REFUSED)
        pending.verdict = VERDICT_REFUSED;
    else
        pending.verdict = VERDICT_BROKEN; // the server went away before our turn
}

// Makes sure the pending slot holds a live connection to `name`, replacing
// one whose server went away. 0, or the code of the failed connect.
APIRET EnsurePending(const char *name) {
    if (pending.fd >= 0 && pending.name != name)
        pending.Drop();
    if (pending.fd >= 0) {
        AwaitVerdict(0);
        if (pending.verdict != VERDICT_BROKEN)
            return NO_ERROR;
        pending.Drop();
    }
    return ConnectPending(name);
}

// Waits for the connected client's next message. True when it came (or the
// client hung up); false when another client waited in the queue for the
// limit meanwhile: the connection's reading side is then shut, so a message
// sent from now on fails at the client (nothing carried out, it takes a new
// turn), and only one that came in the last moment is still read.
bool AwaitClient(int listener, int connection) {
    pollfd p[2] = {{connection, POLLIN, 0}, {listener, POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, -1);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && p[0].revents != 0)
            return true;
        if (n > 0 && p[1].revents != 0)
            break; // someone waits behind this client
    }
    if (PollIn(connection, SERVER_READ_LIMIT_MS) > 0)
        return true;
    shutdown(connection, SHUT_RD);
    return false;
}

int ServerConnection(int handle, bool &isServer) {
    std::lock_guard<std::mutex> guard(serversLock);
    auto it = servers.find(handle);
    isServer = it != servers.end();
    return isServer ? it->second.connection : handle;
}

} // namespace

APIRET DosCreateNPipe(const char *name, HPIPE *pipe, ULONG, ULONG, ULONG, ULONG, ULONG) {
    *pipe = -1;
    if (!IsPipeName(name))
        return ERROR_PATH_NOT_FOUND;
    sockaddr_un address;
    socklen_t length;
    APIRET rc;
    int directory = SocketAddress(name, address, length, rc);
    if (directory < 0)
        return rc;
    // One server at a time looks and binds.
    int lock = LockObjectDirectory(directory);
    close(directory);
    if (lock < 0)
        return ERROR_ACCESS_DENIED;
    if (Answers(address, length)) {
        close(lock);
        return ERROR_PIPE_BUSY; // its one instance belongs to another server
    }
    unlink(address.sun_path); // left behind by a server that was killed, if anything
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (sockaddr *)&address, length) != 0 || chmod(address.sun_path, 0600) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        int error = errno;
        if (fd >= 0) {
            unlink(address.sun_path);
            close(fd);
        }
        close(lock);
        return FromErrno(error);
    }
    close(lock);
    std::lock_guard<std::mutex> guard(serversLock);
    servers[fd] = ServerPipe();
    servers[fd].path = address.sun_path;
    *pipe = fd;
    return NO_ERROR;
}

APIRET DosConnectNPipe(HPIPE pipe) {
    bool isServer;
    int connection = ServerConnection(pipe, isServer);
    if (!isServer)
        return ERROR_INVALID_HANDLE;
    if (connection >= 0)
        return NO_ERROR;
    for (;;) {
        int fd = accept4(pipe, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                DosSleep(100); // out of descriptors for now; the queue keeps the clients
                continue;
            }
            return FromErrno(errno);
        }
        if (!TrustedPeer(fd)) {
            send(fd, &REFUSED, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        if (send(fd, &GRANTED, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            close(fd); // the client gave up while it waited
            continue;
        }
        timeval limit = {SERVER_READ_LIMIT_MS / 1000, (SERVER_READ_LIMIT_MS % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::lock_guard<std::mutex> guard(serversLock);
        servers[pipe].connection = fd;
        return NO_ERROR;
    }
}

APIRET DosDisConnectNPipe(HPIPE pipe) {
    std::lock_guard<std::mutex> guard(serversLock);
    auto it = servers.find(pipe);
    if (it == servers.end())
        return ERROR_INVALID_HANDLE;
    if (it->second.connection >= 0)
        close(it->second.connection);
    it->second.connection = -1;
    return NO_ERROR;
}

APIRET DosWaitNPipe(const char *name, ULONG timeoutMs) {
    if (!IsPipeName(name))
        return ERROR_PATH_NOT_FOUND;
    int waitMs = timeoutMs == 0                     ? DEFAULT_WAIT_MS
                 : timeoutMs == SEM_INDEFINITE_WAIT ? -1
                                                    : (int)(timeoutMs > 0x7fffffff ? 0x7fffffff : timeoutMs);
    APIRET rc = EnsurePending(name);
    if (rc == ERROR_PIPE_BUSY) { // not even queued: the listen queue is full
        DosSleep(waitMs < 0 || waitMs > FULL_QUEUE_PAUSE_MS ? FULL_QUEUE_PAUSE_MS : waitMs);
        return ERROR_SEM_TIMEOUT;
    }
    if (rc != NO_ERROR)
        return rc;
    AwaitVerdict(waitMs);
    switch (pending.verdict) {
    case VERDICT_NONE:
        return ERROR_SEM_TIMEOUT;
    case VERDICT_BROKEN: // the server ended while we waited; is there a new one?
        pending.Drop();
        return ConnectPending(name);
    default:
        return NO_ERROR; // DosOpen reports a refusal
    }
}

APIRET DosOpen(const char *name, HFILE *file, ULONG *action, ULONG, ULONG, ULONG, ULONG, void *) {
    *file = -1;
    if (!IsPipeName(name))
        return ERROR_FILE_NOT_FOUND;
    APIRET rc = EnsurePending(name);
    if (rc != NO_ERROR)
        return rc;
    AwaitVerdict(0);
    switch (pending.verdict) {
    case VERDICT_NONE:
        return ERROR_PIPE_BUSY;
    case VERDICT_REFUSED:
        pending.Drop();
        return ERROR_ACCESS_DENIED;
    case VERDICT_BROKEN:
        pending.Drop();
        return ERROR_PIPE_BUSY; // DosWaitNPipe looks again
    case VERDICT_GRANTED:
        break;
    }
    int fd = pending.fd;
    pending.fd = -1;
    pending.Drop();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *file = fd;
    if (action)
        *action = 1; // the pipe existed
    return NO_ERROR;
}

APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead) {
    *bytesRead = 0;
    bool isServer;
    int fd = ServerConnection(file, isServer);
    if (fd < 0)
        return isServer ? ERROR_PIPE_NOT_CONNECTED : ERROR_INVALID_HANDLE;
    bool timeUp = isServer && !AwaitClient(file, fd);
    // MSG_TRUNC: the whole message's length, so an oversized one is noticed.
    ssize_t n = Restarted([&] { return recv(fd, buffer, length, MSG_TRUNC | (timeUp ? MSG_DONTWAIT : 0)); });
    if (timeUp && n <= 0)
        return ERROR_TIMEOUT;
    if (n < 0 && errno == ENOTSOCK) {
        n = Restarted([&] { return read(fd, buffer, length); });
        if (n < 0)
            return FromErrno(errno);
        *bytesRead = (ULONG)n;
        return NO_ERROR;
    }
    if (n < 0)
        return FromErrno(errno);
    if (n == 0 && length > 0)
        return ERROR_BROKEN_PIPE; // the other end closed
    if ((ULONG)n > length) {
        *bytesRead = length;
        return ERROR_MORE_DATA;
    }
    *bytesRead = (ULONG)n;
    return NO_ERROR;
}

APIRET DosWrite(HFILE file, const void *buffer, ULONG length, ULONG *bytesWritten) {
    *bytesWritten = 0;
    bool isServer;
    int fd = ServerConnection(file, isServer);
    if (fd < 0)
        return isServer ? ERROR_PIPE_NOT_CONNECTED : ERROR_INVALID_HANDLE;
    ssize_t n = Restarted([&] { return send(fd, buffer, length, MSG_NOSIGNAL); });
    if (n < 0 && errno == ENOTSOCK)
        n = Restarted([&] { return write(fd, buffer, length); });
    if (n < 0)
        return FromErrno(errno);
    *bytesWritten = (ULONG)n;
    return NO_ERROR;
}

APIRET SetPipeTimeLimit(HFILE file, ULONG milliseconds) {
    timeval limit = {(time_t)(milliseconds / 1000), (suseconds_t)(milliseconds % 1000 * 1000)};
    if (setsockopt(file, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(file, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return FromErrno(errno);
    return NO_ERROR;
}

APIRET DosClose(HFILE file) {
    {
        std::lock_guard<std::mutex> guard(serversLock);
        auto it = servers.find(file);
        if (it != servers.end()) {
            if (it->second.connection >= 0)
                close(it->second.connection);
            unlink(it->second.path.c_str()); // nobody binds it while we answer on it
            servers.erase(it);
        }
    }
    return close(file) == 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
}
