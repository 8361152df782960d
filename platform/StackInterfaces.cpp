// PLACEHOLDER, to be replaced by the interface requests of the stack:
// until then both requests fail with ENOSYS.
#include <cerrno>

#include "platform/StackRequests.h"

namespace tcpip {

int InterfaceRequest(int, unsigned long, void*) {
    errno = ENOSYS;
    return -1;
}

int InterfaceTableRequest(void*, int) {
    errno = ENOSYS;
    return -1;
}

} // namespace tcpip
