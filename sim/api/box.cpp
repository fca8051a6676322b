#include "box.h"
#include "backdrop.h"
#include "files.h"
#include "menu.h"
#include "storepath.h"

#include "boxctl.h"
#include "bootinit/paths.h"
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#ifndef BOXSIM_BOOTINIT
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

namespace
{

// The firmware programs the stand-in takes the place of.
const char *const standinPaths[] = {
    "/bin/mount", "/bin/umount", "/sbin/depmod", "/sbin/modprobe",      "/etc/init.d/udev",
    "/bin/cat",   "/bin/rm",     "/bin/mkdir",   "/usr/bin/showiframe", "/sbin/init.sysvinit"};
// Plain tools of the firmware, from busybox.
const char *const busyboxApplets[] = {"ls", "echo", "true",  "false", "test", "cp",
                                      "mv", "ln",   "touch", "chmod", "grep", "sync"};

// Runs a host command; its output and errors are returned, its status stored.
std::string shell(const std::string &command, int *status = nullptr)
{
    return sim_command(command + " 2>&1", status);
}

std::string parentOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool makeLink(const std::string &target, const std::string &path)
{
    sim_make_dirs(parentOf(path));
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
    if (::link(boxtool.c_str(), path.c_str()) != 0)
        shell("cp " + sim_shell_quote(boxtool) + " " + sim_shell_quote(path));
}

// A bootable root file system in a host folder, its init a stand-in.
void makeImage(const std::string &top, const std::string &name, const std::string &boxtool)
{
    for (const char *d : {"/dev", "/proc", "/sys", "/media/cf", "/media/card", "/media/hdd",
                          "/media/usb", "/media/usb2", "/media/usb3"})
        sim_make_dirs(top + d);
    placeStandin(boxtool, top + "/sbin/init.sysvinit");
    sim_write_file(top + "/usr/share/bootlogo.mvi", "image logo", 0644);
    sim_write_file(top + "/&1", "", 0644);
    sim_write_file(top + boxctl::rootMark, "image " + name + "\n", 0644);
}

std::string argvText(const boxrec::Record &r)
{
    std::string text;
    for (const std::string &a : r.all("arg")) {
        bool plain = !a.empty();
        for (unsigned char c : a)
            if (!(isalnum(c) || strchr("/._-=:,+@%", c))) plain = false;
        text += (text.empty() ? "" : " ") + (plain ? a : sim_shell_quote(boxrec::escape(a)));
    }
    return text;
}

} // namespace

int BoxResult::exitCode() const
{
    return ran() && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

std::vector<boxrec::Record> BoxResult::of(const std::string &kind) const
{
    std::vector<boxrec::Record> found;
    for (const auto &r : records)
        if (r.kind == kind) found.push_back(r);
    return found;
}

std::vector<std::string> BoxResult::commands() const
{
    std::vector<std::string> lines;
    for (const auto &r : records)
        if (r.kind == "system") lines.push_back(r.get("cmd"));
    return lines;
}

std::vector<boxrec::Record> BoxResult::execs(const std::string &tool) const
{
    std::vector<boxrec::Record> found;
    for (const auto &r : records)
        if (r.kind == "exec" && (tool.empty() || r.get("tool") == tool)) found.push_back(r);
    return found;
}

const boxrec::Record *BoxResult::init() const
{
    for (const auto &r : records)
        if (r.kind == "init") return &r;
    return nullptr;
}

std::string BoxResult::trace() const
{
    std::string text;
    for (const auto &r : records) {
        if (r.kind == "system") {
            text += "shell   " + boxrec::escape(r.get("cmd")) + "\n";
        } else if (r.kind == "exec") {
            std::string results;
            for (const std::string &v : r.all("result"))
                results += ", " + v;
            text += "  run   " + argvText(r) + "   [cwd " + r.get("cwd") + ", out " + r.get("out") +
                    ", err " + r.get("err") + results + "]\n";
        } else if (r.kind == "sleep") {
            int64_t ns = atoll(r.get("ns").c_str());
            char line[96];
            snprintf(line, sizeof line, "sleep   %lld.%03llds (%s, instant)\n",
                     static_cast<long long>(ns / 1000000000),
                     static_cast<long long>(ns % 1000000000 / 1000000), r.get("call").c_str());
            text += line;
        } else if (r.kind == "init") {
            text += "init    " + r.get("path") + " of the " + r.get("root") +
                    " took over: " + argvText(r) + "   [cwd " + r.get("cwd") + ", /&1 " +
                    r.get("stray") + "]\n";
            for (const std::string &m : r.all("mount")) {
                // "source target type options 0 0": show where, what and from where.
                std::istringstream fields(m);
                std::string source, target, type;
                fields >> source >> target >> type;
                text += "          sees " + target + " (" + type + " from " + source + ")\n";
            }
        } else {
            // A device's record: the device and what it was asked.
            const std::string what = r.get(boxrec::whatKey);
            text += r.kind + (what.empty() ? "" : " " + what) + "\n";
        }
    }
    return text;
}

Device::Device(const std::string &uuid, const std::string &entry, const std::string &folder,
               const std::string &boxtool)
    : uuid(uuid), entry(entry), folder(folder), imageFile(folder + ".img"), boxtool(boxtool)
{
    sim_make_dirs(folder);
}

void Device::file(const std::string &path, const std::string &content, int mode)
{
    sim_write_file(folder + path, content, mode);
    built = false;
}

void Device::dir(const std::string &path)
{
    sim_make_dirs(folder + path);
    built = false;
}

void Device::link(const std::string &target, const std::string &path)
{
    if (!makeLink(target, folder + path)) perror((folder + path).c_str());
    built = false;
}

void Device::remove(const std::string &path)
{
    removeTree(folder + path);
    built = false;
}

bool Device::storeFile(const std::string &path, const std::string &content)
{
    const std::string at = storeFolder(folder, parentOf(path));
    built = false;
    return !at.empty() && sim_write_file(at + path.substr(path.rfind('/')), content);
}

void Device::store(const char *selection)
{
    dir("/Qvault");
    if (selection) file("/Qvault/.quillon", selection);
}

void Device::image(const std::string &name)
{
    makeImage(folder + "/Qvault/" + name, name, boxtool);
    built = false;
}

namespace
{

// Whether the folder's file system has bytes free, with why not in words.
bool roomFor(const std::string &folder, uint64_t bytes, const std::string &what, std::string *why)
{
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0) return true;
    const uint64_t free = (uint64_t)fs.f_bavail * fs.f_frsize, mib = 1 << 20;
    if (free >= bytes) return true;
    *why = "this machine's disk is too small for " + what + ": it needs about " +
           std::to_string((bytes + mib - 1) / mib) + " MB in " + folder + ", which has " +
           std::to_string(free / mib) + " MB free (TMPDIR chooses another folder)";
    return false;
}

} // namespace

void Device::copyFrom(const std::string &hostFolder)
{
    built = false;
    // The copy and the file system made from it, both sparse as the files are.
    const StoreMeasure measure = storeMeasure(hostFolder);
    const uint64_t metadata = deviceSizeFor(measure, 0).bytes / 16;
    if (!failure.empty() || !roomFor(parentOf(folder), 2 * measure.onDisk + metadata,
                                     "a copy of " + hostFolder, &failure))
        return;
    int status = 0;
    std::string out =
        shell("cp -a " + sim_shell_quote(hostFolder) + "/. " + sim_shell_quote(folder), &status);
    if (status != 0) failure = "cannot copy " + hostFolder + ": " + out;
}

void Device::copyImage(const std::string &hostImage)
{
    givenImage = built = true;
    struct stat st;
    if (!failure.empty() || (stat(hostImage.c_str(), &st) == 0 &&
                             !roomFor(parentOf(imageFile), (uint64_t)st.st_blocks * 512,
                                      "a copy of " + hostImage, &failure)))
        return;
    int status = 0;
    std::string out =
        shell("cp --sparse=always " + sim_shell_quote(hostImage) + " " + sim_shell_quote(imageFile),
              &status);
    if (status != 0) failure = "cannot copy " + hostImage + ": " + out;
}

namespace
{

// Makes the path below top plain folders and the stand-in at its end, taking
// the place of any link on the way.
void plainStandin(const std::string &top, const std::string &path, const std::string &boxtool)
{
    std::string at = top;
    size_t start = 1;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        at += path.substr(start - 1, slash - start + 1);
        struct stat st;
        if (lstat(at.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(at.c_str());
        mkdir(at.c_str(), 0755);
    }
    placeStandin(boxtool, at + path.substr(start - 1));
}

// Puts the stand-in where each image's init is found after the change of
// root, every path resolved inside the store at top.
void standInStoreInits(const std::string &top, const std::string &boxtool,
                       std::vector<std::string> *notPlaced)
{
    const std::string store = storeFolder(top, "/Qvault");
    DIR *dir = store.empty() ? nullptr : opendir(store.c_str());
    if (!dir) return;
    while (struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        const std::string image =
            name == "." || name == ".." ? "" : storeFolder(top, "/Qvault/" + name);
        if (image.empty()) continue;
        const StoreResolved init = storeResolve(paths::realInit, true, imageLookup(top, image));
        const std::string host = imageHostPath(top, image, init.rel);
        if (init.kind == StoreKind::missing && !init.loop) continue;
        if (init.kind == StoreKind::regular) {
            placeStandin(boxtool, host);
        } else if (init.kind == StoreKind::other && host.empty()) {
            // Intended: through the box's own /dev, /proc or /sys nobody can
            // tell which program it is; the stand-in takes the plain path.
            plainStandin(image, paths::realInit, boxtool);
            notPlaced->push_back("the image " + name + "'s " + paths::realInit +
                                 " leads into the box's own /dev, /proc or /sys; the stand-in "
                                 "takes its place");
        } else {
            notPlaced->push_back("the image " + name + "'s " + paths::realInit + " is " +
                                 (init.loop                        ? "a loop of links"
                                  : init.kind == StoreKind::folder ? "a folder"
                                                                   : "no regular file") +
                                 ": the box cannot start it, and it never runs");
            continue;
        }
        sim_write_file(image + boxctl::rootMark, "image " + name + "\n", 0644);
    }
    closedir(dir);
}

} // namespace

bool Device::standInInits(std::vector<std::string> *notPlaced, std::string *why)
{
    if (!failure.empty()) return *why = failure, false;
    if (!givenImage) {
        standInStoreInits(folder, boxtool, notPlaced);
        built = false;
        return true;
    }
    const std::string tool = boxtool;
    return onImage(
        true, [&](const std::string &top) { standInStoreInits(top, tool, notPlaced); }, why);
}

bool Device::onImage(bool writable, const std::function<void(const std::string &top)> &work,
                     std::string *why) const
{
    const std::string top = folder + ".mnt";
    mkdir(top.c_str(), 0755);
    int status = 0;
    std::string out = shell(std::string("mount -o loop") + (writable ? "" : ",ro") + " " +
                                sim_shell_quote(imageFile) + " " + sim_shell_quote(top),
                            &status);
    if (status != 0) {
        rmdir(top.c_str());
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        *why = "cannot be mounted: " + out;
        return false;
    }
    work(top);
    shell("umount " + sim_shell_quote(top));
    rmdir(top.c_str());
    return true;
}

namespace
{

// A file system that debugfs cannot read (vfat) is read through a read-only
// mount of its image.
bool isExt(const std::string &image)
{
    unsigned char magic[2] = {};
    FILE *f = fopen(image.c_str(), "rb");
    if (!f) return false;
    bool ok = fseek(f, 1080, SEEK_SET) == 0 && fread(magic, 1, 2, f) == 2;
    fclose(f);
    return ok && magic[0] == 0x53 && magic[1] == 0xEF;
}

std::string throughMount(const std::string &image, const std::string &command)
{
    char tmpl[] = "/tmp/boxsim-read.XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    const std::string dir = tmpl;
    int status = 0;
    shell("mount -o ro,loop " + sim_shell_quote(image) + " " + sim_shell_quote(dir), &status);
    std::string out = status == 0 ? shell("cd " + sim_shell_quote(dir) + " && " + command) : "";
    if (status == 0) shell("umount " + sim_shell_quote(dir));
    rmdir(dir.c_str());
    return out;
}

} // namespace

std::string Device::typeAfterRun(const std::string &path) const
{
    if (!isExt(imageFile)) {
        std::string out =
            throughMount(imageFile, "stat -c %F " + sim_shell_quote("." + path) + " 2>/dev/null");
        if (out.rfind("regular", 0) == 0) return "regular";
        if (out.rfind("directory", 0) == 0) return "directory";
        if (out.rfind("symbolic link", 0) == 0) return "symlink";
        return out.empty() ? "" : "other";
    }
    int status = 0;
    std::string out = shell("debugfs -R " + sim_shell_quote("stat \"" + path + "\"") + " " +
                                sim_shell_quote(imageFile),
                            &status);
    size_t at = out.find("Type: ");
    if (at == std::string::npos) return "";
    size_t end = out.find_first_of(" \n", at + 6);
    return out.substr(at + 6, end - at - 6);
}

std::string Device::readBeforeRun(const std::string &path) const
{
    return givenImage ? readAfterRun(path) : storeReadFile(folder, path).text;
}

std::string Device::readAfterRun(const std::string &path) const
{
    if (!isExt(imageFile))
        return throughMount(imageFile, "cat " + sim_shell_quote("." + path) + " 2>/dev/null");
    return shell("(debugfs -R " + sim_shell_quote("cat \"" + path + "\"") + " " +
                 sim_shell_quote(imageFile) + " 2>/dev/null)");
}

Box::Box(Kind kind) : Box(Setup{kind, "", false}) {}

Box::Box(const Setup &setup)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/boxsim.XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        setupError = "cannot make a temporary folder " + tmpl;
        return;
    }
    baseDir = tmpl;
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
    if (setup.kind == bare) return;

    // The box's device nodes (/dev/null, the loop devices) live in this folder.
    struct statvfs fs;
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
    clockStartNs(boxStartNs);
    // The shell searches the path for every command, so the stand-ins run.
    copy("/usr/bin/dash", "/bin/sh");
    copy("/bin/busybox", "/bin/busybox");
    for (const char *applet : busyboxApplets)
        link("busybox", std::string("/bin/") + applet);
    copy(boxtool, boxctl::path(boxctl::boxtool));
    for (const char *path : standinPaths)
        placeStandin(host(boxctl::path(boxctl::boxtool)), host(path));
    copy(boxBootinit, "/sbin/init");
    for (const char *d :
         {"/sys", "/dev/disk/by-uuid", "/media/quillon", "/media/cf", "/media/card", "/media/hdd",
          "/media/usb", "/media/usb2", "/media/usb3", "/tmp", "/var", "/boot"})
        dir(d);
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
    if (memoryRoot) umount2(rootDir.c_str(), MNT_DETACH);
    // The root lies in the box's folder unless it was given.
    if (!baseDir.empty()) removeTree(baseDir);
}

void Box::fail(const std::string &why)
{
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
    if (content)
        file("/proc/mounts", content);
    else
        unlink(host("/proc/mounts").c_str());
}

void Box::clockStartNs(int64_t ns)
{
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
    if (!remote_key_records(list, start, step, &device.records))
        fail("unknown key in \"" + list + "\"");
    else
        remote(0, device);
}

void Box::menu(const std::string &program)
{
    if (program.empty()) return fail("the boot menu is not built");
    copy(program, paths::menuProgram, 0755);
    copy(menuHostFont, paths::menuFont, 0644);
    // The picture is drawn once per program and copied.
    static std::string picture;
    if (!picture.empty()) {
        file(paths::menuPicture, picture);
    } else {
        std::string drawn = host(paths::menuPicture);
        sim_make_dirs(parentOf(drawn));
        if (backdrop_write(drawn, 720, 576)) picture = sim_slurp(drawn);
        if (picture.empty()) fail("cannot write the background picture");
    }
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
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

namespace
{

// Writes bytes of zeros into a new file until the medium refuses; true when
// at least one byte went in.
bool fillFile(const std::string &path, size_t chunk)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    std::vector<char> zeros(chunk, 0);
    bool any = false;
    while (write(fd, zeros.data(), chunk) > 0)
        any = true;
    any = fsync(fd) == 0 && any;
    close(fd);
    return any;
}

// Takes every block (or inode) of the file system mounted at folder: large
// files, then one-byte files (or empty ones) until none can be made.
void fillFileSystem(const std::string &folder, Device::Fill what)
{
    mkdir((folder + "/.filler").c_str(), 0755);
    if (what == Device::fillBlocks) fillFile(folder + "/.filler/big", 1 << 16);
    for (int n = 0; n < 1000000; n++) {
        std::string path = folder + "/.filler/" + std::to_string(n);
        if (what == Device::fillBlocks && !fillFile(path, 1)) break;
        if (what == Device::fillInodes) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) break;
            close(fd);
        }
    }
    sync();
}

} // namespace

// Makes the device's ext4 image from its folder, filled when asked.
bool Device::build(std::string *error)
{
    if (!failure.empty()) return *error = failure, false;
    unlink(imageFile.c_str());
    // Sized to what it holds, and at least the 32 MB of the tests' devices.
    const StoreMeasure measure = storeMeasure(folder);
    const DeviceSize size = deviceSizeFor(measure, 32 << 20);
    if (!roomFor(parentOf(imageFile), measure.onDisk + size.bytes / 16, "the store's file system",
                 error))
        return false;
    int status = 0;
    // The directory hash seed follows the UUID, so a device lists its
    // folders in the same (unsorted) order on every run. A medium to be
    // left without inodes gets few.
    const std::string inodes = filling == fillInodes ? " -N 64"
                               : size.inodes         ? " -N " + std::to_string(size.inodes)
                                                     : "";
    std::string out =
        shell("mkfs.ext4 -q -F -d " + sim_shell_quote(folder) + " -U " + sim_shell_quote(uuid) +
                  " -E hash_seed=" + sim_shell_quote(uuid) + inodes + " " +
                  sim_shell_quote(imageFile) + " " + std::to_string(size.bytes / 1024) + "k",
              &status);
    if (status != 0) {
        *error = "mkfs.ext4 failed: " + out;
        return false;
    }
    if (filling != fillNothing) {
        const std::string mnt = imageFile + ".fill";
        mkdir(mnt.c_str(), 0755);
        out = shell("mount -o loop " + sim_shell_quote(imageFile) + " " + sim_shell_quote(mnt),
                    &status);
        if (status != 0) {
            *error = "cannot mount the device to fill it: " + out;
            return false;
        }
        fillFileSystem(mnt, filling);
        // The medium must refuse what the menu's temporary file needs.
        const std::string probe = mnt + "/Qvault/.probe";
        bool full = true;
        if (filling == fillBlocks) full = !fillFile(probe, 1);
        int fd = filling == fillInodes ? open(probe.c_str(), O_WRONLY | O_CREAT, 0644) : -1;
        if (fd >= 0) {
            full = false;
            close(fd);
        }
        unlink(probe.c_str());
        shell("umount " + sim_shell_quote(mnt));
        rmdir(mnt.c_str());
        if (!full) {
            *error = "the device could not be filled";
            return false;
        }
    }
    built = true;
    return true;
}

bool Box::attach(std::string *error)
{
    for (Device &dev : devices) {
        if (!dev.failure.empty()) return *error = dev.failure, false;
        if (!dev.built && !dev.build(error)) return false;
        int status = 0;
        std::string loop = shell("losetup -f --show " + sim_shell_quote(dev.imageFile), &status);
        while (!loop.empty() && loop.back() == '\n')
            loop.pop_back();
        struct stat st;
        if (status != 0 || stat(loop.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
            *error = "losetup cannot attach a loop device (the box simulator needs root and "
                     "loop devices): " +
                     loop;
            return false;
        }
        dev.loop = loop;
        std::string node = "/dev/" + loop.substr(loop.rfind('/') + 1);
        unlink(host(node).c_str());
        if (mknod(host(node).c_str(), S_IFBLK | 0660, st.st_rdev) != 0) {
            *error = "cannot make " + node + " in the box";
            return false;
        }
        std::string linkPath = "/dev/disk/by-uuid/" + dev.entry;
        struct stat lst;
        if (lstat(host(linkPath).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            link("../.." + node.substr(strlen("/dev")), linkPath);
    }
    return true;
}

void Box::detach()
{
    for (Device &dev : devices) {
        if (dev.loop.empty()) continue;
        shell("losetup -d " + sim_shell_quote(dev.loop));
        // The box's mount namespace may still be going away, in which case
        // the kernel only marks the device to be cleared once the file system
        // is unmounted: wait for that (bounded) so no device outlives the box.
        const std::string name = dev.loop.substr(dev.loop.rfind('/') + 1);
        const std::string backing = "/sys/block/" + name + "/loop/backing_file";
        for (int i = 0; i < 500 && access(backing.c_str(), F_OK) == 0; i++)
            usleep(10000);
        unlink(host("/dev/" + name).c_str());
        dev.loop.clear();
    }
}

namespace
{

// Runs the box from a child in a mount namespace of its own, with the run's
// hooks around it; the outcome comes back through the report file.
bool runWithHooks(const SandboxRun &run, const BoxRun &how, const std::string &report,
                  SandboxResult *result, std::string *inside)
{
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        result->error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        std::string why, text;
        SandboxResult inner;
        bool ran = false;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = std::string("a mount namespace for the run's hooks: ") + strerror(errno) +
                  " (the box simulator needs root and mount namespaces)";
        else if (how.prepare)
            why = how.prepare();
        if (why.empty() && !(ran = sandbox_run(run, &inner))) why = inner.error;
        if (ran && !inner.timedOut && how.after) text = how.after();
        sim_write_file(report, std::to_string(inner.waitStatus) + " " +
                                   std::to_string(inner.timedOut ? 1 : 0) + "\n" + why +
                                   std::string(1, '\0') + text);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::string text = sim_slurp(report);
    unlink(report.c_str());
    size_t lf = text.find('\n'), nul = text.find('\0');
    int timedOut = 0;
    if (lf == std::string::npos || nul == std::string::npos || nul < lf ||
        sscanf(text.c_str(), "%d %d", &result->waitStatus, &timedOut) != 2) {
        result->error = "the run's namespace child ended without a report";
        return false;
    }
    result->error = text.substr(lf + 1, nul - lf - 1);
    result->timedOut = timedOut != 0;
    *inside = text.substr(nul + 1);
    return result->error.empty();
}

} // namespace

BoxResult Box::run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   bool asPid1)
{
    BoxRun how;
    how.argv = argv;
    how.env = env;
    how.asPid1 = asPid1;
    return run(how);
}

BoxResult Box::run(const BoxRun &how)
{
    BoxResult result;
    if (!ready()) {
        result.error = setupError;
        return result;
    }
    const std::string log = host(boxctl::path(boxctl::logFile));
    const std::string console = baseDir + "/console", errors = baseDir + "/errors";
    unlink(console.c_str());
    unlink(errors.c_str());
    // The run's records are those it adds to the box's log.
    struct stat st;
    const size_t logStart = stat(log.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
    if (!attach(&result.error)) {
        detach();
        return result;
    }
    SandboxRun run;
    run.root = rootDir;
    run.env = how.env;
    run.preload = how.preload;
    run.timeoutSeconds = how.timeoutSeconds;
    if (how.output != BoxRun::inherited) {
        run.stdoutPath = console;
        run.stderrPath = how.output == BoxRun::consoleAndErrors ? errors : console;
    }
    if (how.asPid1) {
        run.argv = how.argv;
    } else {
        run.argv = {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
        run.argv.insert(run.argv.end(), how.argv.begin(), how.argv.end());
    }
    SandboxResult sr;
    bool ok = how.prepare || how.after
                  ? runWithHooks(run, how, baseDir + "/report", &sr, &result.inside)
                  : sandbox_run(run, &sr);
    detach();
    if (ok) {
        result.timedOut = sr.timedOut;
        result.waitStatus = sr.waitStatus;
    } else {
        result.error = sr.error;
    }
    std::string added = sim_slurp(log);
    added.erase(0, std::min(logStart, added.size()));
    std::istringstream lines(added);
    std::string line;
    while (std::getline(lines, line)) {
        boxrec::Record r;
        if (boxrec::parse(line, &r)) result.records.push_back(r);
    }
    result.console = sim_slurp(console);
    result.errors = sim_slurp(errors);
    const std::string clock = sim_slurp(host(boxctl::path(boxctl::clockFile)));
    if (clock.size() >= sizeof result.endNs)
        memcpy(&result.endNs, clock.data(), sizeof result.endNs);
    return result;
}

BoxResult Box::boot(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/sbin/init"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

int Box::frames() const
{
    return screen_frame_count(rootDir);
}

bool Box::frame(int n, ScreenFrame *frame, std::string *error) const
{
    return screen_read_frame(rootDir, n, frame, error);
}

std::vector<uint8_t> Box::screenMemory() const
{
    return screen_memory(rootDir);
}

std::vector<std::string> Box::screenLog(const std::string &start) const
{
    return screen_log_matching(rootDir, start);
}

std::vector<RemoteEvent> Box::remoteLog() const
{
    return remote_log(rootDir);
}

int Box::copyFrames(const std::string &folder) const
{
    if (!sim_make_dirs(folder)) return -1;
    const int count = frames();
    for (int n = 1; n <= count; n++) {
        char name[64];
        snprintf(name, sizeof name, boxctl::frameFormat, n);
        const std::string picture = sim_slurp(boxctl::path(name, rootDir) + ".png");
        if (!sim_write_file(folder + (strrchr(name, '/')) + ".png", picture)) return -1;
    }
    return count;
}
