// Making the boot selector the box's init, and undoing it. A box whose
// /sbin/init cannot start does not boot at all, so switching on first checks,
// on the system below root, that the boot selector, the menu and the box's
// own init can start there, and changes nothing when one cannot.
#pragma once

#include "initcheck.h"

#include <string>
#include <vector>

// The folders the dynamic loader searches for a program's libraries on the
// system below root: those /etc/ld.so.conf names (its includes too), then the
// machine's multiarch folders and /lib, /usr/lib.
std::vector<std::string> LibraryFolders(const std::string &root, const ElfFacts &machine);

// Why the program at path (inside root) cannot start there: its own exec
// (loader, machine, ...), a library it or its libraries need that the loader
// will not find, a symbol version a library lacks (a C library older than the
// program was built for). Empty when it can start.
std::vector<std::string> ProgramProblems(const std::string &root, const std::string &path,
                                         const ElfFacts &machine);

// How /sbin/init is managed below root.
enum InitLinkWay {
    initByLink = 0,         // a link (or file) of its own, replaced atomically
    initByAlternatives = 1, // update-alternatives keeps it (its database names "init")
};
InitLinkWay InitLinkManagement(const std::string &root);

// The outcome of switching, with what it says to a person.
struct SwitchResult {
    int status = 0; // 0 done (or already so), 1 refused or failed, nothing changed
    std::vector<std::string> said;
};

// Switches the box below root to start the boot selector as its init, after
// the checks; the previous /sbin/init is kept as /sbin/init.quillon-saved
// (or with update-alternatives, in its database).
SwitchResult SwitchOn(const std::string &root);
// Gives /sbin/init back to the box's own init: what was kept, else a link to
// /sbin/init.sysvinit.
SwitchResult SwitchOff(const std::string &root);
