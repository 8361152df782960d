// Whether what the stack read from the kernel and kept is still as the
// kernel has it: a route netlink socket that listens to some of the
// kernel's events in one network namespace is looked at (one read that
// never waits) before the kept copy is used. Nothing ever waits on the
// socket, so an idle daemon does not wake for it.
#ifndef PLATFORM_TCPIP_KERNELCHANGES_H
#define PLATFORM_TCPIP_KERNELCHANGES_H

#include <cstdint>

namespace tcpip {

// The network namespace of socket `fd`: its cookie, unique while the
// system runs; 0 when it cannot be told.
uint64_t SocketNet(int fd);

class KernelChanges {
  public:
    // groups: the route netlink multicast groups (RTMGRP_...) that count as
    // a change.
    explicit KernelChanges(uint32_t groups) : groups_(groups) {}
    ~KernelChanges();
    KernelChanges(const KernelChanges &) = delete;
    KernelChanges &operator=(const KernelChanges &) = delete;

    // Whether it listens in the network namespace `net` (SocketNet of a
    // socket of the caller's). Another key opens a new socket in the calling
    // thread's namespace, which must have that key. False: there is nothing
    // to keep; read each time.
    bool Listening(uint64_t net);
    // Whether the kept copy is current: no event since Kept(). Lost events
    // (an overrun) count as a change. Look before reading afresh, so that a
    // change during the read stays queued for the next look.
    bool Current();
    // The kept copy was read afresh just now.
    void Kept() { current_ = true; }

  private:
    uint32_t groups_;
    int fd_ = -1;
    uint64_t net_ = 0;
    bool current_ = false;
};

} // namespace tcpip

#endif
