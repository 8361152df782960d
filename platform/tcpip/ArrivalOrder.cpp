// The order in which a socket that reads through the client port's packet
// receivers (PacketReceivers.cpp) delivers their datagrams: in order of
// arrival, by the kernel's time stamps, except that a reply for our link
// waits behind older datagrams only briefly, so that a flood of replies for
// other clients, or for another of our links, cannot keep a server's reply
// from being read. Our link is the one that the reading thread's last
// request named; a thread that named none counts every link of ours.
#include "platform/tcpip/SocketExtras.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <vector>

namespace tcpip {

namespace {

// How long a reply for our link waits behind older datagrams before it
// goes first: a flood of those cannot hold it back.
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
        std::vector<struct pollfd> polls;
        for (PacketReceiver *receiver : OpenReceivers(extras))
            polls.push_back({receiver->fd, POLLIN, 0});
        if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR)
            return nullptr;
    }
}

// Whether `receiver` holds a reply for our link that has waited its time.
bool WaitedEnough(const SocketExtras &extras, const PacketReceiver *receiver, int64_t now) {
    const int exchange = ThreadExchange();
    return receiver != &extras.others && (exchange == 0 || receiver->head.ifIndex == exchange) &&
           now - receiver->head.heldSince >= OWN_REPLY_WAIT_MS;
}

} // namespace

int64_t NowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The receiver whose datagram the stack delivers next: the one that came
// first, except that a reply for our link waits behind older ones at most
// OWN_REPLY_WAIT_MS. Called with receiveLock held. nullptr with errno set
// (EAGAIN when nothing sound is queued) when none holds one.
PacketReceiver *NextReceiver(SocketExtras &extras) {
    PacketReceiver *first = nullptr;
    PacketReceiver *waited = nullptr;
    int error = EAGAIN;
    const int64_t now = NowMilliseconds();
    for (PacketReceiver *receiver : OpenReceivers(extras)) {
        if (!FillHead(extras, *receiver)) {
            if (errno != EAGAIN)
                error = errno;
            continue;
        }
        if (first == nullptr || ArrivedBefore(receiver->head.arrival, first->head.arrival))
            first = receiver;
        if (WaitedEnough(extras, receiver, now) &&
            (waited == nullptr || receiver->head.heldSince < waited->head.heldSince))
            waited = receiver;
    }
    if (first == nullptr)
        errno = error;
    return waited != nullptr ? waited : first;
}

bool HoldsDatagram(SocketExtras &extras) {
    for (PacketReceiver *receiver : OpenReceivers(extras)) {
        if (receiver->head.present)
            return true;
    }
    return false;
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
