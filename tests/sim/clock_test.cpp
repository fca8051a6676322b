// The box's shared clock: sleeps advance it at once, exactly, and are
// recorded in order; every way of reading the time reads it, on either side
// of the end of 32-bit time (2038-01-19 03:14:07 UTC).
#include "box.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

namespace
{

struct Start {
    const char *name;
    int64_t seconds;
};

void PrintTo(const Start &start, std::ostream *os)
{
    *os << start.name;
}

class BoxClockFrom : public ::testing::TestWithParam<Start>
{
};

TEST_P(BoxClockFrom, SleepsAdvanceTheClockExactlyAndAreRecorded)
{
    const long long t0 = GetParam().seconds;
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    box.copy(CLOCKPROBE, "/bin/clockprobe");
    box.clockStart(t0);
    BoxResult r = box.run({"/bin/clockprobe"});
    ASSERT_TRUE(r.ran()) << r.error;
    EXPECT_EQ(r.exitCode(), 0);
    char expected[512];
    snprintf(expected, sizeof expected,
             "time %lld\ntime %lld\ntime %lld\ngettimeofday %lld.500000\n"
             "realtime %lld.750000000\nmonotonic %lld.000000000\n",
             t0, t0 + 2, t0 + 3, t0 + 3, t0 + 4, t0 + 14);
    EXPECT_EQ(r.console, expected);
    std::vector<std::string> sleeps;
    for (const auto &s : r.of("sleep"))
        sleeps.push_back(s.get("call") + " " + s.get("ns"));
    std::vector<std::string> expectedSleeps = {"sleep 2000000000"};
    for (int i = 0; i < 10; i++)
        expectedSleeps.push_back("usleep 100000000");
    expectedSleeps.push_back("nanosleep 500000000");
    expectedSleeps.push_back("clock_nanosleep 1250000000");
    expectedSleeps.push_back("clock_nanosleep 9250000000");
    EXPECT_EQ(sleeps, expectedSleeps);
}

// 2038-01-19 03:14:00 UTC: the probe reads the time before and after the
// last second a 32-bit time_t holds.
INSTANTIATE_TEST_SUITE_P(Box, BoxClockFrom,
                         ::testing::Values(Start{"Early", 1000}, Start{"Across2038", 2147483640}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BoxClock, SharedByEveryProcessOfTheBox)
{
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    box.copy(CLOCKPROBE, "/bin/clockprobe");
    box.clockStart(50);
    // Two runs one after the other in the same box: the second starts where
    // the first left the clock.
    BoxResult r = box.run({"/bin/sh", "-c", "/bin/clockprobe; /bin/clockprobe"});
    ASSERT_TRUE(r.ran()) << r.error;
    EXPECT_NE(r.console.find("monotonic 64.000000000\ntime 64\n"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("monotonic 78.000000000\n"), std::string::npos) << r.console;
}

} // namespace
