// A box for the boot menu alone: a bare Box with the real menu at its fixed
// path (its font, the background picture and the framebuffer) and an empty
// store, on the box's clock from boxStartNs. No remote control until a test
// adds one (remote, keys).
#pragma once

#include "box.h"

#include <functional>
#include <string>
#include <vector>

class MenuBox : public Box
{
  public:
    MenuBox();

    // Image directories in the store (made in the given order).
    void images(const std::vector<std::string> &names);
    // The menu's entries as the menu must list them: "Flash", then every
    // directory of the store whose name has no line end, in directory-listing
    // order.
    std::vector<std::string> entries() const;

    // Runs the menu, its errors apart from its console; fails the test when
    // the box cannot run or the menu does not end. With a prepare hook the
    // box starts in a mount namespace of the test's own: prepare runs there
    // before the box (false: it failed), `after` there once the box has
    // ended, while the hook's mounts still stand; its text comes back in
    // BoxResult::inside.
    BoxResult run(const std::function<bool()> &prepare = nullptr,
                  const std::function<std::string()> &after = nullptr);

    std::string selection() const { return read(selectionPath); }
    bool selectionExists() const { return exists(selectionPath); }

    static const char *const selectionPath;
};
