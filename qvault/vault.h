// The store tool's reading of a multiboot store: what the menu would list
// and pre-select, what the boot selector would boot for each entry, and
// whether a selection can be written. Everything goes through the same rule
// functions as the two programs, so the tool cannot disagree with them.
#pragma once

#include <string>
#include <vector>

// One entry as the menu lists it, with the boot predicted for it.
struct VaultEntry {
    int row = 0; // 0 is "Flash"
    std::string name;
    bool shown = true;        // among the first ten, which the menu shows
    bool preselected = false; // highlighted when the menu starts
    // Images only: the hand-off's checks.
    // Whether the image's /sbin/init.sysvinit starts once the root has
    // changed: "starts", "cannot start" or "unknown", and why.
    std::string init = "starts";
    std::string initWhy;
    bool staysInside = true; // its mount points lie inside the image
    // What booting this entry starts: "flash", "image" or "unknown" (its
    // init could not be judged).
    std::string boots = "flash";
    std::vector<std::string> problems;
};

// The state of the store as read, with every problem found.
struct VaultReport {
    std::string top;   // the folder that holds Qvault/ (the store device's mount point)
    std::string store; // top + "/Qvault"
    bool found = false;
    std::vector<VaultEntry> entries;
    std::vector<std::string> leftOut; // directories the menu does not offer
    std::string version;              // the version line as the menu shows it
    std::string packages[3];          // kernel, drivers, second stage, as the menu shows them
    // The selection file: "regular", "missing" or "not a regular file";
    // the name the menu reads from it, and what the boot selector boots by it.
    std::string selectionFile;
    std::string selectionName;
    std::string bootSelection;
    // What the next boot starts when nobody presses a key: the pre-selected
    // entry's boot ("flash", "image" or "unknown").
    std::string selectionBoots = "flash";
    // How the menu's write would go: "temporary file", "in place" or "not at all".
    std::string writeWay;
    std::string writeWhy;              // in words, why not by the temporary file; empty when by it
    std::vector<std::string> problems; // of the store as a whole
    // Whether any entry or the store has a problem.
    bool troubled() const;
};

// Reads the store below top. mediaPlaces tells at which media places the
// running system sees a store (they are bound into an image on hand-off).
VaultReport vaultRead(const std::string &top, const bool mediaPlaces[]);

// The index of the entry a name selects for the store tool's "set": the
// entry of that name among the rows the menu shows; -1 when there is none.
int vaultEntryIndex(const VaultReport &report, const std::string &name);

// A name (or any text from the store or the command line) for a terminal:
// as it is when it is all printable ASCII without quotes or backslashes,
// otherwise in double quotes, with \", \\, \n, \t and \xNN for each byte of
// a control character (C1 included) or of what is not UTF-8.
std::string vaultShown(const std::string &name);

// The report as text for a person, and as JSON for scripts.
std::string vaultListText(const VaultReport &report);
std::string vaultCheckText(const VaultReport &report);
std::string vaultJson(const VaultReport &report, bool check);
