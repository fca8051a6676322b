// A bare Box for the graphics tests: the emulated framebuffer, the menu's
// font at its fixed path and fbdriver, which runs a script of drawing steps
// through the real framebuffer object.
#pragma once

#include "box.h"

#include <string>
#include <vector>

class GraphicsBox : public Box
{
  public:
    GraphicsBox() : Box(Box::bare) {}

    // The framebuffer with its policy, the driver and, unless told not to, the font.
    void prepare(const ScreenPolicy &policy, bool font = true);
    // Runs the driver on a script, its errors apart from its console; fails
    // the test when the box cannot run.
    BoxResult run(const std::vector<std::string> &script);
    // Frame n (1 is the first blit); fails the test when it cannot be read.
    ScreenFrame frame(int n) const;
};

// The font the box uses, on the host.
const char *testFontPath();
