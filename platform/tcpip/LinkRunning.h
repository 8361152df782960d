// Inside the platform layer: waiting for a link that was just brought up
// until it carries traffic.
#pragma once

namespace tcpip {

// How long a link that was brought up may take to run before the stack goes
// on without it: real links find their carrier within a few seconds.
const int LINK_RUNNING_LIMIT_MS = 4000;

// Listens to the kernel's link notifications from its construction on, so
// that a change made after it is not missed.
class LinkWatch {
  public:
    LinkWatch();
    ~LinkWatch();
    LinkWatch(const LinkWatch &) = delete;
    LinkWatch &operator=(const LinkWatch &) = delete;

    // Waits until the link ifIndex is up and running (carrier, operational,
    // its queue active), at most `milliseconds`. True when it runs.
    bool WaitRunning(int ifIndex, int milliseconds);

  private:
    int fd = -1;
};

} // namespace tcpip
