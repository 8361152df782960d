// A test may shorten a product's wait through the environment, and only
// shorten it: anything but a whole number from 1 to the default leaves the
// default.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "platform/host/SettableTimes.h"

namespace {

const char *const VARIABLE = "DORVAN_TEST_SETTABLE_TIME";

TEST(SettableTimesTest, OnlyAShorterWholeNumberOfSecondsIsTaken) {
    struct Case {
        const char *value; // nullptr: unset
        uint32_t expected;
    } cases[] = {
        {nullptr, 30}, {"3", 3},   {"1", 1},     {"30", 30}, {"31", 30}, {"0", 30},
        {"", 30},      {"-3", 30}, {" 3", 30},   {"3 ", 30}, {"3s", 30}, {"0x3", 30},
        {"+3", 30},    {"abc", 30}, {"99999999999999999999999", 30}, {"4294967299", 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv(VARIABLE, c.value, 1);
        else
            unsetenv(VARIABLE);
        EXPECT_EQ(c.expected, SettableTime(VARIABLE, 30));
    }
    unsetenv(VARIABLE);
}

} // namespace
