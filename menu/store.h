// The multiboot store as the menu lists it and writes its selection, for
// the menu and the store tool alike. The store lies on a removable medium
// anyone can write, which may be full, read-only or hold anything at the
// paths involved.
#pragma once

#include <string>
#include <vector>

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
