// The order in which a socket that reads through the client port's two
// packet receivers (PacketReceivers.cpp) delivers their datagrams: in order
// of arrival, by the kernel's time stamps, except that a reply for one of
// our links waits behind others' only briefly, so that a flood of replies
// for other clients cannot keep a server's reply from being read.
#include "platform/tcpip/SocketExtras.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

namespace tcpip {

namespace {

// How long a reply for one of our links waits behind older datagrams for
// other clients before it goes first: a flood of those cannot hold it back.
const int64_t OWN_REPLY_WAIT_MS = 500;

bool ArrivedBefore(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// As NextReceiver; when `wait` is true, waits for a datagram.
PacketReceiver *PullDatagram(SocketExtras &extras, bool wait) {
    for (;;) {
        PacketReceiver *next = NextReceiver(extras);
        if (next || !wait || errno != EAGAIN)
            return next;
        struct pollfd polls[2] = {{extras.own.fd, POLLIN, 0}, {extras.others.fd, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0 && errno != EINTR)
            return nullptr;
    }
}

} // namespace

int64_t NowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The receiver whose datagram the stack delivers next: the one that came
// first, except that a reply for one of our links waits behind others' at
// most OWN_REPLY_WAIT_MS. Called with receiveLock held. nullptr with errno
// set (EAGAIN when nothing sound is queued) when neither holds one.
PacketReceiver *NextReceiver(SocketExtras &extras) {
    bool own = FillHead(extras, extras.own);
    int ownError = errno;
    bool others = FillHead(extras, extras.others);
    if (!own && !others) {
        if (ownError != EAGAIN)
            errno = ownError;
        return nullptr;
    }
    if (!others)
        return &extras.own;
    if (!own)
        return &extras.others;
    bool othersFirst = ArrivedBefore(extras.others.head.arrival, extras.own.head.arrival) &&
                       NowMilliseconds() - extras.own.head.heldSince < OWN_REPLY_WAIT_MS;
    return othersFirst ? &extras.others : &extras.own;
}

bool HoldsDatagram(const SocketExtras &extras) {
    return extras.own.head.present || extras.others.head.present;
}

int ReceiveFromPacketSocket(int s, SocketExtras &extras, void *buffer, int length, SockAddrIn *from,
                            int *fromLength) {
    int fileFlags = ::fcntl(s, F_GETFL);
    bool wait = fileFlags >= 0 && !(fileFlags & O_NONBLOCK);
    std::lock_guard<std::mutex> guard(extras.receiveLock);
    RefreshLinkFilter(extras);
    PacketReceiver *next = PullDatagram(extras, wait);
    if (next == nullptr)
        return -1;
    HeldDatagram &head = next->head;
    size_t size = head.payload.size();
    if (size > static_cast<size_t>(length))
        size = static_cast<size_t>(length); // the rest of the datagram is lost, as with UDP
    std::memcpy(buffer, head.payload.data(), size);
    head.present = false;
    FillSource(head.from, s, head.ifIndex, from, fromLength);
    return static_cast<int>(size);
}

} // namespace tcpip
