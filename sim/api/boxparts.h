// What the parts of the test side's Box share (box.cpp lays out the flash,
// device.cpp builds and reads store devices, boxrun.cpp runs a box in a
// namespace of its own, boxresult.cpp queries a run's records); not for tests.
#pragma once

#include <string>

namespace boxparts
{

// Runs a host command; its output and errors are returned, its status stored.
std::string shell(const std::string &command, int *status = nullptr);
std::string parentOf(const std::string &path);
bool makeLink(const std::string &target, const std::string &path);
void removeTree(const std::string &path);
// Links path to the stand-in (one copy per file system, linked under every name).
void placeStandin(const std::string &boxtool, const std::string &path);
// A bootable root file system in a host folder, its init a stand-in.
void makeImage(const std::string &top, const std::string &name, const std::string &boxtool);

} // namespace boxparts
