// The test side's Box itself: how it runs a program.
#include "box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The scenario builder runs a program as PID 1 or as a child of a shell.
TEST(BoxApi, RunsAsPid1OrAsAChild)
{
    for (bool asPid1 : {true, false}) {
        Box b;
        ASSERT_TRUE(b.ready()) << b.error();
        BoxResult r = b.run({"/sbin/init.sysvinit", "x y"}, {}, asPid1);
        ASSERT_TRUE(r.ran()) << r.error;
        ASSERT_NE(r.init(), nullptr);
        EXPECT_EQ(r.init()->pid == 1, asPid1);
        EXPECT_EQ(r.init()->all("arg"), (std::vector<std::string>{"/sbin/init.sysvinit", "x y"}));
        EXPECT_EQ(r.exitCode(), 0);
    }
}

} // namespace
