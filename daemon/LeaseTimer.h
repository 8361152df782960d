// The lease's times and the timer steps of a lease thread, kept apart
// from the thread so the schedule can be checked with any clock.
#pragma once
#include <cstdint>

struct LeaseTimes {
    uint32_t leaseObtained;
    uint32_t renewalTime;   // T1
    uint32_t rebindingTime; // T2
    uint32_t leaseExpiry;
};

// The times of a lease of `leaseTime` seconds granted at `now`
// (unsigned 32-bit arithmetic; T2 is seven eighths, rounded down).
LeaseTimes ComputeLeaseTimes(uint32_t now, uint32_t leaseTime);

// The lease time that the timers are computed from. A lease below
// MIN_TIMED_LEASE seconds is timed as that many, so that a server granting
// 0 or 1 second is not asked again at once, over and over; a lease above
// MAX_TIMED_LEASE is timed as that many, the longest span whose end the
// clock's order can still tell from its start (an infinite lease,
// 0xFFFFFFFF, is then renewed after 34 years).
const uint32_t MIN_TIMED_LEASE = 10;
const uint32_t MAX_TIMED_LEASE = 0x7FFFFFFF;
uint32_t TimedLeaseTime(uint32_t leaseTime);

// The lifetime the kernel gives the lease's address, renewed with every
// lease: the lease as the timers count it, so that an address that nobody
// renews any more (the daemon stopped or killed) goes when the thread would
// have let it go; an infinite lease's address stays for good
// (tcpip::LIFETIME_FOREVER).
const uint32_t INFINITE_LEASE = 0xFFFFFFFF;
uint32_t AddressLifetime(uint32_t leaseTime);

// What a due timer does in `clientState` (BOUND, RENEWING or REBINDING).
// Times are readings of the lease clock, ordered by LeaseClockBefore, so
// the steps hold whatever the clock reads, across its wrap too.
struct TimerStep {
    int newState;       // RENEWING, REBINDING or INIT
    uint32_t nextTimer; // unused when newState is INIT
    bool stateChanged;  // a state line is logged
};
TimerStep TakeTimerStep(int clientState, uint32_t now, uint32_t rebindingTime, uint32_t leaseExpiry);

// After a lease that could not be applied (its address could not be set)
// the thread starts over from INIT, but only after a pause: the first is
// FIRST_APPLY_PAUSE seconds (DORVAN_APPLY_PAUSE may shorten it), each next
// one in a row twice the last, up to LONGEST_APPLY_PAUSE, so a command that
// keeps failing floods neither the wire nor the log.
const uint32_t FIRST_APPLY_PAUSE = 10;
const uint32_t LONGEST_APPLY_PAUSE = 300;
uint32_t NextApplyPause(uint32_t pause);
