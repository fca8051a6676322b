// The sandbox itself: a box is isolated, its first process is PID 1, its
// root is the box root, and nothing it mounts reaches the host.
#include "box.h"
#include "files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace
{

// A bare box with dash as its shell; the program runs without the preload.
BoxRun plainly(const std::vector<std::string> &argv)
{
    BoxRun run;
    run.argv = argv;
    run.preload = false;
    return run;
}

TEST(Sandbox, FirstProcessIsPid1InTheBoxRoot)
{
    Box box(Box::bare);
    box.copy("/usr/bin/dash", "/bin/sh");
    box.file("/marker", "inside");
    BoxResult result =
        box.run(plainly({"/bin/sh", "-c", "echo pid=$$; read x < /marker; echo got=$x"}));
    ASSERT_TRUE(result.error.empty()) << result.error;
    ASSERT_TRUE(WIFEXITED(result.waitStatus));
    std::string out = result.console;
    EXPECT_NE(out.find("pid=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("got=inside\n"), std::string::npos) << out;
}

TEST(Sandbox, ExitStatusAndMountsStayInside)
{
    Box box(Box::bare);
    box.copy("/usr/bin/dash", "/bin/sh");
    box.dir("/mnt");
    BoxResult result = box.run(plainly({"/bin/sh", "-c", "exit 7"}));
    ASSERT_TRUE(result.error.empty()) << result.error;
    ASSERT_TRUE(WIFEXITED(result.waitStatus));
    EXPECT_EQ(WEXITSTATUS(result.waitStatus), 7);
    // The library binds and the box's proc are gone with the box.
    EXPECT_EQ(sim_slurp("/proc/self/mounts").find(box.root()), std::string::npos);
}

TEST(Sandbox, MissingProgramIsReported)
{
    Box box(Box::bare);
    BoxRun run;
    run.argv = {"/nothing/here"};
    BoxResult result = box.run(run);
    EXPECT_FALSE(result.error.empty());
    EXPECT_NE(result.error.find("exec in box"), std::string::npos) << result.error;
}

} // namespace
