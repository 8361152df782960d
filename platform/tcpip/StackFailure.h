// Inside the platform layer: the one way the stack's calls and requests
// report a failure of their own (one that Linux reported keeps its errno).
#pragma once
#include <cerrno>

namespace tcpip {

// Sets errno, the stack's error number that sock_errno reads, and returns -1.
inline int StackFailure(int error) {
    errno = error;
    return -1;
}

} // namespace tcpip
