// A lease thread's watch on its link's address, in a namespace of the
// test's own: it tells a removal of the address (by hand, or by the
// kernel when its lifetime ends) at once, wakes a sleep for it, and not
// for another address.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <poll.h>

#include "NetworkSandbox.h"
#include "platform/tcpip/AddressWatch.h"
#include "platform/dos/DosCalls.h"
#include "tests/unit/Addresses.h"

namespace {

class AddressWatchTest : public NetworkSandbox {
protected:
    void SetUp() override
    {
        NetworkSandbox::SetUp();
        if (IsSkipped())
            return;
        Ip("link add lan0 type veth peer name peer0");
        Ip("link set lan0 up");
        Ip("addr add 10.0.0.5/24 dev lan0");
    }
};

bool Readable(int fd, int milliseconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, milliseconds) > 0;
}

TEST_F(AddressWatchTest, HeldUntilRemovedByHand)
{
    AddressWatch watch(0);
    ASSERT_GE(watch.Descriptor(), 0);
    EXPECT_TRUE(LinkHoldsAddress(0, ::Ip("10.0.0.5")));
    EXPECT_FALSE(LinkHoldsAddress(0, ::Ip("10.0.0.6")));
    EXPECT_FALSE(LinkHoldsAddress(1, ::Ip("10.0.0.5"))) << "there is no lan1";
    EXPECT_FALSE(watch.Lost(::Ip("10.0.0.5")));

    // Another address comes and goes: the lease's stays.
    Ip("addr add 10.0.0.9/24 dev lan0");
    Ip("addr del 10.0.0.9/24 dev lan0");
    EXPECT_TRUE(Readable(watch.Descriptor(), 2000));
    EXPECT_FALSE(watch.Lost(::Ip("10.0.0.5")));
    EXPECT_FALSE(Readable(watch.Descriptor(), 0)) << "the notices were read";

    Ip("addr flush dev lan0");
    EXPECT_TRUE(Readable(watch.Descriptor(), 2000));
    EXPECT_TRUE(watch.Lost(::Ip("10.0.0.5")));
}

TEST_F(AddressWatchTest, ARemovalWakesTheSleepAtOnce)
{
    AddressWatch watch(0);
    std::atomic<uint32_t> stop(0);
    auto done = std::async(std::launch::async,
                           [&] { SleepUntil(LeaseClock() + 3600, stop, watch.Descriptor()); });
    Ip("addr del 10.0.0.5/24 dev lan0");
    const bool woken = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!woken) {
        stop = 1;
        WakeStopWaiters();
    }
    EXPECT_TRUE(woken);
    EXPECT_TRUE(watch.Lost(::Ip("10.0.0.5")));
}

TEST_F(AddressWatchTest, TheEndOfItsLifetimeIsSeen)
{
    Ip("addr change 10.0.0.5/24 dev lan0 valid_lft 1 preferred_lft 1");
    AddressWatch watch(0);
    EXPECT_FALSE(watch.Lost(::Ip("10.0.0.5")));
    std::atomic<uint32_t> stop(0);
    // The kernel looks at lifetimes about once a second.
    const uint32_t limit = LeaseClock() + 10;
    while (!watch.Lost(::Ip("10.0.0.5")) && LeaseClockBefore(LeaseClock(), limit))
        SleepUntil(limit, stop, watch.Descriptor());
    EXPECT_FALSE(LinkHoldsAddress(0, ::Ip("10.0.0.5")));
    EXPECT_TRUE(LeaseClockBefore(LeaseClock(), limit)) << "the end went unseen";
}

} // namespace
