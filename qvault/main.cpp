// qvault: the multiboot store from a shell. Lists the entries as the boot
// menu shows them, predicts the boot of each, and sets the next boot the
// way the menu writes it.
#include "vault.h"

#include "paths.h"
#include "store.h"
#include "switchinit.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// Printed to stdout for --help, and to stderr when no argument is given at all.
const char usage[] =
    "usage: qvault list [--json] [STORE]\n"
    "       qvault check [--json] [STORE]\n"
    "       qvault set [--] NAME [STORE]\n"
    "       qvault enable [--root DIR]\n"
    "       qvault disable [--root DIR]\n"
    "\n"
    "STORE is the folder that holds Qvault/, the store device's mount point\n"
    "(default /media/quillon, where the boot selector mounts it on a box).\n"
    "Options go anywhere before a \"--\"; what follows it is NAME and STORE,\n"
    "even when it starts with \"-\".\n"
    "\n"
    "  list   the entries as the boot menu shows them: row, name, the one it\n"
    "         pre-selects, and those it never shows or offers\n"
    "  check  what booting each entry would start, whether the selection can be\n"
    "         written, and every problem found\n"
    "  set    make NAME the next boot: writes the selection file exactly as the\n"
    "         menu does; NAME must be one of the entries the menu shows\n"
    "  enable make the boot selector the box's init (/sbin/init), so the menu\n"
    "         shows at every power-on; first checks that the boot selector, the\n"
    "         menu and the box's own init /sbin/init.sysvinit can start on this\n"
    "         box (loader, libraries, their versions) and changes nothing if not\n"
    "  disable give /sbin/init back to the box's own init\n"
    "         (DIR: the root of the box's system, default /)\n"
    "\n"
    "Names in text are shown as they are when they are printable ASCII without\n"
    "quotes or backslashes, else in double quotes with \\\", \\\\, \\n, \\t and \\xNN\n"
    "for each byte of a control character (C1 too) or of what is not UTF-8.\n"
    "In JSON each name is two members:\n"
    "\"name\", the name as text when it is UTF-8 and null otherwise, and\n"
    "\"nameBase64\", its exact bytes in base64 (\"boots\" and \"bootsBase64\" alike).\n"
    "\n"
    "Exit status:\n"
    "  0  listed; check found no problem; set wrote the selection\n"
    "  1  check found problems (a full medium and an empty selection file are\n"
    "     problems too); set could not write the selection file; enable or\n"
    "     disable refused or failed, and changed nothing\n"
    "  2  nothing read or written: a wrong call, no store at STORE, or a NAME\n"
    "     that is not among the entries the menu shows\n";

// Every call or lookup error goes through here and exits with 2, the usage text's status for
// nothing read or written.
int fail(const std::string &message)
{
    fprintf(stderr, "qvault: %s\n", message.c_str());
    return 2;
}

// Why a write failed after its gates let it try, in plain words.
std::string failure(int error)
{
    // Turns the errno left by selectionWrite into the words the usage text gives for a read-only
    // or full medium. Any other code falls back to the system's text.
    if (error == EROFS) return "the medium is read-only";
    if (error == ENOSPC || error == EDQUOT) return "the medium is full";
    return strerror(error);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        fputs(usage, stderr);
        return 2;
    }
    // Options may stand anywhere among the operands. Only the first unknown option is kept, for
    // the message.
    bool asJson = false, help = false, optionsEnd = false, rootGiven = false;
    std::string unknown, root = "/";
    std::vector<std::string> operands;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // A lone "-" and everything after "--" count as operands, so a NAME that starts with "-"
        // needs "--". For example, "set -- -x" gives the operands set and -x.
        if (optionsEnd || a.size() < 2 || a[0] != '-')
            operands.push_back(a);
        else if (a == "--")
            optionsEnd = true;
        else if (a == "--json")
            asJson = true;
        else if (a == "--root" && i + 1 < args.size()) {
            // --root takes the next argument. As the last argument it has none, so it ends up as
            // an unknown option.
            root = args[++i];
            rootGiven = true;
        } else if (a == "--help" || a == "-h")
            help = true;
        else if (unknown.empty())
            unknown = a;
    }
    // --help wins over every other error, even an unknown option or a missing command.
    if (help) {
        fputs(usage, stdout);
        return 0;
    }
    if (!unknown.empty())
        return fail("unknown option " + vaultShown(unknown) +
                    " (see qvault --help; \"--\" ends the options)");
    if (operands.empty()) return fail("no command (see qvault --help)");
    const std::string command = operands[0];
    operands.erase(operands.begin());
    // enable and disable take no operands. Their lines go to stdout when status is 0, and to
    // stderr with the prefix otherwise; status is also the exit code.
    if (command == "enable" || command == "disable") {
        if (!operands.empty()) return fail("too many arguments (see qvault --help)");
        if (asJson) return fail(command + " takes no --json");
        const SwitchResult r = command == "enable" ? SwitchOn(root) : SwitchOff(root);
        for (const std::string &line : r.said)
            fprintf(r.status ? stderr : stdout, "%s%s\n", r.status ? "qvault: " : "", line.c_str());
        return r.status;
    }
    // --root with any other command is refused before any store is read.
    if (rootGiven) return fail("--root goes with enable and disable (see qvault --help)");
    std::string name;
    // set takes its NAME first, so STORE is then the one optional operand left for list, check and
    // set alike.
    if (command == "set") {
        if (operands.empty()) return fail("set needs the NAME of an entry (see qvault --help)");
        name = operands[0];
        operands.erase(operands.begin());
        if (asJson) return fail("set takes no --json");
    } else if (command != "list" && command != "check") {
        return fail("unknown command " + vaultShown(command) + " (see qvault --help)");
    }
    if (operands.size() > 1) return fail("too many arguments (see qvault --help)");
    const std::string top = operands.empty() ? paths::mountPoint : operands[0];

    // Records, for each media place, whether a selection file already stands there; vaultRead is
    // given the result.
    bool places[paths::mediaPlaceCount];
    for (int i = 0; i < paths::mediaPlaceCount; i++)
        places[i] = access((std::string(paths::mediaPlaces[i]) + paths::placeSelectionFile).c_str(),
                           F_OK) == 0;
    VaultReport report = vaultRead(top, places);
    if (!report.found) {
        // With --json the report is still printed, so a script gets JSON alongside exit status 2.
        if (asJson) fputs(vaultJson(report, command == "check").c_str(), stdout);
        return fail("no store at " + vaultShown(top) + ": " + vaultShown(report.store) +
                    " is not a folder");
    }

    if (command == "list") {
        fputs((asJson ? vaultJson(report, false) : vaultListText(report)).c_str(), stdout);
        return 0;
    }
    if (command == "check") {
        fputs((asJson ? vaultJson(report, true) : vaultCheckText(report)).c_str(), stdout);
        // check exits with 1 when the report holds any problem, as the usage text says.
        return report.troubled() ? 1 : 0;
    }

    // A negative index means the menu does not offer the name. The loop below then tells whether
    // report.entries holds it at all, which picks the message.
    int index = vaultEntryIndex(report, name);
    if (index < 0) {
        bool hidden = false;
        for (const VaultEntry &e : report.entries)
            hidden = hidden || e.name == name;
        return fail(
            vaultShown(name) +
            (hidden ? " comes after the tenth entry: the menu never shows it, so it "
                      "would boot Flash instead"
                    : " is not an entry of " + vaultShown(report.store) + " (see qvault list)"));
    }
    const VaultEntry &entry = report.entries[(size_t)index];
    // Cleared so that the errno read after a failed write comes from that write.
    errno = 0;
    SelectionWritten written =
        selectionWrite(SelectionFileOf(report.top), SelectionTempOf(report.top), name);
    // Exits with 1, not 2: the NAME was valid and only the write failed.
    if (written == selectionNotWritten) {
        // The check's verdict when it saw the write shut; the medium's answer otherwise.
        const int error = errno;
        fail("cannot write the selection: " +
             (report.writeWay == "not at all" ? report.writeWhy : failure(error)));
        return 1;
    }
    // The entry's problems are still shown on stderr as warnings, but the exit status stays 0.
    printf("next boot: %s (row %d)\n", vaultShown(name).c_str(), entry.row);
    for (const std::string &p : entry.problems)
        fprintf(stderr, "qvault: warning: %s\n", p.c_str());
    return 0;
}
