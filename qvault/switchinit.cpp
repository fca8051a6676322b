/*
 * Switches a system's /sbin/init between the boot selector and the box's own init, checking first
 * that the programs can start there. SwitchOn judges the own init, the selector and the menu with
 * JudgeStart and ProgramProblems. ProgramProblems walks every needed library through the folders
 * LibraryFolders gives and checks their symbol versions, and nothing changes while any problem
 * remains. Both directions use update-alternatives when its init database exists below root;
 * otherwise they do an atomic link swap that keeps the previous /sbin/init beside it under a saved
 * name. bootinitIsInit decides both whether work is needed and whether it took effect.
 */
#include "switchinit.h"

#include "paths.h"
#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <sstream>

namespace
{

// A program or library: nothing of that kind is larger.
bool readWhole(const std::string &path, std::vector<uint8_t> *data)
{
    // 64 << 20 is 67,108,864 bytes, the limit handed to FileStart.
    return FileStart(path, 64 << 20, data);
}

// A path inside root as a host path; empty when it does not resolve.
std::string inRoot(const std::string &root, const std::string &path)
{
    // The reason is dropped; callers only test for an empty result.
    std::string host, why;
    return ResolveInRoot(root, path, &host, &why) ? host : "";
}

bool exists(const std::string &host)
{
    struct stat st;
    // lstat, so a dangling link still counts as existing.
    return !host.empty() && lstat(host.c_str(), &st) == 0;
}

// The folders an ld.so.conf file names, its includes followed inside root.
void confFolders(const std::string &root, const std::string &file, int depth,
                 std::vector<std::string> *folders)
{
    std::vector<uint8_t> data;
    const std::string host = inRoot(root, file);
    // depth allows nine levels of includes (0 to 8), so a file that includes itself ends.
    if (depth > 8 || host.empty() || !readWhole(host, &data)) return;
    std::istringstream in(std::string(data.begin(), data.end()));
    for (std::string line; std::getline(in, line);) {
        // Cuts off a comment from the first '#' onward.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (word == "include") {
            for (std::string pattern; words >> pattern;) {
                if (pattern[0] != '/') pattern = file.substr(0, file.rfind('/') + 1) + pattern;
                // Only the folder part is resolved inside root; the last part stays a glob
                // pattern, matched below the host folder.
                const std::string folder = pattern.substr(0, pattern.rfind('/'));
                const std::string hostFolder = inRoot(root, folder);
                glob_t g;
                if (hostFolder.empty() ||
                    glob((hostFolder + pattern.substr(pattern.rfind('/'))).c_str(), 0, nullptr,
                         &g) != 0)
                    continue;
                for (size_t i = 0; i < g.gl_pathc; i++) {
                    const std::string found = g.gl_pathv[i];
                    // Each match goes back to a path inside root (folder plus the matched file
                    // name), since inRoot takes paths relative to root.
                    confFolders(root, folder + found.substr(found.rfind('/')), depth + 1, folders);
                }
                globfree(&g);
            }
            continue;
        }
        // Folders may also be split by commas or colons.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::replace(line.begin(), line.end(), ':', ' ');
        std::istringstream each(line);
        // Only absolute folders are kept, so "/lib:/usr/local/lib" gives two folders.
        for (std::string folder; each >> folder;)
            if (folder[0] == '/') folders->push_back(folder);
    }
}

// Maps the ELF facts to a multiarch folder name. An unknown machine gives an empty name, and
// LibraryFolders then adds no multiarch folders.
std::string multiarch(const ElfFacts &m)
{
    switch (m.machine) {
    case 8:
        return m.byteOrder == 1 ? (m.elfClass == 1 ? "mipsel-linux-gnu" : "mips64el-linux-gnuabi64")
                                : (m.elfClass == 1 ? "mips-linux-gnu" : "mips64-linux-gnuabi64");
    case 62:
        return "x86_64-linux-gnu";
    case 3:
        return "i386-linux-gnu";
    case 183:
        return "aarch64-linux-gnu";
    case 40:
        return "arm-linux-gnueabihf";
    }
    return "";
}

// The library of that name as the loader finds it for this machine: a host
// path, or empty.
std::string findLibrary(const std::string &root, const std::vector<std::string> &folders,
                        const std::string &name, const ElfFacts &machine)
{
    // Folders are tried in LibraryFolders' order, and the first library of the right machine wins.
    for (const std::string &folder : folders) {
        const std::string host = inRoot(root, folder + "/" + name);
        std::vector<uint8_t> head;
        // Only a 64-byte head is read, and that is what ElfRead is given.
        if (host.empty() || !FileStart(host, 64, &head)) continue;
        // The loader passes over libraries of another machine or width.
        if (SameMachine(ElfRead(head.data(), head.size()), machine)) return host;
    }
    return "";
}

std::string baseName(const std::string &path)
{
    // With no slash rfind gives npos, and npos + 1 is 0, so the whole path comes back.
    return path.substr(path.rfind('/') + 1);
}

// Runs update-alternatives with the arguments, for the system below root;
// true when it ended with status 0.
bool alternatives(const std::string &root, const std::vector<std::string> &args, std::string *said)
{
    // argv owns the strings that the pointers in list refer to, so it must outlive the execvp
    // call.
    std::vector<std::string> argv = {"update-alternatives"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> list;
    for (std::string &a : argv)
        list.push_back(&a[0]);
    list.push_back(nullptr);
    pid_t pid = fork();
    // A failed fork returns false and leaves said untouched.
    if (pid < 0) return false;
    if (pid == 0) {
        // OpenEmbedded's update-alternatives works on another root by this name.
        if (root != "/") setenv("OPKG_OFFLINE_ROOT", root.c_str(), 1);
        execvp(list[0], list.data());
        // Reached only when execvp fails. _exit skips the child's copy of the parent's exit
        // handlers, and the parent reports status 127.
        _exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupts, so status is never read unset.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal counts as failed and is reported as status -1.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        std::string line;
        for (const std::string &a : argv)
            line += (line.empty() ? "" : " ") + a;
        *said = line + " failed (status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    }
    return ok;
}

// Puts a link to target at path atomically: made beside it, renamed over it.
bool replaceByLink(const std::string &folder, const std::string &path, const std::string &target,
                   std::string *why)
{
    // A fixed name in the same folder, so rename stays on one file system and replaces path in one
    // step. A leftover from an earlier run is removed first.
    const std::string temp = folder + "/.init.quillon-new";
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        *why = strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    // Synced after the rename, so the new link survives a power cut.
    SyncFolderOf(path);
    return true;
}

// Whether /sbin/init below root now leads to the boot selector.
bool bootinitIsInit(const std::string &root)
{
    // stat follows links, so /sbin/init counts when any chain of links ends at the selector,
    // judged by device and inode.
    const std::string init = inRoot(root, paths::kernelInit),
                      bootinit = inRoot(root, paths::bootinitProgram);
    struct stat a, b;
    return !init.empty() && !bootinit.empty() && stat(init.c_str(), &a) == 0 &&
           stat(bootinit.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The saved previous init beside /sbin/init, shared by SwitchOn and SwitchOff.
const char *const savedName = "/init.quillon-saved";

} // namespace

std::vector<std::string> LibraryFolders(const std::string &root, const ElfFacts &machine)
{
    // Search order: the ld.so.conf folders, then the multiarch folders, then /lib64 and /usr/lib64
    // when elfClass is 2, then /lib and /usr/lib. For example, the x86_64-linux-gnu name adds
    // /lib/x86_64-linux-gnu and /usr/lib/x86_64-linux-gnu.
    std::vector<std::string> folders;
    confFolders(root, "/etc/ld.so.conf", 0, &folders);
    const std::string triplet = multiarch(machine);
    if (!triplet.empty())
        for (const char *base : {"/lib/", "/usr/lib/"})
            folders.push_back(base + triplet);
    if (machine.elfClass == 2)
        for (const char *wide : {"/lib64", "/usr/lib64"})
            folders.push_back(wide);
    folders.push_back("/lib");
    folders.push_back("/usr/lib");
    return folders;
}

std::vector<std::string> ProgramProblems(const std::string &root, const std::string &path,
                                         const ElfFacts &machine)
{
    const std::string name = baseName(path);
    std::vector<std::string> problems;
    const InitVerdict start = JudgeStart(root, path, machine, name);
    // A program that JudgeStart does not judge as starting gets only that reason, and its
    // libraries go unchecked.
    if (start.start != initStarts) {
        problems.push_back(start.why);
        return problems;
    }
    std::vector<uint8_t> data;
    const std::string host = inRoot(root, path);
    if (!readWhole(host, &data)) {
        problems.push_back(name + " cannot be read");
        return problems;
    }
    const ElfLinkage own = ElfLinkageRead(data.data(), data.size());
    if (!own.read) return problems; // static, or a script judged above
    const std::vector<std::string> folders = LibraryFolders(root, machine);
    // Every library the loader will look for, the libraries' own too, by
    // name: the program's linkage and each found library's.
    std::map<std::string, ElfLinkage> linkage = {{name, own}};
    // Keeps a library that cannot be found from being reported again for each later user.
    std::set<std::string> missing;
    for (std::deque<std::string> todo = {name}; !todo.empty(); todo.pop_front())
        for (const std::string &lib : linkage[todo.front()].needed) {
            if (linkage.count(lib) || missing.count(lib)) continue;
            std::vector<uint8_t> libData;
            if (!readWhole(findLibrary(root, folders, lib, machine), &libData)) {
                missing.insert(lib);
                problems.push_back(lib + ", which " + todo.front() +
                                   " needs, is not found on this box");
                continue;
            }
            linkage[lib] = ElfLinkageRead(libData.data(), libData.size());
            todo.push_back(lib);
        }
    // Every symbol version needed from a library that is there.
    for (const auto &user : linkage)
        for (const auto &need : user.second.versionsNeeded) {
            auto lib = linkage.find(need.first);
            // Libraries that were not found are skipped, as they are already reported; so is a
            // name equal to the program's own.
            if (lib == linkage.end() || lib->first == name) continue;
            const std::vector<std::string> &defined = lib->second.versionsDefined;
            for (const std::string &version : need.second)
                if (std::find(defined.begin(), defined.end(), version) == defined.end())
                    problems.push_back(need.first + " on this box lacks " + version + ", which " +
                                       user.first +
                                       " needs: it is older than the programs were "
                                       "built for");
        }
    return problems;
}

InitLinkWay InitLinkManagement(const std::string &root)
{
    // An init alternatives entry from either package manager below root means update-alternatives
    // owns /sbin/init.
    for (const char *db : {"/usr/lib/opkg/alternatives/init", "/var/lib/dpkg/alternatives/init"})
        if (exists(inRoot(root, db))) return initByAlternatives;
    return initByLink;
}

SwitchResult SwitchOn(const std::string &root)
{
    SwitchResult r;
    // Already on is a success with status 0, and nothing changes.
    if (bootinitIsInit(root)) {
        r.said.push_back("already on: " + std::string(paths::kernelInit) +
                         " starts the boot selector");
        return r;
    }
    const ElfFacts machine = BoxMachine(root);
    std::vector<std::string> problems;
    const InitVerdict own = JudgeStart(root, paths::realInit, machine, "the box's own init");
    // All problems are gathered before any change, so one run reports every reason.
    if (own.start != initStarts) problems.push_back(own.why);
    for (const char *program : {paths::bootinitProgram, paths::menuProgram}) {
        if (!exists(inRoot(root, program))) {
            problems.push_back(
                std::string(program == paths::menuProgram ? "the menu" : "the boot selector") +
                " is not installed (" + program + ")");
            // A program that is not installed skips the library check.
            continue;
        }
        for (const std::string &p : ProgramProblems(root, program, machine))
            problems.push_back(p);
    }
    if (!problems.empty()) {
        r.status = 1;
        r.said.push_back("not switched on, nothing changed:");
        for (const std::string &p : problems)
            r.said.push_back("  " + p);
        return r;
    }
    // The store's mount point, which the boot selector mounts the store on.
    const std::string media = inRoot(root, "/media");
    if (!media.empty()) {
        // The mkdir results are not checked, so folders that already exist are fine.
        mkdir(media.c_str(), 0755);
        mkdir((media + "/quillon").c_str(), 0755);
    }
    std::string why;
    if (InitLinkManagement(root) == initByAlternatives) {
        // Installs the selector at priority 900. The check after shows whether /sbin/init now
        // reaches it, and if not, the entry is removed again.
        if (!alternatives(root,
                          {"--install", paths::kernelInit, "init", paths::bootinitProgram, "900"},
                          &why)) {
            r.status = 1;
            r.said.push_back("not switched on: " + why);
            return r;
        }
        if (!bootinitIsInit(root)) {
            alternatives(root, {"--remove", "init", paths::bootinitProgram}, &why);
            r.status = 1;
            r.said.push_back("not switched on: update-alternatives keeps another init for " +
                             std::string(paths::kernelInit) + " (taken back out)");
            return r;
        }
        r.said.push_back("switched on: " + std::string(paths::kernelInit) +
                         " starts the boot selector (by update-alternatives, priority 900)");
        return r;
    }
    // /sbin may itself be a link (a merged /usr): the change goes where it leads.
    const std::string sbin = inRoot(root, "/sbin");
    const std::string init = sbin + "/init", saved = sbin + savedName;
    struct stat st;
    bool kept = false;
    // The present init is kept only when no saved entry exists yet, so a later switch does not
    // overwrite the first saved one. A link is kept as a new link with the same target; anything
    // else is hard-linked.
    if (lstat(saved.c_str(), &st) != 0 && lstat(init.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // readlink adds no terminator, so only the n bytes it returned are used.
            ssize_t n = readlink(init.c_str(), target, sizeof target - 1);
            kept = n > 0 && symlink(std::string(target, (size_t)n).c_str(), saved.c_str()) == 0;
        } else {
            kept = link(init.c_str(), saved.c_str()) == 0;
        }
        if (!kept) {
            r.status = 1;
            r.said.push_back(std::string("not switched on: the present ") + paths::kernelInit +
                             " cannot be kept as " + "/sbin" + savedName + ": " + strerror(errno));
            return r;
        }
    }
    if (!replaceByLink(sbin, init, paths::bootinitProgram, &why)) {
        // Removes the copy kept in this run, leaving /sbin as it was before.
        if (kept) unlink(saved.c_str());
        r.status = 1;
        r.said.push_back(std::string("not switched on: ") + paths::kernelInit + ": " + why);
        return r;
    }
    r.said.push_back("switched on: " + std::string(paths::kernelInit) +
                     " starts the boot selector; what it was before is kept as /sbin" + savedName);
    return r;
}

SwitchResult SwitchOff(const std::string &root)
{
    SwitchResult r;
    // Already off is a success, and nothing changes.
    if (!bootinitIsInit(root)) {
        r.said.push_back("already off: " + std::string(paths::kernelInit) +
                         " does not start the boot selector");
        return r;
    }
    std::string why;
    if (InitLinkManagement(root) == initByAlternatives) {
        // Fails when update-alternatives fails or when /sbin/init still reaches the selector
        // afterwards. In the second case why can be empty, and the fixed message is used instead.
        if (!alternatives(root, {"--remove", "init", paths::bootinitProgram}, &why) ||
            bootinitIsInit(root)) {
            r.status = 1;
            r.said.push_back("not switched off: " +
                             (why.empty() ? "update-alternatives kept the boot selector" : why));
            return r;
        }
        r.said.push_back("switched off: " + std::string(paths::kernelInit) +
                         " starts the box's own init (by update-alternatives)");
        return r;
    }
    const std::string sbin = inRoot(root, "/sbin");
    const std::string init = sbin + "/init", saved = sbin + savedName;
    struct stat st;
    bool done;
    // A saved link is made again at /sbin/init with its target, and the saved entry is then
    // removed. A saved file is renamed back over /sbin/init in one step.
    if (lstat(saved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(saved.c_str(), target, sizeof target - 1);
        done = n > 0 && replaceByLink(sbin, init, std::string(target, (size_t)n), &why);
        if (done) unlink(saved.c_str());
    } else if (lstat(saved.c_str(), &st) == 0) {
        done = rename(saved.c_str(), init.c_str()) == 0;
        if (!done) why = strerror(errno);
        SyncFolderOf(init);
    } else {
        // Switched on by hand: the box's own init, by a link as firmware makes it.
        done = replaceByLink(sbin, init, "init.sysvinit", &why);
    }
    if (!done) {
        r.status = 1;
        r.said.push_back(std::string("not switched off: ") + paths::kernelInit + ": " + why);
        return r;
    }
    r.said.push_back("switched off: " + std::string(paths::kernelInit) +
                     " starts the box's own init again");
    return r;
}
