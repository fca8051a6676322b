// The boot selector's decisions: reading rules and the command lines it
// hands to the shell. Nothing here touches the system.
#pragma once

#include "paths.h"
#include "store.h"

#include <stdio.h>

#include <string>
#include <vector>

// Intended: 50 bytes for the saved working directory; a longer one comes back as the root.
constexpr int cwdBufferSize = 50;
// Appended to the command lines whose output nobody should see.
constexpr const char *quiet = " > /dev/null 2>&1";

// One piece read at run time (a name, an image path, a device path) as a
// single literal shell word: unchanged when made only of letters, digits,
// '.', '_', '-' and '/', otherwise in single quotes.
std::string ShellWord(const std::string &piece);

// True when a line of the mount table names /proc anywhere.
bool LineNamesProc(const char *line);
// Reads the mount table line by line; true at the first line naming /proc.
bool ProcIsMounted(FILE *mounts);

// True when the name can be the entry name of an image directory of the
// store: not empty, not "." or "..", and without a slash.
bool IsImageName(const std::string &name);
// "/media/quillon/Qvault/" + name.
std::string ImagePath(const std::string &name);

// The command lines of the boot sequence.
std::vector<std::string> ProcCommands();
std::string UdevCommand();
std::vector<std::string> ModuleCommands();
std::string LogoCommand(const char *logo);
std::string MountProbeCommand(const std::string &device);
std::string UmountProbeCommand(const std::string &device);

// The hand-off's command lines, in order: the image's logo (from
// /usr/share when imageHasUsrLogo, else from /boot), the binds of /dev,
// /proc and /sys, preparing and binding the store's mount point, and one
// bind for every media place at which the running system sees a store.
std::vector<std::string> HandoffCommands(const std::string &name, bool imageHasUsrLogo,
                                         const bool storeAtPlace[paths::mediaPlaceCount]);

// The places in an image that the hand-off binds onto, removes or creates,
// as paths below the image path ("/dev", ..., "/media/quillon", then the
// media places at which the running system sees a store).
std::vector<std::string> HandoffTargets(const bool storeAtPlace[paths::mediaPlaceCount]);

// True when the absolute, resolved path lies below dir (or is dir itself,
// when orSame).
bool PathWithin(const std::string &path, const std::string &dir, bool orSame);
