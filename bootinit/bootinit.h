// The boot selector's own operations.
#pragma once

#include <string>

// Mounts the device on the store's mount point and keeps it there when it
// holds the selection file (returns 1); otherwise unmounts it and returns 0.
int TestMount(std::string device);
// 1 when the path can be opened as a directory, 0 otherwise.
int DirectoryExists(const char *path);
// The text with its first line-feed removed.
std::string Str_trim(std::string text);

// True when the image lies below the store's mount point and every place the
// hand-off binds onto, removes or creates in it lies inside the image once
// symbolic links are followed (a place that does not resolve: its folder).
// Else booting it could bind over, or create in, the flash's own folders.
bool HandoffStaysInside(const std::string &image, const std::string &mountPoint,
                        const bool storeAtPlace[]);

// What booting a selection does, decided as the boot decides it.
enum BootTarget {
    bootFlash = 0, // the flash's own init starts, in the flash's root
    bootImage = 1, // the hand-off into the image runs and its init is executed
};
struct BootDecision {
    BootTarget target = bootFlash;
    std::string image;  // the image folder, for bootImage
    std::string why;    // in plain words, for bootFlash
    bool inside = true; // false when a place the hand-off binds leads out of the image
};

// The boot's decision for the name read from the selection file, with the
// store's device mounted on mountPoint: the flash for "Flash", for a name that
// is no image folder's, for a folder that is missing and for an image whose
// hand-off would lead out of it; otherwise the image.
BootDecision DecideBoot(const std::string &name, const std::string &mountPoint,
                        const bool storeAtPlace[]);
