#include "box.h"
#include "backdrop.h"
#include "files.h"
#include "menu.h"
#include "boxparts.h"

#include "boxctl.h"
#include "bootinit/paths.h"
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef BOXSIM_BOOTINIT
// An empty path when the build gives none: an empty boxtool or bootinit fails the access check in
// the constructor, and an empty menu program makes Box::menu fail.
#define BOXSIM_BOOTINIT ""
#endif
#ifndef BOXSIM_BOXTOOL
#define BOXSIM_BOXTOOL ""
#endif
#ifndef BOXSIM_QUISEL
#define BOXSIM_QUISEL ""
#endif

const char *const boxBootinit = BOXSIM_BOOTINIT;
const char *const boxMenu = BOXSIM_QUISEL;

namespace boxparts
{

// Runs a host command; its output and errors are returned, its status stored.
std::string shell(const std::string &command, int *status)
{
    return sim_command(command + " 2>&1", status);
}

std::string parentOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    // A path with no slash, or whose only slash is the first character, has "/" as its parent: "a"
    // and "/a" give "/", "/a/b" gives "/a".
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool makeLink(const std::string &target, const std::string &path)
{
    sim_make_dirs(parentOf(path));
    // Whatever stood at the path is removed first, since symlink fails when the name exists; the
    // unlink's own failure (no such file) is ignored.
    unlink(path.c_str());
    return symlink(target.c_str(), path.c_str()) == 0;
}

void removeTree(const std::string &path)
{
    shell("rm -rf " + sim_shell_quote(path));
}

// Links path to the stand-in (one copy per file system, linked under every name).
void placeStandin(const std::string &boxtool, const std::string &path)
{
    sim_make_dirs(parentOf(path));
    unlink(path.c_str());
    // A hard link keeps one copy; it cannot cross file systems, so there the file is copied
    // instead.
    if (::link(boxtool.c_str(), path.c_str()) != 0)
        shell("cp " + sim_shell_quote(boxtool) + " " + sim_shell_quote(path));
}

// A bootable root file system in a host folder, its init a stand-in.
void makeImage(const std::string &top, const std::string &name, const std::string &boxtool)
{
    for (const char *d : {"/dev", "/proc", "/sys"})
        sim_make_dirs(top + d);
    for (const char *place : paths::mediaPlaces)
        sim_make_dirs(top + place);
    placeStandin(boxtool, top + "/sbin/init.sysvinit");
    sim_write_file(top + "/usr/share/bootlogo.mvi", "image logo", 0644);
    sim_write_file(top + "/&1", "", 0644);
    sim_write_file(top + boxctl::rootMark, "image " + name + "\n", 0644);
}

} // namespace boxparts

using namespace boxparts;

namespace
{

// The firmware programs the stand-in takes the place of.
const char *const standinPaths[] = {
    "/bin/mount", "/bin/umount", "/sbin/depmod", "/sbin/modprobe",      "/etc/init.d/udev",
    "/bin/cat",   "/bin/rm",     "/bin/mkdir",   "/usr/bin/showiframe", "/sbin/init.sysvinit"};
// Plain tools of the firmware, from busybox.
const char *const busyboxApplets[] = {"ls", "echo", "true",  "false", "test", "cp",
                                      "mv", "ln",   "touch", "chmod", "grep", "sync"};

} // namespace

Box::Box(Kind kind) : Box(Setup{kind, "", false}) {}

Box::Box(const Setup &setup)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/boxsim.XXXXXX";
    // mkdtemp fills the XXXXXX in place, so the string itself becomes the folder's name.
    if (!mkdtemp(&tmpl[0])) {
        setupError = "cannot make a temporary folder " + tmpl;
        return;
    }
    baseDir = tmpl;
    // A given root lies outside baseDir and so survives the destructor's removal of baseDir.
    rootDir = setup.root.empty() ? baseDir + "/root" : setup.root;
    if (!sim_make_dirs(rootDir)) {
        setupError = "cannot make the box root " + rootDir;
        return;
    }
    if (setup.memory) {
        if (mount("tmpfs", rootDir.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0) {
            setupError = "cannot mount a tmpfs on " + rootDir + ": " + strerror(errno);
            return;
        }
        memoryRoot = true;
    }
    if (!sandbox_prepare_root(rootDir, &setupError)) return;
    // A bare box stops here, with only what the sandbox prepared.
    if (setup.kind == bare) return;

    // The box's device nodes (/dev/null, the loop devices) live in this folder.
    struct statvfs fs;
    // Checked before anything is laid out, so a nodev folder fails with this reason instead of an
    // unusable /dev/null later.
    if (statvfs(baseDir.c_str(), &fs) == 0 && (fs.f_flag & ST_NODEV)) {
        setupError = "the file system of " + baseDir +
                     " does not allow device nodes (nodev); set TMPDIR to a folder elsewhere";
        return;
    }
    const std::string boxtool = BOXSIM_BOXTOOL;
    if (access(boxtool.c_str(), X_OK) != 0 || access(boxBootinit, X_OK) != 0) {
        setupError = "the stand-ins or bootinit are not built";
        return;
    }
    // The clock is set before any program is laid out or run, so every run of a firmware box
    // starts at boxStartNs unless changed.
    clockStartNs(boxStartNs);
    // The shell searches the path for every command, so the stand-ins run.
    copy("/usr/bin/dash", "/bin/sh");
    copy("/bin/busybox", "/bin/busybox");
    // Each applet is a relative link to busybox in /bin, so it resolves inside the box.
    for (const char *applet : busyboxApplets)
        link("busybox", std::string("/bin/") + applet);
    copy(boxtool, boxctl::path(boxctl::boxtool));
    for (const char *path : standinPaths)
        placeStandin(host(boxctl::path(boxctl::boxtool)), host(path));
    copy(boxBootinit, "/sbin/init");
    for (const char *d : {"/sys", "/dev/disk/by-uuid", paths::mountPoint, "/tmp", "/var", "/boot"})
        dir(d);
    for (const char *place : paths::mediaPlaces)
        dir(place);
    // Character device 1,3 is Linux's /dev/null.
    if (mknod(host("/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        fail("cannot make /dev/null in the box");
    file("/proc/stb/video/videomode", "");
    file("/etc/videomode", "720p50\n");
    file("/usr/share/bootlogo.mvi", "flash logo");
    file("/&1", "");
    file(boxctl::rootMark, "flash\n");
}

Box::~Box()
{
    detach();
    // A lazy unmount succeeds even while something still uses the tmpfs, and must come before the
    // folder under it is removed.
    if (memoryRoot) umount2(rootDir.c_str(), MNT_DETACH);
    // The root lies in the box's folder unless it was given.
    if (!baseDir.empty()) removeTree(baseDir);
}

void Box::fail(const std::string &why)
{
    // Only the first failure is kept, so later steps failing because of it do not hide the cause.
    if (setupError.empty()) setupError = why;
}

void Box::file(const std::string &path, const std::string &content, int mode)
{
    if (!sim_write_file(host(path), content, mode)) fail("cannot write " + path + " in the box");
}

void Box::copy(const std::string &hostFile, const std::string &path, int mode)
{
    sim_make_dirs(parentOf(host(path)));
    int status = 0;
    std::string out =
        shell("cp " + sim_shell_quote(hostFile) + " " + sim_shell_quote(host(path)), &status);
    // The copy's output goes into the reason; a chmod failure is reported the same way.
    if (status != 0 || chmod(host(path).c_str(), mode) != 0)
        fail("cannot copy " + hostFile + " to " + path + " in the box: " + out);
}

void Box::dir(const std::string &path)
{
    if (!sim_make_dirs(host(path))) fail("cannot make " + path + " in the box");
}

void Box::link(const std::string &target, const std::string &path)
{
    if (!makeLink(target, host(path))) fail("cannot link " + path + " in the box");
}

void Box::remove(const std::string &path)
{
    removeTree(host(path));
}

void Box::image(const std::string &dir, const std::string &name)
{
    makeImage(host(dir), name, host(boxctl::path(boxctl::boxtool)));
}

bool Box::exists(const std::string &path) const
{
    struct stat st;
    return lstat(host(path).c_str(), &st) == 0;
}

std::string Box::read(const std::string &path) const
{
    return sim_slurp(host(path));
}

void Box::procMounts(const char *content)
{
    // Null removes the file, so the box sees no /proc/mounts at all.
    if (content)
        file("/proc/mounts", content);
    else
        unlink(host("/proc/mounts").c_str());
}

void Box::clockStartNs(int64_t ns)
{
    // The clock file holds the eight raw bytes of the nanosecond count in the host's byte order.
    if (!sim_write_file(host(boxctl::path(boxctl::clockFile)),
                        std::string(reinterpret_cast<const char *>(&ns), sizeof ns)))
        fail("cannot set the box's clock");
}

void Box::screen(const ScreenPolicy &policy)
{
    std::string why;
    if (!screen_prepare(rootDir, policy, &why)) fail(why);
}

void Box::remote(int number, const RemoteDevice &device)
{
    if (!remote_install(rootDir, number, device))
        fail("cannot lay out the remote control event" + std::to_string(number));
}

void Box::keys(const std::string &list, double start, double step)
{
    RemoteDevice device;
    // A list with an unknown key installs no remote control at all.
    if (!remote_key_records(list, start, step, &device.records))
        fail("unknown key in \"" + list + "\"");
    else
        remote(0, device);
}

void Box::menu(const std::string &program)
{
    // fail returns nothing, so this ends the method with the error kept.
    if (program.empty()) return fail("the boot menu is not built");
    copy(program, paths::menuProgram, 0755);
    copy(menuHostFont, paths::menuFont, 0644);
    // Each box draws its own picture (about 16 ms): nothing is shared between boxes.
    const std::string drawn = host(paths::menuPicture);
    sim_make_dirs(parentOf(drawn));
    // Drawn at 720 by 576, the size the backdrop's panel coordinates assume.
    if (!backdrop_write(drawn, 720, 576)) fail("cannot write the background picture");
    screen(ScreenPolicy());
}

void Box::menuStandIn(const char *choice)
{
    placeStandin(host(boxctl::path(boxctl::boxtool)), host(paths::menuProgram));
    if (choice)
        file(boxctl::path(boxctl::menuChoice), choice);
    else
        unlink(host(boxctl::path(boxctl::menuChoice)).c_str());
}

Device &Box::device(const std::string &uuid, const std::string &entry)
{
    std::string name = entry.empty() ? uuid : entry;
    // The folder is numbered by the devices made so far: the first is device0, the second device1.
    std::string folder = baseDir + "/device" + std::to_string(devices.size());
    devices.emplace_back(uuid, name, folder, host(boxctl::path(boxctl::boxtool)));
    // The link is made now so that the listing order is known; it is pointed
    // at the loop device when the box runs.
    link("../../loop-unattached", "/dev/disk/by-uuid/" + name);
    return devices.back();
}

std::vector<std::string> Box::byUuidOrder() const
{
    std::vector<std::string> names;
    DIR *d = opendir(host("/dev/disk/by-uuid").c_str());
    // A missing by-uuid folder gives an empty list; the names come in readdir's order, unsorted,
    // which is the order a boot would see.
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}
