// An unattended boot after 2038, and one whose menu runs across the end of
// the 32-bit seconds: nobody presses a key, the real menu ends by its idle
// timeout on the box's clock, writes the entry booted last and bootinit
// boots it. A 32-bit time() fails from 2038-01-19 on (the menu's idle timer
// would never run out and the box would never boot).
#include "box.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace
{

constexpr int64_t nsPerSecond = 1000000000;

struct Start {
    const char *what;
    int64_t seconds;
};

void PrintTo(const Start &s, std::ostream *os)
{
    *os << s.what;
}

class UnattendedBoot : public ::testing::TestWithParam<Start>
{
};

int64_t number(const boxrec::Record &r, const char *key)
{
    return strtoll(r.get(key).c_str(), nullptr, 10);
}

TEST_P(UnattendedBoot, TheMenuTimesOutAndThePreselectedImageBoots)
{
    const int64_t start = GetParam().seconds;
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    box.clockStart(start);
    Device &disk = box.device("7c1d2e3f-0000-4000-8000-000000002040");
    // A line-feed after the name, which the menu's own write leaves out:
    // what is left afterwards shows that the menu wrote its choice.
    disk.store("img-one\n");
    disk.image("img-one");
    box.menu();
    box.keys("", 1.0, 0.8);
    ASSERT_TRUE(box.ready()) << box.error();
    BoxResult r = box.boot();
    ASSERT_TRUE(r.ran()) << (r.timedOut ? "the box did not end: the menu never timed out" : r.error)
                         << "\n"
                         << r.console;

    // The menu's idle polls, 100 ms sleeps each: from the first poll to the
    // last, a little more than the 10 seconds of the timeout in box time.
    std::vector<boxrec::Record> polls;
    for (const auto &s : r.of("sleep"))
        if (s.get("call") == "usleep" && (polls.empty() || s.pid == polls[0].pid))
            polls.push_back(s);
    ASSERT_FALSE(polls.empty()) << r.trace();
    int64_t from = number(polls.front(), "now") - number(polls.front(), "ns");
    int64_t to = number(polls.back(), "now");
    EXPECT_GE(from, start * nsPerSecond);
    EXPECT_GT(to - from, 10 * nsPerSecond);
    EXPECT_LE(to - from, 12 * nsPerSecond);

    EXPECT_EQ(disk.readAfterRun("/Qvault/.quillon"), "img-one");
    ASSERT_NE(r.init(), nullptr) << r.trace();
    EXPECT_EQ(r.init()->get("root"), "image img-one");
}

INSTANTIATE_TEST_SUITE_P(Clock, UnattendedBoot,
                         ::testing::Values(Start{"2040-01-01", 2208988800},
                                           // The box starts the menu 5 s after it starts itself:
                                           // the menu's ten seconds run across 2038-01-19 03:14:07.
                                           Start{"across the end of 32-bit seconds", 2147483640}),
                         [](const ::testing::TestParamInfo<Start> &info) {
                             return info.index == 0 ? std::string("In2040")
                                                    : std::string("Across2038");
                         });

} // namespace
