// Sanitized programs in a box: the preloaded library's devices answer them,
// and any sanitizer report fails the box's run, even when the program's
// exit status is ignored (as bootinit ignores the menu's).
#include "box.h"

#include <gtest/gtest.h>

namespace
{

// A bare box with dash as its shell and the probe.
struct ProbeBox : Box {
    ProbeBox() : Box(Box::bare)
    {
        copy("/usr/bin/dash", "/bin/sh");
        copy(SANPROBE_PATH, "/bin/sanprobe");
    }
};

TEST(SanitizedBox, DevicesAnswerThroughThePreload)
{
    ProbeBox box;
    box.screen(ScreenPolicy());
    ASSERT_TRUE(box.ready()) << box.error();
    RemoteDevice remote;
    remote.records.push_back(remote_record(0.0, 103, 1));
    box.remote(0, remote);
    ASSERT_TRUE(box.ready()) << box.error();
    BoxResult result = box.run({"/bin/sanprobe", "devices"});
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.console, "fb 0 720x576x32\n"
                              "name 33 dreambox remote control (native)\n"
                              "record 1 103 1\n");
}

struct ReportCase {
    const char *name;
    std::vector<std::string> argv;
    const char *report; // text the run's error must hold
};

class Reports : public testing::TestWithParam<ReportCase>
{
};

TEST_P(Reports, FailTheRunWhateverTheExitStatus)
{
    const ReportCase &c = GetParam();
    ProbeBox box;
    BoxResult result = box.run(c.argv);
    EXPECT_FALSE(result.error.empty());
    EXPECT_NE(result.error.find(c.report), std::string::npos) << result.error;
    // The next run of the same box starts without the old report.
    result = box.run({"/bin/sanprobe"});
    EXPECT_TRUE(result.error.empty()) << result.error;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Reports,
    testing::Values(
        ReportCase{"use_after_free", {"/bin/sanprobe", "freed"}, "heap-use-after-free"},
        ReportCase{"signed_overflow", {"/bin/sanprobe", "undefined"}, "signed-integer-overflow"},
        // A child whose status the first process ignores.
        ReportCase{"ignored_child",
                   {"/bin/sh", "-c", "/bin/sanprobe freed; exit 0"},
                   "heap-use-after-free"}),
    [](const testing::TestParamInfo<ReportCase> &info) { return std::string(info.param.name); });

} // namespace
