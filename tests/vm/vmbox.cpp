/*
 * Builds the files an emulated MIPS set-top box boots from and drives the qemu process that runs
 * it. flash_build packs a busybox root with the box's programs, their libraries and kernel modules
 * into a cpio archive used as the initrd. store_build makes an ext4 disk with one small root per
 * image. The init scripts written into these roots print VMREPORT lines on the serial console, and
 * vm_reports turns the captured log back into records. Machine forks qemu, keeps its process id,
 * its time limit and a monitor socket, and waits are polled against that socket, the serial log or
 * the child's exit.
 */
#include "vmbox.h"
#include "sim/api/files.h"

#include <errno.h>
#include <png.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace
{

// Runs a shell command line; its output comes back in out.
int shell(const std::string &command, std::string *out)
{
    int status = -1;
    // Stderr is folded into the same text, and the caller's string is appended to rather than
    // replaced.
    std::string text = sim_command(command + " 2>&1", &status);
    if (out) out->append(text);
    return status;
}

// Monotonic seconds, so timeouts and Machine::seconds are not moved by changes to the wall clock.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Errors from making the parent folder are not reported here; a missing folder shows up as the
// copy's error. The mode is applied after every successful copy.
bool copyFile(const std::string &from, const std::string &to, int mode, std::string *error)
{
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec || chmod(to.c_str(), mode) != 0) {
        *error = "cannot copy " + from + " to " + to + ": " + ec.message();
        return false;
    }
    return true;
}

// Copies a mipsel program without its debugging information.
bool copyStripped(const std::string &from, const std::string &to, std::string *error)
{
    // The stripped copy is written straight to the destination by the host's cross strip; on
    // failure the tool's own output becomes the error text.
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    std::string out;
    if (shell("mipsel-linux-gnu-strip -o " + sim_shell_quote(to) + " " + sim_shell_quote(from),
              &out) != 0) {
        *error = "mipsel-linux-gnu-strip " + from + ": " + out;
        return false;
    }
    // The program is made executable afterwards, and the chmod result is not checked.
    chmod(to.c_str(), 0755);
    return true;
}

// The firmware's init scripts report on the console in lines the host
// reads back (vm_reports); every root has its own name in /etc/vm-root.
// The flash's init first runs the screen check of FbCheck.
std::string initScript(const std::string &name, bool screenCheck)
{
    // The check opens the remote control's event device on descriptor 3 by its name in sysfs. Each
    // dd then blocks until four 16-byte records arrive, so the host must send key input after
    // "drawn" and again after "blitted" for the boot to go on.
    std::string check =
        "# The firmware's own screen after the menu, with the framebuffer left in\n"
        "# explicit update: drawn alone it must not show, the blit request shows\n"
        "# it. The host looks in between and answers with a key (4 records).\n"
        "echo \"VMREPORT fb $(dmesg | grep -o 'bcm7400: .*')\"\n"
        "for e in /sys/class/input/event*; do\n"
        "    case \"$(cat $e/device/name)\" in\n"
        "    *\"remote control\"*) exec 3< /dev/input/${e##*/} ;;\n"
        "    esac\n"
        "done\n"
        "/usr/bin/fbdriver /etc/vm-fb-draw > /dev/null && echo \"VMREPORT fb drawn\"\n"
        "dd bs=16 count=4 <&3 > /dev/null 2>&1\n"
        "/usr/bin/fbdriver /etc/vm-fb-blit > /dev/null && echo \"VMREPORT fb blitted\"\n"
        "dd bs=16 count=4 <&3 > /dev/null 2>&1\n"
        "exec 3<&-\n";
    // Output goes to /dev/console so the lines land in the serial log. The report ends with
    // "VMREPORT end" and a forced poweroff, which stops qemu because it runs with -no-reboot.
    return "#!/bin/sh\n"
           "# The real init of this root, reduced to a report on the console.\n"
           "exec > /dev/console 2>&1\n" +
           (screenCheck ? check : std::string()) + "echo \"VMREPORT init " + name +
           "\"\n"
           "echo \"VMREPORT pid $$\"\n"
           "echo \"VMREPORT argv $0 $*\"\n"
           "echo \"VMREPORT root $(cat /etc/vm-root)\"\n"
           "echo \"VMREPORT selection $(cat /media/quillon/Qvault/.quillon)\"\n"
           "for e in /media/quillon/Qvault/* /media/quillon/Qvault/.[!.]*; do\n"
           "    [ -e \"$e\" ] && echo \"VMREPORT store ${e##*/}\"\n"
           "done\n"
           "while read -r line; do echo \"VMREPORT mount $line\"; done < /proc/mounts\n"
           "echo \"VMREPORT end\"\n"
           "poweroff -f\n";
}

// Stand-in for the firmware's udev start script: device nodes, the disk and
// event-device modules, the by-uuid links (no udev, no blkid here) and the
// marker that udev runs.
const char *const udevScript =
    "#!/bin/sh\n"
    "# udev start on the emulated box: devtmpfs gives the nodes; the links in\n"
    "# /dev/disk/by-uuid are made from each disk's ext4 superblock.\n"
    "[ \"$1\" = start ] || exit 0\n"
    "mount -t devtmpfs devtmpfs /dev\n"
    "for m in evdev virtio_pci virtio_blk crc32c_generic ext4; do modprobe $m; done\n"
    "n=0\n"
    "while [ ! -b /dev/vda ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done\n"
    "mkdir -p /dev/disk/by-uuid\n"
    "for dev in /dev/vd? /dev/sd?; do\n"
    "    [ -b \"$dev\" ] || continue\n"
    "    magic=$(dd if=$dev bs=1 skip=1080 count=2 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
    "    [ \"$magic\" = 53ef ] || continue\n"
    "    hex=$(dd if=$dev bs=1 skip=1128 count=16 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
    "    uuid=$(echo $hex | sed "
    "'s/^\\(.\\{8\\}\\)\\(.\\{4\\}\\)\\(.\\{4\\}\\)\\(.\\{4\\}\\)/\\1-\\2-\\3-\\4-/')\n"
    "    ln -sf ../../${dev#/dev/} /dev/disk/by-uuid/$uuid\n"
    "done\n"
    "mkdir -p /dev/.udev\n";

// Writes its arguments to the console, so a test can find the logo request in the serial log.
const char *const showiframeScript = "#!/bin/sh\n"
                                     "# The boot logo on the emulated box: reported, not shown.\n"
                                     "echo \"SHOWIFRAME $*\" > /dev/console\n";

// Busybox's applets as links; the paths the box fills itself are kept.
bool busyboxLinks(const std::string &root, const std::set<std::string> &keep, std::string *error)
{
    // The host busybox supplies the applet list; the list is read from the host, not from the
    // copied busybox.
    std::string list;
    if (shell("busybox --list-full", &list) != 0) {
        *error = "host busybox --list-full failed (busybox-static): " + list;
        return false;
    }
    std::istringstream in(list);
    for (std::string applet; std::getline(in, applet);) {
        // Paths in keep get no link. In flash_build this leaves /sbin/init free for the stripped
        // bootinit copied there afterwards.
        if (applet.empty() || keep.count("/" + applet)) continue;
        std::string link = root + "/" + applet;
        std::error_code ec;
        fs::create_directories(fs::path(link).parent_path(), ec);
        // Existing entries are left as they are, including the links tinyRoot made before this
        // runs.
        if (fs::exists(fs::symlink_status(link))) continue;
        fs::create_symlink("/bin/busybox", link, ec);
        if (ec) {
            *error = "link " + link + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// A small root: busybox with the applets an init script uses.
bool tinyRoot(const VmKit &kit, const std::string &root, const std::string &rootName,
              const std::string &initName, bool screenCheck, std::string *error)
{
    // The busybox binary is copied first, because each applet link points at /bin/busybox inside
    // the root.
    if (!copyFile(kit.busybox, root + "/bin/busybox", 0755, error)) return false;
    // Failures to make these links are not checked, and the function's result depends only on the
    // copy and the two file writes.
    for (const char *applet :
         {"/bin/sh", "/bin/cat", "/bin/echo", "/bin/ls", "/sbin/poweroff", "/bin/mount"}) {
        std::error_code ec;
        fs::create_directories(fs::path(root + applet).parent_path(), ec);
        fs::create_symlink("/bin/busybox", root + applet, ec);
    }
    for (const char *dir : {"/dev", "/proc", "/sys", "/media", "/etc", "/tmp"}) {
        std::error_code ec;
        fs::create_directories(root + dir, ec);
    }
    // The root's name is what "VMREPORT root" later prints. The init is written as init.sysvinit,
    // a path that none of the plain paths created here touches.
    return sim_write_file(root + "/etc/vm-root", rootName + "\n") &&
           sim_write_file(root + "/sbin/init.sysvinit", initScript(initName, screenCheck), 0755);
}

// The kernel's command line; QUILLON_VM_APPEND adds to it in runs by hand
// (atkbd.softrepeat=1, for example, makes held keys repeat).
std::string kernelArguments()
{
    // The console on ttyS0 is the serial port that qemu writes to serial.log. panic=1 makes a
    // kernel panic reboot after a second, which -no-reboot turns into qemu's exit.
    std::string args = "console=ttyS0 quiet panic=1 vt.global_cursor_default=0 rdinit=/sbin/init";
    const char *extra = getenv("QUILLON_VM_APPEND");
    // An unset or empty variable adds nothing. "atkbd.softrepeat=1" yields "... rdinit=/sbin/init
    // atkbd.softrepeat=1".
    if (extra && *extra) args += std::string(" ") + extra;
    return args;
}

} // namespace

// Reads KEY=value lines, where the first '=' splits the line, the last duplicate wins, and lines
// without '=' are ignored. Every listed field must be present and non-empty, and the file fields
// must also exist on disk.
bool vm_kit_parse(const std::string &text, VmKit *kit, std::string *error)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A table that links each variable to its VmKit member. The file flag marks values that name a
    // path to check.
    struct Field {
        const char *name;
        std::string *value;
        bool file;
    } fields[] = {{"QUILLON_VM_RELEASE", &kit->release, false},
                  {"QUILLON_VM_KERNEL", &kit->kernel, true},
                  {"QUILLON_VM_MODULES", &kit->modules, true},
                  {"QUILLON_VM_REMOTE_MODULE", &kit->remoteModule, true},
                  {"QUILLON_VM_FB_MODULE", &kit->fbModule, true},
                  {"QUILLON_VM_BUSYBOX", &kit->busybox, true},
                  {"QUILLON_VM_BOOTINIT", &kit->bootinit, true},
                  {"QUILLON_VM_QUISEL", &kit->quisel, true},
                  {"QUILLON_VM_FBDRIVER", &kit->fbdriver, true}};
    for (const Field &f : fields) {
        auto it = values.find(f.name);
        // The first missing or empty field stops the parse, so kit may be left partly filled.
        if (it == values.end() || it->second.empty()) {
            *error = std::string("vm.env names no ") + f.name;
            return false;
        }
        *f.value = it->second;
        // Only existence is checked here, not the kind of file.
        if (f.file && !fs::exists(*f.value)) {
            *error = std::string(f.name) + " names " + *f.value + ", which is missing";
            return false;
        }
    }
    kit->libDirs.clear();
    std::string dirs = values["QUILLON_VM_LIBDIRS"];
    // Splits on ':' and skips empty pieces. "a::b:" gives a and b, and an empty value gives none,
    // which fails below. The loop runs while at <= size, so the last piece is still read when the
    // string has no trailing colon.
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        if (colon > at) kit->libDirs.push_back(dirs.substr(at, colon - at));
        at = colon + 1;
    }
    if (kit->libDirs.empty()) {
        *error = "vm.env names no QUILLON_VM_LIBDIRS";
        return false;
    }
    return true;
}

bool vm_kit_load(const std::string &envFile, VmKit *kit, std::string *error)
{
    // The explicit message tells which preparation step produces the env file or how to leave
    // these tests out.
    if (!fs::exists(envFile)) {
        *error = envFile +
                 " is missing: run scripts/vm-prepare.sh first (it fetches the Malta kernel, "
                 "busybox and the headers, and makes the box build), or configure with "
                 "-DQUILLON_VM_TESTS=OFF to leave the emulated box out";
        return false;
    }
    // The whole file is read into memory and then parsed as text.
    return vm_kit_parse(sim_slurp(envFile), kit, error);
}

// Returns the module paths from modules.dep in load order for the wanted names, each path at most
// once. Names that are not found are skipped silently.
std::vector<std::string> module_closure(const std::string &modulesDep,
                                        const std::vector<std::string> &wanted)
{
    std::map<std::string, std::vector<std::string>> deps; // module name -> paths
    std::map<std::string, std::string> pathOf;
    std::istringstream in(modulesDep);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string path = line.substr(0, colon);
        std::string name = fs::path(path).filename().string();
        // The module name is the file name up to its first dot, with dashes made underscores.
        // "kernel/crypto/crc32c-generic.ko.xz" becomes crc32c_generic.
        name = name.substr(0, name.find('.'));
        // Dashes and underscores are interchangeable in module names, so both sides of the lookup
        // use underscores.
        std::replace(name.begin(), name.end(), '-', '_');
        pathOf[name] = path;
        std::istringstream rest(line.substr(colon + 1));
        for (std::string d; rest >> d;)
            deps[path].push_back(d);
    }
    std::vector<std::string> order;
    std::set<std::string> seen;
    // A depth-first walk that emits a module only after its dependencies. The seen set marks a
    // path on entry, which stops repeats and stops cycles.
    std::function<void(const std::string &)> add = [&](const std::string &path) {
        if (!seen.insert(path).second) return;
        // modules.dep lists every dependency, the indirect ones included,
        // the nearest first: load them from the far end.
        const std::vector<std::string> &d = deps[path];
        // For a line "ext4.ko: jbd2.ko mbcache.ko", mbcache comes first, then jbd2, then ext4.
        for (auto it = d.rbegin(); it != d.rend(); ++it)
            add(*it);
        order.push_back(path);
    };
    // The copy by value lets the name be rewritten without touching the caller's list.
    for (std::string name : wanted) {
        std::replace(name.begin(), name.end(), '-', '_');
        auto it = pathOf.find(name);
        if (it != pathOf.end()) add(it->second);
    }
    return order;
}

// Finds the shared libraries a mipsel program needs, including what those libraries need in turn,
// in the given folders. It puts the dynamic loader first in files.
bool program_libraries(const std::string &program, const std::vector<std::string> &dirs,
                       std::vector<std::string> *files, std::string *error)
{
    // A stack of files still to read, so the search runs depth first. Each soname is looked up
    // once, however many files need it.
    std::vector<std::string> todo = {program};
    std::set<std::string> seen;
    std::string interp;
    // readelf -l gives the interpreter header, and -d gives the NEEDED entries of the dynamic
    // section.
    while (!todo.empty()) {
        std::string file = todo.back();
        todo.pop_back();
        std::string out;
        if (shell("mipsel-linux-gnu-readelf -d -l " + sim_shell_quote(file), &out) != 0) {
            *error = "mipsel-linux-gnu-readelf " + file + ": " + out;
            return false;
        }
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find("[Requesting program interpreter: ");
            if (at != std::string::npos) {
                // 33 is the length of the "[Requesting program interpreter: " prefix. Only the
                // file name part is kept, since the loader is searched for in dirs.
                std::string path = line.substr(at + 33);
                // When more than one file has this header, the last one read wins.
                interp = fs::path(path.substr(0, path.find(']'))).filename().string();
                seen.insert(interp);
            }
            at = line.find("(NEEDED)");
            if (at == std::string::npos) continue;
            size_t open = line.find('[', at), close = line.find(']', at);
            if (open == std::string::npos || close == std::string::npos) continue;
            std::string soname = line.substr(open + 1, close - open - 1);
            // The interpreter is already in seen, so a NEEDED entry with the same name is not
            // searched for a second time.
            if (!seen.insert(soname).second) continue;
            std::string found;
            // The first folder holding the soname wins, so the order of dirs decides between
            // copies.
            for (const std::string &dir : dirs)
                if (fs::exists(dir + "/" + soname)) {
                    found = dir + "/" + soname;
                    break;
                }
            if (found.empty()) {
                *error =
                    "library " + soname + " (needed by " + file + ") is in none of the folders";
                return false;
            }
            files->push_back(found);
            todo.push_back(found);
        }
    }
    if (interp.empty()) {
        *error = program + " names no program interpreter";
        return false;
    }
    // The loader is put at the front, and the first folder that has it is used.
    for (const std::string &dir : dirs)
        if (fs::exists(dir + "/" + interp)) {
            files->insert(files->begin(), dir + "/" + interp);
            return true;
        }
    *error = "the interpreter " + interp + " is in none of the folders";
    return false;
}

// Builds the flash initrd in a scratch tree next to the cpio path and removes the tree on success.
// It needs root for mknod, and it runs the host's strip, readelf, depmod and cpio.
bool flash_build(const VmKit &kit, const FlashSetup &setup, const std::string &cpio,
                 std::string *error)
{
    // The tree from an earlier run is removed first, so no stale files go into the archive.
    std::string tree = cpio + ".tree";
    std::error_code ec;
    fs::remove_all(tree, ec);
    const std::string plugin = "/usr/lib/enigma2/python/Plugins/Extensions/Quillon";
    if (!tinyRoot(kit, tree, "flash", "flash", setup.checkScreen, error)) return false;
    // The three keep paths stay free for the box's own init. Every other busybox applet becomes a
    // link.
    if (!busyboxLinks(tree, {"/sbin/init", "/linuxrc", "/init"}, error)) return false;
    for (const char *dir : {"/media/quillon", "/root", "/var/lib/opkg", "/usr/share"})
        fs::create_directories(tree + dir, ec);
    // The three programs are stripped to keep the archive small. Font and picture are copied as
    // they are, into the plugin's folders.
    if (!copyStripped(kit.bootinit, tree + "/sbin/init", error) ||
        !copyStripped(kit.quisel, tree + plugin + "/contrib/quisel", error) ||
        !copyStripped(kit.fbdriver, tree + "/usr/bin/fbdriver", error) ||
        !copyFile(setup.font, tree + plugin + "/font/micron_bold.ttf", 0644, error) ||
        !copyFile(setup.picture, tree + plugin + "/icons/quimenu.png", 0644, error))
        return false;
    const FbCheck &fill = setup.screenCheck;
    // The draw script for fbdriver sets a 720x576 mode at 16 bits and fills the FbCheck rectangle.
    // With x=10 y=20 width=30 height=40 and red 255, it reads "fill 10 20 30 40 255 0 0".
    std::string draw = "setmode 720 576 16\nfill " + std::to_string(fill.x) + " " +
                       std::to_string(fill.y) + " " + std::to_string(fill.width) + " " +
                       std::to_string(fill.height) + " " + std::to_string(fill.red) + " " +
                       std::to_string(fill.green) + " " + std::to_string(fill.blue) + "\n";
    if (!sim_write_file(tree + "/etc/init.d/udev", udevScript, 0755) ||
        !sim_write_file(tree + "/usr/bin/showiframe", showiframeScript, 0755) ||
        !sim_write_file(tree + "/etc/videomode", "pal\n") ||
        !sim_write_file(tree + "/etc/vm-fb-draw", draw) ||
        !sim_write_file(tree + "/etc/vm-fb-blit", "blit\n") ||
        (!setup.packageStatus.empty() &&
         !sim_write_file(tree + "/var/lib/opkg/status", setup.packageStatus))) {
        *error = "cannot write the firmware stand-ins into " + tree;
        return false;
    }
    // The programs' libraries, where ld.so.1 looks for them.
    std::set<std::string> libs;
    // The three library lists are merged in a set, so a library needed by more than one program is
    // copied once.
    for (const std::string *program : {&kit.bootinit, &kit.quisel, &kit.fbdriver}) {
        std::vector<std::string> files;
        if (!program_libraries(*program, kit.libDirs, &files, error)) return false;
        libs.insert(files.begin(), files.end());
    }
    // canonical follows symlinks such as libc.so.6 to the real file. The file is still stored
    // under the name the program asked for, in /lib.
    for (const std::string &lib : libs)
        if (!copyStripped(fs::canonical(lib).string(),
                          tree + "/lib/" + fs::path(lib).filename().string(), error))
            return false;
    // Kernel modules and their dependencies; the remote control's own.
    std::string moddir = tree + "/lib/modules/" + kit.release;
    std::vector<std::string> modules =
        module_closure(sim_slurp(kit.modules + "/modules.dep"),
                       {"evdev", "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"});
    // Every name that is found adds at least its own path, so fewer than five paths means that at
    // least one wanted module is missing.
    if (modules.size() < 5) {
        *error = "the kernel's modules.dep lacks disk or input modules (" +
                 std::to_string(modules.size()) + " found)";
        return false;
    }
    for (const std::string &m : modules)
        if (!copyFile(kit.modules + "/" + m, moddir + "/" + m, 0644, error)) return false;
    for (const char *f : {"modules.order", "modules.builtin", "modules.builtin.modinfo"})
        if (fs::exists(kit.modules + "/" + f) &&
            !copyFile(kit.modules + "/" + f, moddir + "/" + f, 0644, error))
            return false;
    // The box's own driver modules go in extra. depmod picks them up below, so modprobe can find
    // them by name.
    if (!copyFile(kit.remoteModule, moddir + "/extra/dreambox_keyboard.ko", 0644, error) ||
        !copyFile(kit.fbModule, moddir + "/extra/bcm7400.ko", 0644, error))
        return false;
    std::string out;
    // depmod -b writes modules.dep and its companions inside the tree for the given release. These
    // are the files modprobe reads on the box.
    if (shell("depmod -b " + sim_shell_quote(tree) + " " + sim_shell_quote(kit.release), &out) !=
        0) {
        *error = "depmod -b (kmod): " + out;
        return false;
    }
    // The console the kernel opens for init before anything mounts /dev.
    if (mknod((tree + "/dev/console").c_str(), S_IFCHR | 0600, makedev(5, 1)) != 0 ||
        mknod((tree + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        *error = std::string("mknod in the flash tree (needs root): ") + strerror(errno);
        return false;
    }
    // A sorted file list and root ownership make the archive the same for the same tree, whichever
    // user built it. newc is the cpio format the kernel reads for an initramfs.
    if (shell("cd " + sim_shell_quote(tree) +
                  " && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 > " +
                  sim_shell_quote(cpio),
              &out) != 0) {
        *error = "cpio (package cpio): " + out;
        return false;
    }
    // The tree is only removed on success, so a failed build leaves it behind to look at.
    fs::remove_all(tree, ec);
    return true;
}

// Builds a 48 MiB ext4 image whose Qvault folder holds one tinyRoot per image name, plus the
// selection and version files when they are given.
bool store_build(const VmKit &kit, const StoreSetup &setup, const std::string &image,
                 std::string *error)
{
    std::string tree = image + ".tree";
    std::error_code ec;
    fs::remove_all(tree, ec);
    // Each image root's init reports its own name and "image <name>" as its root.
    fs::create_directories(tree + "/Qvault", ec);
    for (const std::string &name : setup.images)
        if (!tinyRoot(kit, tree + "/Qvault/" + name, "image " + name, name, false, error))
            return false;
    // The selection file is written only when setup.selection holds a value.
    if (setup.selection && !sim_write_file(tree + "/Qvault/.quillon", setup.selection)) {
        *error = "cannot write the selection file";
        return false;
    }
    if (!setup.version.empty() && !sim_write_file(tree + "/Qvault/.version", setup.version)) {
        *error = "cannot write the version file";
        return false;
    }
    std::string out;
    // The old image is removed first, so mkfs creates a new file rather than reusing one.
    unlink(image.c_str());
    if (shell("mkfs.ext4 -q -F -U " + sim_shell_quote(setup.uuid) + " -d " + sim_shell_quote(tree) +
                  " " + sim_shell_quote(image) + " 48M",
              &out) != 0) {
        *error = "mkfs.ext4 -d: " + out;
        return false;
    }
    fs::remove_all(tree, ec);
    return true;
}

std::string ext4_uuid(const std::vector<uint8_t> &head)
{
    // A head shorter than the superblock's UUID field, or one without the ext4 magic, gives an
    // empty string.
    if (head.size() < 1144 || head[1080] != 0x53 || head[1081] != 0xEF) return "";
    static const char hex[] = "0123456789abcdef";
    std::string uuid;
    for (int i = 0; i < 16; i++) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, the same one the sed in
        // udevScript makes.
        if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
        uuid += hex[head[1128 + i] >> 4];
        uuid += hex[head[1128 + i] & 15];
    }
    return uuid;
}

// Accepts only binary P6 with maxval 255 and sides of 1 to 8192. It keeps exactly width*height*3
// bytes of RGB, and any trailing bytes are ignored.
bool ppm_parse(const std::vector<uint8_t> &data, Picture *picture)
{
    size_t at = 0;
    // Skips white space and '#' comments up to the end of the line, then reads one token. It
    // returns false at the end of the data.
    auto token = [&](std::string *t) {
        t->clear();
        while (at < data.size()) {
            if (data[at] == '#') {
                while (at < data.size() && data[at] != '\n')
                    at++;
            } else if (isspace(data[at])) {
                at++;
            } else {
                break;
            }
        }
        while (at < data.size() && !isspace(data[at]))
            *t += (char)data[at++];
        return !t->empty();
    };
    std::string magic, w, h, max;
    // "P6\n2 1\n255\n" followed by six bytes gives the tokens P6, 2, 1 and 255, with at on the
    // newline after 255.
    if (!token(&magic) || magic != "P6" || !token(&w) || !token(&h) || !token(&max)) return false;
    // Only maxval 255 is taken, because it means one byte per channel. There must also be at least
    // one byte left for the separator.
    if (max != "255" || at >= data.size()) return false;
    at++; // the one white-space byte before the pixels
    char *end = nullptr;
    long width = strtol(w.c_str(), &end, 10);
    if (*end) return false;
    long height = strtol(h.c_str(), &end, 10);
    // The two sides must be whole decimal numbers. The bound keeps width*height*3 far from
    // overflow and within int.
    if (*end || width <= 0 || height <= 0 || width > 8192 || height > 8192) return false;
    size_t size = (size_t)width * (size_t)height * 3;
    // The subtraction cannot wrap, since at is at most data.size() here.
    if (data.size() - at < size) return false;
    picture->width = (int)width;
    picture->height = (int)height;
    picture->rgb.assign(data.begin() + at, data.begin() + at + size);
    return true;
}

// Compares two RGB buffers only at the precision of 16-bit 5-6-5 color. It returns an empty string
// when they match, or a count with the first differing pixel.
std::string compare565(int width, int height, const std::vector<uint8_t> &a,
                       const std::vector<uint8_t> &b)
{
    size_t size = (size_t)width * height * 3;
    if (a.size() != size || b.size() != size)
        return "sizes differ: " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
               " bytes for " + std::to_string(width) + "x" + std::to_string(height);
    // The low 3, 2 and 3 bits of red, green and blue are dropped. Red 0xF8 and 0xFF both give 31
    // and count as the same, while 0xF0 gives 30 and differs.
    static const int shift[3] = {3, 2, 3};
    size_t count = 0, first = 0;
    for (size_t p = 0; p < size; p += 3) {
        bool same = true;
        for (int c = 0; c < 3; c++)
            same = same && (a[p + c] >> shift[c]) == (b[p + c] >> shift[c]);
        // The post-increment records the pixel index only for the first difference.
        if (!same && count++ == 0) first = p / 3;
    }
    if (count == 0) return "";
    char text[200];
    size_t p = first * 3;
    // The pixel index turns into (column,row). Index 725 in a 720-wide picture is (5,1).
    snprintf(text, sizeof text,
             "%zu pixels differ; the first at (%zu,%zu): %02x%02x%02x against %02x%02x%02x", count,
             first % width, first / width, a[p], a[p + 1], a[p + 2], b[p], b[p + 1], b[p + 2]);
    return text;
}

// Each "VMREPORT init" line starts a new record. The lines that follow fill it in until the next
// init, and "end" marks it complete.
std::vector<InitReport> vm_reports(const std::string &serial)
{
    std::vector<InitReport> reports;
    std::istringstream in(serial);
    for (std::string line; std::getline(in, line);) {
        // Serial console lines may end in CR LF, so the CR is removed before the value is kept.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The marker may come after other console text on the same line, so it is searched for
        // rather than expected at the start.
        size_t at = line.find("VMREPORT ");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + 9);
        size_t space = rest.find(' ');
        std::string key = rest.substr(0, space);
        // A key with nothing after it gets an empty value. "VMREPORT end" gives key "end" and
        // value "".
        std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
        // The init name and the key are separated by the first space only, so a name that has
        // spaces is kept whole.
        if (key == "init") {
            reports.emplace_back();
            reports.back().name = value;
            continue;
        }
        // Lines before the first init line have no record to go into and are dropped.
        if (reports.empty()) continue;
        InitReport &r = reports.back();
        if (key == "pid")
            r.pid = value;
        else if (key == "argv")
            r.argv = value;
        else if (key == "root")
            r.root = value;
        else if (key == "selection")
            r.selection = value;
        else if (key == "store")
            r.store.push_back(value);
        else if (key == "mount")
            r.mounts.push_back(value);
        else if (key == "end")
            r.complete = true;
    }
    return reports;
}

// Kills and reaps qemu if it still runs, then closes the monitor socket.
Machine::~Machine()
{
    kill();
    if (mon >= 0) close(mon);
}

// SIGKILL followed by waitpid reaps the child and keeps its exit status. Setting pid to -1 makes
// later calls do nothing.
void Machine::kill()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
    }
}

// Polls the child without blocking. Past the time limit it kills qemu and sets killed, so callers
// can tell a timeout from a normal exit.
bool Machine::running()
{
    if (pid <= 0) return false;
    if (seconds() > limit) {
        // The safety limit: a machine that hangs is ended.
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        killed = true;
        return false;
    }
    // A zero from WNOHANG means the child still runs. An error result also counts as running here.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        pid = -1;
        return false;
    }
    return true;
}

// Counted from the moment just before fork in start.
double Machine::seconds() const
{
    return now() - started;
}

// Records the folder, the limit and the paths, then forks qemu and waits up to 20 seconds from the
// start for the monitor to answer with its prompt. On false, pid may still be set, and kill or the
// destructor ends qemu.
bool Machine::start(const VmKit &kit, const std::string &flash, const std::string &store,
                    bool storeReadOnly, const std::string &dir, int limitSeconds,
                    std::string *error)
{
    folder = dir;
    limit = limitSeconds;
    serialLog = folder + "/serial.log";
    monSock = folder + "/mon.sock";
    // Old files are removed so serial() and the connect loop never see the previous run.
    unlink(serialLog.c_str());
    unlink(monSock.c_str());
    // The Malta board with a 24Kf CPU runs the kernel and initrd. The store is attached as a raw
    // virtio disk, which the guest sees as /dev/vda, and the network is off.
    std::vector<std::string> args = {"qemu-system-mipsel",
                                     "-M",
                                     "malta",
                                     "-cpu",
                                     "24Kf",
                                     "-m",
                                     "256",
                                     "-kernel",
                                     kit.kernel,
                                     "-initrd",
                                     flash,
                                     "-append",
                                     kernelArguments(),
                                     "-display",
                                     "none",
                                     "-serial",
                                     "file:" + serialLog,
                                     "-monitor",
                                     "unix:" + monSock + ",server,nowait",
                                     "-no-reboot",
                                     "-nic",
                                     "none",
                                     "-drive",
                                     "file=" + store + ",if=none,id=d0,format=raw" +
                                         (storeReadOnly ? ",readonly=on" : ""),
                                     "-device",
                                     "virtio-blk-pci,drive=d0"};
    // The command line, for booting the same machine by hand.
    std::string line;
    // Every argument is shell-quoted, so qemu.cmd can be pasted into a shell as it stands.
    for (const std::string &a : args)
        line += (line.empty() ? "" : " ") + sim_shell_quote(a);
    sim_write_file(folder + "/qemu.cmd", line + "\n");
    // execvp needs mutable char pointers. The strings in args must outlive the exec in the child,
    // which they do.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string qemuOut = folder + "/qemu.out";
    // Flushing first keeps stdio buffers from being written twice, once by each process, after
    // fork.
    fflush(nullptr);
    started = now();
    // The start time is taken before fork, so the limit also covers qemu's start-up.
    pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        int fd = open(qemuOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // qemu goes with the test, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard input comes from /dev/null, so qemu never reads the test's terminal.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // 127 is the usual code for a program that could not be run, and running() then reports
        // the exit.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The monitor's socket appears once qemu runs.
    while (seconds() < 20) {
        // A qemu that exits at once, for example when its binary is missing, is reported with its
        // output rather than as a timeout.
        if (!running()) {
            *error = "qemu-system-mipsel ended at once (package qemu-system-mips): " +
                     sim_slurp(qemuOut);
            return false;
        }
        // A new socket is made on each try, because a socket whose connect failed is not reused
        // here.
        mon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monSock.c_str());
        if (connect(mon, (struct sockaddr *)&addr, sizeof addr) == 0) {
            std::string banner;
            // The banner is read up to the first prompt, so later monitor commands start on a
            // clean stream.
            if (readPrompt(&banner, 10)) return true;
        }
        close(mon);
        mon = -1;
        // Until qemu creates the socket, connect fails and the loop retries every tenth of a
        // second.
        vm_pause(0.1);
    }
    *error = "the monitor socket " + monSock + " did not answer: " + sim_slurp(qemuOut);
    return false;
}

// Reads from the monitor until the text holds "(qemu) " or the given number of seconds pass. It
// returns false on timeout or when qemu closes the socket.
bool Machine::readPrompt(std::string *text, double limit)
{
    double until = now() + limit;
    while (now() < until) {
        char buf[4096];
        // Non-blocking reads with short sleeps let the deadline be checked between reads. Any
        // error, including EAGAIN, leads to a sleep and another read.
        ssize_t n = recv(mon, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            text->append(buf, n);
            if (text->find("(qemu) ") != std::string::npos) return true;
            continue;
        }
        // A zero-length read means qemu closed its end.
        if (n == 0) return false;
        vm_pause(0.02);
    }
    return false;
}

// Sends one command line and returns the text up to the next prompt, which includes the command's
// output.
bool Machine::monitor(const std::string &command, std::string *answer)
{
    if (mon < 0) return false;
    std::string line = command + "\n";
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of SIGPIPE, so a qemu
    // that has died does not end the test.
    if (send(mon, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return false;
    std::string text;
    bool ok = readPrompt(&text, 30);
    if (answer) *answer = text;
    return ok;
}

// qemu writes the screen to a PPM file in the machine's folder, and the file is parsed into
// picture.
bool Machine::screendump(Picture *picture, std::string *error)
{
    std::string file = folder + "/screen.ppm";
    // The old dump is removed, so a failed screendump cannot be mistaken for a fresh picture.
    unlink(file.c_str());
    std::string answer;
    if (!monitor("screendump " + file, &answer)) {
        *error = "the monitor did not answer screendump: " + answer;
        return false;
    }
    std::string data = sim_slurp(file);
    // The file is parsed from memory, so a missing or empty file fails the P6 check.
    if (!ppm_parse(std::vector<uint8_t>(data.begin(), data.end()), picture)) {
        *error = "screendump wrote no P6 picture (" + std::to_string(data.size()) + " bytes)";
        return false;
    }
    return true;
}

// Rereads the whole serial log every tenth of a second until text appears, the deadline passes or
// qemu exits.
bool Machine::waitSerial(const std::string &text, double limit)
{
    double until = now() + limit;
    while (now() < until) {
        if (serial().find(text) != std::string::npos) return true;
        // One last read after the exit catches output written between the previous read and the
        // end of qemu.
        if (!running()) return serial().find(text) != std::string::npos;
        vm_pause(0.1);
    }
    return false;
}

// The whole log is read again on each call, so long waits reread everything written so far.
std::string Machine::serial() const
{
    return sim_slurp(serialLog);
}

// Returns true once qemu has exited, including a kill at the safety limit, and checks one last
// time at the deadline.
bool Machine::waitExit(double limit)
{
    double until = now() + limit;
    while (now() < until) {
        if (!running()) return true;
        vm_pause(0.1);
    }
    return !running();
}

// Splits the seconds into whole seconds and nanoseconds. 0.25 gives 0 and 250000000.
void vm_pause(double seconds)
{
    struct timespec ts;
    ts.tv_sec = (time_t)seconds;
    // The sleep is not resumed when a signal interrupts it, so the pause may be shorter.
    ts.tv_nsec = (long)((seconds - ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

// Uses libpng's simplified API for 8-bit RGB. A row stride of 0 means rows follow each other with
// no padding, as in Picture's rgb data.
bool picture_write_png(const std::string &path, const Picture &p)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    // png_image_write_to_file returns nonzero on success.
    return png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), 0, nullptr) != 0;
}
