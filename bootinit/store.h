// The multiboot store's contract, shared by the boot selector, the menu and
// the store tool: its files below a store device's mount point, how the
// selection file is read (by the boot's rule and by the menu's), how the
// store is listed, and how a selection is written. The store lies on a
// removable medium anyone can write, which may be full, read-only or hold
// anything at the paths involved. Depends on nothing else of ours.
#pragma once

#include "paths.h"
#include "storefile.h"

#include <stdio.h>

#include <string>
#include <vector>

// The reserved name of the box's own root file system, the menu's first entry.
constexpr const char *flashName = "Flash";

// Size of the line buffer the boot reads the selection file with.
constexpr int lineBufferSize = 256;

// The store's files below a store device's mount point (top): the store
// folder, the selection file, its temporary file and the version file.
std::string StoreFolderOf(const std::string &top);
std::string SelectionFileOf(const std::string &top);
std::string SelectionTempOf(const std::string &top);
std::string VersionFileOf(const std::string &top);

// The text with its first line-feed removed.
std::string LineFeedRemoved(std::string text);

// The selection by the boot rule: the first line of the selection file
// without its line-feed, or "Flash" when there is no file (null), no line or
// an empty one. Does not close the file.
std::string ReadBootSelection(FILE *selection);

// The name in the first line of a selection file as the menu reads it (at
// most 99 bytes, the first line-feed removed). Empty when no line could be read.
std::string selectionRead(FILE *in);

// True when a name of the store's folder may be offered as an entry: not
// "." or "..", and without a line-feed, since the selection file holds one
// line and a name with a line end could never be booted as chosen. Only
// directories are offered; that is for the caller to test.
bool storeNameListed(const char *name);

// The store folder's entries in listing order: the directories the menu
// offers (links to directories count) into entries, after "Flash"; the
// directories it leaves out (names with a line end) into leftOut, when
// given. Only "Flash" when the folder cannot be read.
void storeList(const std::string &storeDir, std::vector<std::string> *entries,
               std::vector<std::string> *leftOut = nullptr);

// How a selection reached the selection file.
enum SelectionWritten {
    selectionNotWritten = 0, // the file is as it was (or, in place, cut short)
    selectionRenamed = 1,    // a temporary file renamed over it
    selectionInPlace = 2,    // the file itself cut and rewritten
};

// What keeps one way of writing the selection shut, told from what stands at
// its path before writing. The write goes by it and so does the store tool's
// check, so the check's verdict is the write's own. The medium (read-only,
// full) can still refuse a way left open.
enum SelectionBlock {
    selectionWayOpen = 0,     // nothing at the path stops this way
    selectionFolderInWay = 1, // a folder: it cannot be removed, nor cut and rewritten
    selectionLinkInWay = 2,   // a symbolic link: never written through
    selectionOtherInWay = 3,  // a FIFO, device or socket, or a path that cannot be looked at
};

// The temporary way: whatever stands at temp is removed first, which a folder survives.
SelectionBlock selectionTemporaryBlock(const std::string &temp);
// The way in place: only a regular file, or nothing (then it is made), is rewritten.
SelectionBlock selectionInPlaceBlock(const std::string &file);

// Syncs the folder that holds file, so that a rename into it, or the file's
// creation, reaches the medium: without it either can be lost with the power
// for seconds after the file's own data was synced, and the next boot would
// read the old choice. A failure is not reported.
void SyncFolderOf(const std::string &file);

// Writes name (its bytes, no line end) into file. First through temp, made
// new, synced and renamed over file, so a failing medium keeps the previous
// choice. When that way fails for any reason (no free block or inode, a
// quota, something standing at temp), the file itself is cut and rewritten,
// as a plain rewrite would: on a full medium cutting it frees the block the
// name needs. Neither way writes through a symbolic link or into anything
// but a regular file; temp is never left behind. Once written, the folder
// holding file is synced too, so the choice survives a power cut right after.
SelectionWritten selectionWrite(const std::string &file, const std::string &temp,
                                const std::string &name);
