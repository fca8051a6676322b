// A user's store on this machine, read and changed only inside itself.
//
// boxsim runs as root on a user's desktop: a store is a folder or an image
// anyone can have made, whose links may name any folder of this machine.
// Every path in it is resolved inside it, one component at a time, the way
// the box resolves it: an absolute link means the store's top (or, in an
// image after the change of root, the image's top), ".." stops there, and
// no component of this machine outside the store is ever looked at.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

// What stands at a path, not following a link there.
enum class StoreKind { missing, folder, regular, link, other };

struct StoreEntry {
    StoreKind kind = StoreKind::missing;
    std::string target; // a link's text
};

// One component's look-up: rel is a path below the resolution's top ("" is
// the top itself) whose components are already resolved, so it holds no link.
using StoreLookup = std::function<StoreEntry(const std::string &rel)>;

struct StoreResolved {
    StoreKind kind = StoreKind::missing; // what the path leads to
    std::string rel;                     // where, below the top, with no link in it
    bool loop = false;                   // too many links: it leads nowhere
};

// Resolves path (absolute or relative: both start at the top) inside the
// top; the last link is followed when followLast. A missing component, or
// one that is not a folder where the path goes on, gives kind missing. A
// link's absolute target that starts with topAlias (when not empty) means
// the top as well.
StoreResolved storeResolve(const std::string &path, bool followLast, const StoreLookup &lookup,
                           const std::string &topAlias = "");
// The box's mount point of the store, which a store's links may name.
extern const char *const storeMountPoint;

// The look-ups on this machine, by lstat and readlink only.
// A store's top folder (resolve with storeMountPoint as the top's alias).
StoreLookup storeLookup(const std::string &top);
// An image's top after the change of root: its own folders, the store bound
// at /media/quillon, and the box's /dev, /proc and /sys, which hold no
// program of the store (kind other).
StoreLookup imageLookup(const std::string &storeTop, const std::string &imageTop);
// The host path of a path an image's look-up resolved ("" for the box's own).
std::string imageHostPath(const std::string &storeTop, const std::string &imageTop,
                          const std::string &rel);

// A store's selection file as a program of the box reads it.
struct StoreFileState {
    StoreKind kind = StoreKind::missing; // regular: text holds its content
    std::string text;
    bool operator==(const StoreFileState &o) const { return kind == o.kind && text == o.text; }
    bool operator!=(const StoreFileState &o) const { return !(*this == o); }
};
// Reads path of the store at top; only a regular file is opened, never a
// FIFO or a device, and opening never waits.
StoreFileState storeReadFile(const std::string &top, const std::string &path);
// The host path of a folder of the store at top, resolved inside it; empty
// when the path does not lead to a folder.
std::string storeFolder(const std::string &top, const std::string &path);
// The state in words: "\"NAME\"", "no selection file", "a folder", ...
std::string storeFileWords(const StoreFileState &state);

// How much a copy of a folder needs: its bytes (each file's size rounded up
// to whole 4 KiB blocks, one block per folder, link and special file) and
// its entries (inodes). Links are never followed.
struct StoreMeasure {
    uint64_t bytes = 0;
    uint64_t entries = 0;
    uint64_t onDisk = 0; // the blocks its files take on this machine (sparse files take less)
};
StoreMeasure storeMeasure(const std::string &folder);

// The ext4 file system a copy of such content fits in, with room to spare:
// its size in bytes, and the inodes to ask mkfs.ext4 for (0: its default
// serves). Never less than the minimum size.
struct DeviceSize {
    uint64_t bytes = 0;
    uint64_t inodes = 0;
};
DeviceSize deviceSizeFor(const StoreMeasure &content, uint64_t minimumBytes);
