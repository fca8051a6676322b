/*
 * Sets up and drives a graphics test box: prepare installs the screen, the font and the driver,
 * run writes a script into the box and runs the driver on it, and frame reads back one saved blit,
 * with each reporting its failures through the test.
 */
#include "graphicsbox.h"

#include "bootinit/paths.h"

#include <gtest/gtest.h>

const char *testFontPath()
{
    return QUILLON_TEST_FONT;
}

void GraphicsBox::prepare(const ScreenPolicy &policy, bool font)
{
    screen(policy);
    if (font) copy(testFontPath(), paths::menuFont, 0644);
    copy(FBDRIVER_PATH, "/bin/fbdriver");
    ASSERT_TRUE(ready()) << error();
}

BoxResult GraphicsBox::run(const std::vector<std::string> &script)
{
    std::string text;
    for (const auto &line : script)
        text += line + "\n";
    // Each step ends with a line feed, the last one too, and the whole script goes to /script
    // inside the box.
    file("/script", text);
    BoxRun how;
    how.argv = {"/bin/fbdriver", "/script"};
    how.output = BoxRun::consoleAndErrors;
    how.timeoutSeconds = 120;
    BoxResult result = Box::run(how);
    // A box that cannot run (no namespaces, not root) fails the test.
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_FALSE(result.timedOut) << "the driver did not end";
    return result;
}

ScreenFrame GraphicsBox::frame(int n) const
{
    ScreenFrame f;
    std::string error;
    EXPECT_TRUE(Box::frame(n, &f, &error)) << error;
    return f;
}
