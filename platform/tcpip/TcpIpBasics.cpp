// The stack's basic socket calls on Linux: handles are Linux descriptors,
// the stack's family, type and protocol numbers are mapped to Linux's, and
// the control requests are dispatched by their code to the request
// functions of StackRequests.h.
#include "platform/tcpip/TcpIp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tcpip/StackRequests.h"

namespace tcpip {

namespace {

// Linux refuses a raw socket of protocol 0; the stack's raw socket of
// protocol 0 only carries control requests, so it becomes a raw socket that
// receives nothing (IPPROTO_RAW).
int LinuxProtocol(int type, int protocol) {
    if (type == SOCK_RAW_STACK && protocol == 0)
        return IPPROTO_RAW;
    return protocol;
}

bool IsSocket(int s) {
    struct stat st;
    if (s < 0 || fstat(s, &st) != 0) {
        errno = EBADF;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    return true;
}

// strerror_r comes in two forms; take the text from whichever is present.
[[maybe_unused]] const char *ErrorText(int result, const char *buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *ErrorText(const char *text, const char *) { return text; }

} // namespace

int socket(int family, int type, int protocol) {
    if (family != AF_INET_STACK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int linuxType;
    switch (type) {
    case SOCK_DGRAM_STACK:
        linuxType = SOCK_DGRAM;
        break;
    case SOCK_RAW_STACK:
        linuxType = SOCK_RAW;
        break;
    default:
        errno = ESOCKTNOSUPPORT;
        return -1;
    }
    // Not inherited by the configuration command the daemon runs.
    return ::socket(AF_INET, linuxType | SOCK_CLOEXEC, LinuxProtocol(type, protocol));
}

int soclose(int s) {
    if (!IsSocket(s))
        return -1;
    ForgetSocket(s);
    return ::close(s);
}

// The error of a failed call is kept in the thread's errno, which every
// call of this layer leaves set on failure.
int sock_errno() { return errno; }

const char *sock_strerror(int error) {
    thread_local char text[128];
    text[0] = '\0';
    return ErrorText(strerror_r(error, text, sizeof text), text);
}

int ioctl(int s, unsigned long request, void *data) { return ioctl(s, request, data, -1); }

// `length` is that of the length-carrying requests; -1 when not given.
int ioctl(int s, unsigned long request, void *data, int length) {
    if (!IsSocket(s))
        return -1;
    if (data == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case SIOCADDRTIF_STACK:
        return AddInterfaceRouteRequest(data);
    case SIOCSIFFLAGS_STACK:
    case SIOCSIFLIFETIME_STACK:
    case SIOCGIFFLAGS_STACK:
    case SIOCGIFADDR_STACK:
    case SIOCGIFVALID_STACK:
        return InterfaceRequest(s, request, data);
    case SIOSTATAT_STACK:
        if (length < 0) {
            errno = EINVAL;
            return -1;
        }
        return InterfaceTableRequest(s, data, length);
    default:
        errno = EINVAL;
        return -1;
    }
}

const char *inet_ntoa(uint32_t address) {
    thread_local char text[16];
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&address);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

} // namespace tcpip
