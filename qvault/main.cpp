// qvault: the multiboot store from a shell. Lists the entries as the boot
// menu shows them, predicts the boot of each, and sets the next boot the
// way the menu writes it.
#include "vault.h"

#include "paths.h"
#include "store.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

const char usage[] = "usage: qvault list [--json] [STORE]\n"
                     "       qvault check [--json] [STORE]\n"
                     "       qvault set NAME [STORE]\n"
                     "\n"
                     "STORE is the folder that holds Qvault/, the store device's mount point\n"
                     "(default /media/quillon, where the boot selector mounts it on a box).\n"
                     "\n"
                     "  list   the entries as the boot menu shows them: row, name, the one it\n"
                     "         pre-selects, and those it never shows or offers\n"
                     "  check  what booting each entry would start, whether the selection can be\n"
                     "         written, and every problem found; exit status 0 when every entry\n"
                     "         boots as chosen, 1 when there are problems\n"
                     "  set    make NAME the next boot: writes the selection file exactly as the\n"
                     "         menu does; NAME must be one of the entries the menu shows\n"
                     "\n"
                     "Exit status 2: no store at STORE, or a wrong call.\n";

int fail(const std::string &message)
{
    fprintf(stderr, "qvault: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        fputs(usage, stderr);
        return 2;
    }
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        }
    const std::string command = args[0];
    bool asJson = false;
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--json")
            asJson = true;
        else if (args[i].rfind("--", 0) == 0)
            return fail("unknown option " + args[i] + " (see qvault --help)");
        else
            rest.push_back(args[i]);
    }
    std::string name;
    if (command == "set") {
        if (rest.empty()) return fail("set needs the NAME of an entry (see qvault --help)");
        name = rest[0];
        rest.erase(rest.begin());
        if (asJson) return fail("set takes no --json");
    } else if (command != "list" && command != "check") {
        return fail("unknown command " + command + " (see qvault --help)");
    }
    if (rest.size() > 1) return fail("too many arguments (see qvault --help)");
    const std::string top = rest.empty() ? paths::mountPoint : rest[0];

    bool places[paths::mediaPlaceCount];
    for (int i = 0; i < paths::mediaPlaceCount; i++)
        places[i] = access((std::string(paths::mediaPlaces[i]) + paths::placeSelectionFile).c_str(),
                           F_OK) == 0;
    VaultReport report = vaultRead(top, places);
    if (!report.found) {
        if (asJson) fputs(vaultJson(report, command == "check").c_str(), stdout);
        return fail("no store at " + top + ": " + report.store + " is not a folder");
    }

    if (command == "list") {
        fputs((asJson ? vaultJson(report, false) : vaultListText(report)).c_str(), stdout);
        return 0;
    }
    if (command == "check") {
        fputs((asJson ? vaultJson(report, true) : vaultCheckText(report)).c_str(), stdout);
        return report.troubled() ? 1 : 0;
    }

    int index = vaultEntryIndex(report, name);
    if (index < 0) {
        bool hidden = false;
        for (const VaultEntry &e : report.entries)
            hidden = hidden || e.name == name;
        return fail(hidden ? name + " comes after the tenth entry: the menu never shows it, "
                                    "so it would boot Flash instead"
                           : name + " is not an entry of " + report.store + " (see qvault list)");
    }
    const VaultEntry &entry = report.entries[(size_t)index];
    SelectionWritten written =
        selectionWrite(report.store + "/.quillon", report.store + "/.quillon.new", name);
    if (written == selectionNotWritten)
        return fail("cannot write " + report.store + "/.quillon: " + strerror(errno));
    printf("next boot: %s (row %d)\n", name.c_str(), entry.row);
    for (const std::string &p : entry.problems)
        fprintf(stderr, "qvault: warning: %s\n", p.c_str());
    return 0;
}
