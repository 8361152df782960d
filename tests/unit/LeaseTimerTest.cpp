// The lease thread's timer schedule, run with a clock the test controls:
// every exchange fails, so the steps follow one another as the timers say.
#include <gtest/gtest.h>

#include <vector>

#include "daemon/LeaseTimer.h"
#include "dhcp/DHCPMessage.h"
#include "platform/dos/DosCalls.h"

namespace {

struct Step {
    uint32_t at;
    int state; // the state the step moved to
};

// Walks the timer steps of a lease of `leaseTime` obtained at t until the
// lease counts as expired (or `limit` steps).
std::vector<Step> Schedule(uint32_t t, uint32_t leaseTime, int limit = 20)
{
    LeaseTimes times = ComputeLeaseTimes(t, leaseTime);
    std::vector<Step> steps;
    int state = BOUND;
    uint32_t next = times.renewalTime;
    while (limit-- > 0) {
        TimerStep step = TakeTimerStep(state, next, times.rebindingTime, times.leaseExpiry);
        steps.push_back({next, step.newState});
        if (step.newState == INIT)
            break;
        state = step.newState;
        next = step.nextTimer;
    }
    return steps;
}

TEST(LeaseTimer, TimesOfALease)
{
    struct Case { uint32_t lease, t1, t2, expiry; } cases[] = {
        {3600, 1800, 3150, 3600},
        {100, 50, 87, 100},
        {9, 4, 7, 9}, // seven eighths rounded down
        {0, 0, 0, 0},
    };
    const uint32_t t = 1000000;
    for (const Case& c : cases) {
        LeaseTimes times = ComputeLeaseTimes(t, c.lease);
        EXPECT_EQ(times.leaseObtained, t);
        EXPECT_EQ(times.renewalTime, t + c.t1) << c.lease;
        EXPECT_EQ(times.rebindingTime, t + c.t2) << c.lease;
        EXPECT_EQ(times.leaseExpiry, t + c.expiry) << c.lease;
    }
}

TEST(LeaseTimer, HourLeaseWithoutAnswers)
{
    const uint32_t t = 1700000000;
    std::vector<Step> steps = Schedule(t, 3600);
    const uint32_t offsets[] = {1800, 2475, 2812, 2981, 3065, 3107, 3353, 3476, 3538, 3569};
    const int states[] = {RENEWING, RENEWING, RENEWING, RENEWING, RENEWING,
                          REBINDING, REBINDING, REBINDING, REBINDING, INIT};
    ASSERT_EQ(steps.size(), 10u);
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(steps[i].at, t + offsets[i]) << "step " << i;
        EXPECT_EQ(steps[i].state, states[i]) << "step " << i;
    }
}

TEST(LeaseTimer, HundredSecondLease)
{
    const uint32_t t = 1700000000;
    std::vector<Step> steps = Schedule(t, 100);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].at, t + 50);
    EXPECT_EQ(steps[0].state, RENEWING);
    EXPECT_EQ(steps[1].at, t + 68);
    EXPECT_EQ(steps[1].state, REBINDING);
    EXPECT_EQ(steps[2].at, t + 84);
    EXPECT_EQ(steps[2].state, INIT);
}

TEST(LeaseTimer, StepStateLinesOnlyOnChange)
{
    const uint32_t t = 1700000000;
    LeaseTimes times = ComputeLeaseTimes(t, 3600);
    EXPECT_TRUE(TakeTimerStep(BOUND, times.renewalTime, times.rebindingTime, times.leaseExpiry).stateChanged);
    EXPECT_FALSE(TakeTimerStep(RENEWING, t + 2475, times.rebindingTime, times.leaseExpiry).stateChanged);
    EXPECT_TRUE(TakeTimerStep(RENEWING, t + 3107, times.rebindingTime, times.leaseExpiry).stateChanged);
    EXPECT_FALSE(TakeTimerStep(REBINDING, t + 3353, times.rebindingTime, times.leaseExpiry).stateChanged);
    EXPECT_TRUE(TakeTimerStep(REBINDING, t + 3569, times.rebindingTime, times.leaseExpiry).stateChanged);
}

// A lease of 0: every timer is due at once; renewing, then rebinding,
// then INIT follow without delay.
TEST(LeaseTimer, ZeroLeaseStepsAtOnce)
{
    const uint32_t t = 1700000000;
    std::vector<Step> steps = Schedule(t, 0);
    ASSERT_EQ(steps.size(), 3u);
    for (const Step& s : steps)
        EXPECT_EQ(s.at, t);
    EXPECT_EQ(steps[0].state, RENEWING);
    EXPECT_EQ(steps[1].state, REBINDING);
    EXPECT_EQ(steps[2].state, INIT);
}

TEST(LeaseTimer, InfiniteLeaseRenewsDecadesLater)
{
    const uint32_t t = 1700000000;
    LeaseTimes times = ComputeLeaseTimes(t, 0xFFFFFFFFu);
    EXPECT_EQ(times.renewalTime - t, 2147483647u);
}

// The lease the timers are computed from: at least 10 seconds, so that a
// server granting 0 is asked again after 5 seconds, not at once; and at
// most 2^31 - 1, so that its end still lies ahead in the clock's order.
TEST(LeaseTimer, TimedLeaseHasAFloorAndACeiling)
{
    struct Case { uint32_t lease, timed; } cases[] = {
        {0, 10}, {1, 10}, {9, 10}, {10, 10}, {11, 11}, {3600, 3600},
        {0x7FFFFFFFu, 0x7FFFFFFFu}, {0x80000000u, 0x7FFFFFFFu}, {0xFFFFFFFFu, 0x7FFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimedLeaseTime(c.lease), c.timed) << c.lease;

    const uint32_t t = 1700000000;
    LeaseTimes zero = ComputeLeaseTimes(t, TimedLeaseTime(0));
    EXPECT_EQ(zero.renewalTime, t + 5);
    EXPECT_EQ(zero.rebindingTime, t + 8);
    EXPECT_EQ(zero.leaseExpiry, t + 10);
}

// The clock's readings at which the tables below are run: just after boot,
// an ordinary one, and a few seconds before the 32-bit reading wraps.
const uint32_t CLOCKS[] = {8, 1700000000u, 0xFFFFFFFFu - 5};

// An infinite lease renews decades later at any clock, not at once, and
// its rebinding and expiry come after the renewal.
TEST(LeaseTimer, InfiniteLeaseWaitsDecadesAtAnyClock)
{
    for (uint32_t t : CLOCKS) {
        LeaseTimes times = ComputeLeaseTimes(t, TimedLeaseTime(0xFFFFFFFFu));
        EXPECT_EQ(times.renewalTime - t, 0x3FFFFFFFu) << t;
        EXPECT_TRUE(LeaseClockBefore(t + 600000000u, times.renewalTime)) << t;
        EXPECT_TRUE(LeaseClockBefore(times.renewalTime, times.rebindingTime)) << t;
        EXPECT_TRUE(LeaseClockBefore(times.rebindingTime, times.leaseExpiry)) << t;
        TimerStep step = TakeTimerStep(BOUND, times.renewalTime, times.rebindingTime, times.leaseExpiry);
        EXPECT_TRUE(LeaseClockBefore(times.renewalTime + 400000000u, step.nextTimer)) << t;
    }
}

// Without answers, every lease steps at the same offsets from the time it
// was obtained whatever the clock reads: within the first minute after
// boot (where T2 - 60 lies before 0), and across the clock's wrap.
TEST(LeaseTimer, ScheduleHoldsAtAnyClock)
{
    struct Case {
        uint32_t lease;
        std::vector<uint32_t> offsets;
        std::vector<int> states;
    } cases[] = {
        {30, {15, 20, 25}, {RENEWING, REBINDING, INIT}},
        {68, {34, 46, 57}, {RENEWING, REBINDING, INIT}},
        {100, {50, 68, 84}, {RENEWING, REBINDING, INIT}},
        {3600, {1800, 2475, 2812, 2981, 3065, 3107, 3353, 3476, 3538, 3569},
         {RENEWING, RENEWING, RENEWING, RENEWING, RENEWING, REBINDING, REBINDING, REBINDING, REBINDING, INIT}},
        {10, {5, 6, 8}, {RENEWING, REBINDING, INIT}},
    };
    std::vector<uint32_t> starts(std::begin(CLOCKS), std::end(CLOCKS));
    starts.push_back(0xFFFFFFFFu - 20); // the wrap between renewing and rebinding of a 30-second lease
    for (uint32_t t : starts) {
        for (const Case& c : cases) {
            std::vector<Step> steps = Schedule(t, c.lease);
            ASSERT_EQ(steps.size(), c.offsets.size()) << "clock " << t << ", lease " << c.lease;
            for (size_t i = 0; i < steps.size(); i++) {
                EXPECT_EQ(steps[i].at - t, c.offsets[i]) << "clock " << t << ", lease " << c.lease << ", step " << i;
                EXPECT_EQ(steps[i].state, c.states[i]) << "clock " << t << ", lease " << c.lease << ", step " << i;
            }
        }
    }
}

// The thread's look at the clock before a step: a timer that lies ahead
// across the wrap is waited for, one that lies behind is due.
TEST(LeaseTimer, TimerDueAcrossTheWrap)
{
    struct Case { uint32_t now, timer; bool before; } cases[] = {
        {8, 23, true}, {23, 23, false}, {24, 23, false},
        {0xFFFFFFF0u, 5, true}, {5, 0xFFFFFFF0u, false},
        {0, 0x7FFFFFFFu, true}, {0xFFFFFFFFu, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LeaseClockBefore(c.now, c.timer), c.before) << c.now << " " << c.timer;
}

// A step taken after its target (a clock set forward): the next step is
// due at once instead of decades later.
TEST(LeaseTimer, LateStepIsDueNow)
{
    const uint32_t t = 1700000000;
    LeaseTimes times = ComputeLeaseTimes(t, 3600);
    uint32_t late = t + 5000;
    TimerStep step = TakeTimerStep(BOUND, late, times.rebindingTime, times.leaseExpiry);
    EXPECT_EQ(step.newState, RENEWING);
    EXPECT_EQ(step.nextTimer, late);
    step = TakeTimerStep(RENEWING, late, times.rebindingTime, times.leaseExpiry);
    EXPECT_EQ(step.newState, REBINDING);
    EXPECT_EQ(step.nextTimer, late);
    EXPECT_EQ(TakeTimerStep(REBINDING, late, times.rebindingTime, times.leaseExpiry).newState, INIT);
}

} // namespace

namespace {

TEST(LeaseTimer, PausesAfterLeasesNotApplied)
{
    std::vector<uint32_t> pauses;
    for (uint32_t pause = FIRST_APPLY_PAUSE; pauses.size() < 8; pause = NextApplyPause(pause))
        pauses.push_back(pause);
    EXPECT_EQ(std::vector<uint32_t>({10, 20, 40, 80, 160, 300, 300, 300}), pauses);
}

} // namespace
