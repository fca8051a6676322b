// What boxsim says about the selection after a boot: the box's selection
// file before and after, the user's store's own, and whether the menu's
// choice goes back into the user's store.
#pragma once

#include "storepath.h"

#include <string>

struct BootSummaryInput {
    bool userStore = false; // the user's store (false: the built-in example)
    bool menuRan = false;
    bool withArgs = false;    // bootinit had arguments: it does not run the menu
    StoreFileState boxBefore; // the box's selection file as the box started
    StoreFileState boxAfter;  // and as the box left it
    StoreFileState store;     // the user's store's own, as it was read before the boot
    bool write = false;       // --write
};

struct BootSummary {
    std::string text;       // whole lines
    bool writeBack = false; // the menu's selection goes into the user's store
};

BootSummary bootSummary(const BootSummaryInput &in);

// The line after a write back into the store at path.
std::string writtenBackWords(const std::string &path, const BootSummaryInput &in, bool inPlace);
