// bootinit: the boot selector. Runs as process 1, finds the multiboot store,
// runs the boot menu and boots the flash or the chosen image by handing over
// to its /sbin/init.sysvinit.
#include "bootinit.h"

#include "bootrules.h"
#include "paths.h"
#include "storefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Every step goes on whatever the previous one did: results are not looked at.
void Run(const std::string &command)
{
    int status = system(command.c_str());
    (void)status;
}

} // namespace

int TestMount(std::string device)
{
    Run(MountProbeCommand(device));
    if (Exists(paths::selectionFile)) return 1;
    Run(UmountProbeCommand(device));
    return 0;
}

int DirectoryExists(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir) return 0;
    closedir(dir);
    return 1;
}

namespace
{

// The path with every link followed, or empty when it does not resolve.
std::string Resolved(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real) return "";
    std::string resolved = real;
    free(real);
    return resolved;
}

} // namespace

bool HandoffStaysInside(const std::string &image, const std::string &mountPoint,
                        const bool storeAtPlace[])
{
    const std::string root = Resolved(image), store = Resolved(mountPoint);
    if (root.empty() || store.empty() || !PathWithin(root, store, false)) return false;
    for (const std::string &target : HandoffTargets(storeAtPlace)) {
        const std::string place = image + target;
        std::string real = Resolved(place);
        if (!real.empty()) {
            if (!PathWithin(real, root, false)) return false;
            continue;
        }
        // Nothing there yet (or a dangling link, which rm removes and a bind
        // cannot follow): what could be made there is made in its folder.
        real = Resolved(place.substr(0, place.rfind('/')));
        if (!real.empty() && !PathWithin(real, root, true)) return false;
    }
    return true;
}

BootDecision DecideBoot(const std::string &name, const std::string &mountPoint,
                        const bool storeAtPlace[])
{
    BootDecision d;
    if (name == flashName) {
        d.why = "the flash is chosen";
        return d;
    }
    if (!IsImageName(name)) {
        d.why = "the name cannot be an image folder's (empty, \".\", \"..\" or with a slash)";
        return d;
    }
    const std::string image = StoreFolderOf(mountPoint) + "/" + name;
    if (DirectoryExists(image.c_str()) == 0) {
        d.why = "the store has no image folder of that name";
        return d;
    }
    if (!HandoffStaysInside(image, mountPoint, storeAtPlace)) {
        d.why = "a place the hand-off binds leads out of the image";
        d.inside = false;
        return d;
    }
    d.target = bootImage;
    d.image = image;
    return d;
}

std::string Str_trim(std::string text)
{
    return LineFeedRemoved(text);
}

#ifndef BOOTINIT_NO_MAIN
namespace
{

// The flash's root directory, held open across the change into an image.
int flashRoot = -1;

void ChangeDir(const char *path)
{
    int rc = chdir(path);
    (void)rc;
}

void DiscoverStore()
{
    DIR *dir = opendir(paths::byUuid);
    if (!dir) return;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (TestMount(std::string(paths::byUuid) + entry->d_name) == 1) break;
    }
    closedir(dir);
}

// Boots the chosen image: returns true once the root has been changed into it.
bool HandOff(const std::string &name)
{
    bool storeAtPlace[paths::mediaPlaceCount];
    for (int i = 0; i < paths::mediaPlaceCount; i++)
        storeAtPlace[i] = Exists(std::string(paths::mediaPlaces[i]) + paths::placeSelectionFile);
    const BootDecision decision = DecideBoot(name, paths::mountPoint, storeAtPlace);
    if (decision.target != bootImage) return false;
    const std::string &image = decision.image;
    for (const std::string &command :
         HandoffCommands(name, Exists(image + paths::usrLogo), storeAtPlace))
        Run(command);
    // Keep a way back to the flash's root in case the image's init cannot start.
    flashRoot = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (chroot(image.c_str()) != 0) return false;
    // The working directory moves into the new root with it: left on the
    // flash, every relative path of the image's boot would reach the flash's
    // files, and inits that keep the directory they inherit (sysvinit does)
    // would start every shell in a directory it cannot name.
    ChangeDir("/");
    return true;
}

// The whole boot up to the start of init; true after a change of root.
bool Boot()
{
    FILE *mounts = fopen(paths::procMounts, "rt");
    bool procMounted = mounts && ProcIsMounted(mounts);
    if (mounts) fclose(mounts);
    if (!procMounted)
        for (const std::string &command : ProcCommands())
            Run(command);

    if (DirectoryExists(paths::udevMarker) == 0) Run(UdevCommand());

    char saved[cwdBufferSize];
    bool haveSaved = getcwd(saved, sizeof saved) != nullptr;
    ChangeDir(paths::moduleDir);
    for (const std::string &command : ModuleCommands())
        Run(command);
    // Intended: the modules' devices settle before the logo is shown.
    sleep(1);
    Run(LogoCommand(paths::usrLogo));
    // At boot the working directory is the root; go back there when the
    // saved one did not fit.
    ChangeDir(haveSaved ? saved : "/");
    // Intended: the store's disk has time to appear in by-uuid before the probe.
    sleep(4);

    DiscoverStore();

    if (Exists(paths::menuProgram)) Run(paths::menuProgram);

    FILE *selection = OpenStoreFile(paths::selectionFile);
    const std::string name = ReadBootSelection(selection);
    if (selection) fclose(selection);

    bool changedRoot = false;
    if (name == flashName)
        Run(LogoCommand(Exists(paths::bootLogo) ? paths::bootLogo : paths::usrLogo));
    else
        changedRoot = HandOff(name);

    unlink(paths::strayFile);
    return changedRoot;
}

} // namespace

int main(int argc, char **argv)
{
    bool changedRoot = argc == 1 && Boot();
    execve(paths::realInit, argv, environ);
    // The image's init could not start: go back to the flash's root and start
    // the flash's init instead.
    if (changedRoot && flashRoot >= 0 && fchdir(flashRoot) == 0 && chroot(".") == 0)
        execve(paths::realInit, argv, environ);
    return 0;
}
#endif
