// Store devices: their files, images and stand-in inits, the ext4 image
// built from them (filled when asked), and reading them after a run.
#include "box.h"
#include "files.h"
#include "boxparts.h"
#include "storepath.h"

#include "boxctl.h"
#include "bootinit/paths.h"
#include "bootinit/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace boxparts;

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
    dir(std::string("/") + paths::storeFolderName);
    if (selection) file(SelectionFileOf(""), selection);
}

void Device::image(const std::string &name)
{
    makeImage(StoreFolderOf(folder) + "/" + name, name, boxtool);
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
    const std::string store = storeFolder(top, std::string("/") + paths::storeFolderName);
    DIR *dir = store.empty() ? nullptr : opendir(store.c_str());
    if (!dir) return;
    while (struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        const std::string image =
            name == "." || name == ".."
                ? ""
                : storeFolder(top, std::string("/") + paths::storeFolderName + "/" + name);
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
        const std::string probe = StoreFolderOf(mnt) + "/.probe";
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
