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

// What a due timer does in `clientState` (BOUND, RENEWING or REBINDING).
struct TimerStep {
    int newState;       // RENEWING, REBINDING or INIT
    uint32_t nextTimer; // unused when newState is INIT
    bool stateChanged;  // a state line is logged
};
TimerStep TakeTimerStep(int clientState, uint32_t now, uint32_t rebindingTime, uint32_t leaseExpiry);
