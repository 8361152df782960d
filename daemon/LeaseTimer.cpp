#include "daemon/LeaseTimer.h"
#include "dhcp/DHCPMessage.h"
#include "platform/dos/DosCalls.h"
#include "platform/tcpip/StackRecords.h"

LeaseTimes ComputeLeaseTimes(uint32_t now, uint32_t leaseTime) {
    LeaseTimes t;
    t.leaseObtained = now;
    t.renewalTime = now + leaseTime / 2;
    t.rebindingTime = now + static_cast<uint32_t>(static_cast<uint64_t>(leaseTime) * 7 / 8);
    t.leaseExpiry = now + leaseTime;
    return t;
}

uint32_t TimedLeaseTime(uint32_t leaseTime) {
    if (leaseTime < MIN_TIMED_LEASE)
        return MIN_TIMED_LEASE;
    return leaseTime > MAX_TIMED_LEASE ? MAX_TIMED_LEASE : leaseTime;
}

uint32_t AddressLifetime(uint32_t leaseTime) {
    return leaseTime == INFINITE_LEASE ? tcpip::LIFETIME_FOREVER : TimedLeaseTime(leaseTime);
}

// Half way to the target; when the target already lies behind (a very
// short lease, a step taken late, a clock set forward) the next step is
// due at once.
static uint32_t HalfWay(uint32_t now, uint32_t target) {
    return LeaseClockBefore(now, target) ? now + (target - now) / 2 : now;
}

// A retry due less than this many seconds before T2 (or the lease's end)
// gives way to the next state instead.
static const uint32_t STEP_MARGIN = 60;

TimerStep TakeTimerStep(int clientState, uint32_t now, uint32_t rebindingTime, uint32_t leaseExpiry) {
    switch (clientState) {
    case BOUND:
        return {RENEWING, HalfWay(now, rebindingTime), true};
    case RENEWING:
        if (LeaseClockBefore(now, rebindingTime - STEP_MARGIN))
            return {RENEWING, HalfWay(now, rebindingTime), false};
        return {REBINDING, HalfWay(now, leaseExpiry), true};
    default: // REBINDING
        if (LeaseClockBefore(now, leaseExpiry - STEP_MARGIN))
            return {REBINDING, HalfWay(now, leaseExpiry), false};
        return {INIT, now, true};
    }
}

uint32_t NextApplyPause(uint32_t pause) {
    return pause >= LONGEST_APPLY_PAUSE / 2 ? LONGEST_APPLY_PAUSE : pause * 2;
}
