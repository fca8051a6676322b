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

// Lists every regular file of one file system with its MD5 sum, sorted by path in the C locale.
// flash_build runs it on the tree it packs and flash_disk_files on the disk after the boot, so
// both listings come out in the same byte order and can be compared line by line.
const char *const flash_files_command =
    "find . -xdev -type f -exec md5sum {} + | LC_ALL=C sort -k 2";

namespace
{

// Runs a shell command line; its output comes back in out.
int shell(const std::string &command, std::string *out)
{
    // Stays -1 unless sim_command sets it, so a command that could not be run at all never reads
    // as success.
    int status = -1;
    // Standard error is folded into standard output, so the text a caller puts into an error
    // message holds the tool's complaint too.
    std::string text = sim_command(command + " 2>&1", &status);
    // The output is appended, not assigned: a caller that reuses one string for several commands
    // clears it in between, as flash_build does before its later commands.
    if (out) out->append(text);
    return status;
}

double now()
{
    // CLOCK_MONOTONIC is used so that time limits and waits are unaffected by changes to the wall
    // clock.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool copyFile(const std::string &from, const std::string &to, int mode, std::string *error)
{
    std::error_code ec;
    // A failure to create the parent folders is not reported here; copy_file then fails and its
    // error code carries the reason.
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // The mode is set explicitly after the copy, so the target gets the given mode whatever the
    // source's mode was.
    if (ec || chmod(to.c_str(), mode) != 0) {
        *error = "cannot copy " + from + " to " + to + ": " + ec.message();
        return false;
    }
    return true;
}

// Copies a mipsel program without its debugging information.
bool copyStripped(const std::string &from, const std::string &to, std::string *error)
{
    std::error_code ec;
    // As in copyFile, a missing parent folder shows up as the strip tool's own failure.
    fs::create_directories(fs::path(to).parent_path(), ec);
    std::string out;
    // The strip tool writes its output to the target path itself, so no separate copy is made;
    // both paths are quoted for the shell.
    if (shell("mipsel-linux-gnu-strip -o " + sim_shell_quote(to) + " " + sim_shell_quote(from),
              &out) != 0) {
        *error = "mipsel-linux-gnu-strip " + from + ": " + out;
        return false;
    }
    // The mode is set to executable in any case, including for libraries, and the result of chmod
    // is not checked.
    chmod(to.c_str(), 0755);
    return true;
}

// What every init's report says of the store and the mounts it sees.
const char *const storeReport =
    "echo \"VMREPORT selection $(cat /media/quillon/Qvault/.quillon)\"\n"
    "for e in /media/quillon/Qvault/* /media/quillon/Qvault/.[!.]*; do\n"
    "    [ -e \"$e\" ] && echo \"VMREPORT store ${e##*/}\"\n"
    "done\n"
    "while read -r line; do echo \"VMREPORT mount $line\"; done < /proc/mounts\n";

// The firmware's init scripts report on the console in lines the host
// reads back (vm_reports); every root has its own name in /etc/vm-root.
// The flash's init first runs the screen check of FbCheck.
std::string initScript(const std::string &name, bool screenCheck)
{
    // The first dd waits for the key that follows the host's look at the drawn but not yet blitted
    // screen, and the second one waits for the key after the blit. Descriptor 3 stays open across
    // both draws, so no key pressed in between is lost.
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
    // The script's lines, in the order it runs them: console redirection, the optional
    // /etc/vm-steps, the optional screen check, then the report. cwdroot reads etc/vm-root
    // relative to the working directory, which shows which root that directory lies in. poweroff
    // -f ends the machine without the usual shutdown.
    return "#!/bin/sh\n"
           "# The real init of this root, reduced to a report on the console.\n"
           "exec > /dev/console 2>&1\n"
           "[ -x /etc/vm-steps ] && /etc/vm-steps\n" +
           (screenCheck ? check : std::string()) + "echo \"VMREPORT init " + name +
           "\"\n"
           "echo \"VMREPORT pid $$\"\n"
           "echo \"VMREPORT argv $0 $*\"\n"
           "echo \"VMREPORT root $(cat /etc/vm-root)\"\n"
           "echo \"VMREPORT cwd $(pwd -P 2>&1)\"\n"
           "echo \"VMREPORT cwdroot $(cat ./etc/vm-root 2>&1)\"\n" +
           storeReport +
           "echo \"VMREPORT end\"\n"
           "poweroff -f\n";
}

// What an init's probe reports about the process 1 it runs under, from
// the outside: its program, root and working directory.
const char *const pid1Report = "echo \"VMREPORT exe $(readlink /proc/1/exe)\"\n"
                               "echo \"VMREPORT root $(cat /proc/1/root/etc/vm-root)\"\n"
                               "echo \"VMREPORT cwd $(cd /proc/1/cwd 2>&1 && pwd -P 2>&1)\"\n"
                               "echo \"VMREPORT cwdroot $(cat /proc/1/cwd/etc/vm-root 2>&1)\"\n";

// Waits for one key on the remote control (its press, release and their
// two reports: 4 records).
const char *const awaitKey = "for e in /sys/class/input/event*; do\n"
                             "    case \"$(cat $e/device/name)\" in\n"
                             "    *\"remote control\"*) remote=/dev/input/${e##*/} ;;\n"
                             "    esac\n"
                             "done\n"
                             "echo \"VMREPORT awaits a key on $remote\"\n"
                             "dd bs=16 count=4 < \"$remote\" > /dev/null 2>&1\n";

// The probe a busybox image's inittab runs once: the report, then busybox's
// own power-off through its init.
std::string busyboxProbe(const std::string &name)
{
    // The image's own init is the process 1 here, so its root and working directory are read
    // through /proc/1, not from the probe itself.
    return std::string("#!/bin/sh\n"
                       "# The test's probe, run once by the image's own init.\n"
                       "exec > /dev/console 2>&1\n"
                       "echo \"VMREPORT init ") +
           name + "\"\n" + pid1Report + storeReport +
           "echo \"VMREPORT end\"\n"
           "# The getty's prompt first, then the image's own power-off.\n"
           "n=0\n"
           "while ! pidof getty > /dev/null && [ $n -lt 100 ]; do sleep 0.2; n=$((n + 1)); done\n"
           "sleep 1\n"
           "poweroff\n";
}

// The probe the Debian image's inittab runs once in runlevel 2: the report,
// then, on a key, the store tool and the image's own reboot.
std::string debianProbe(const std::string &name, const std::string &then)
{
    // The store tool runs only after the key, with then as its argument text, unquoted; its exit
    // status is reported before the reboot. With qemu's -no-reboot, set in Machine::start, the
    // reboot ends the qemu process.
    return std::string("#!/bin/sh\n"
                       "# The test's probe, run once by the image's own init in runlevel 2.\n"
                       "exec > /dev/console 2>&1\n"
                       "echo \"VMREPORT init ") +
           name + "\"\n" + pid1Report + "echo \"VMREPORT runlevel $(runlevel)\"\n" + storeReport +
           "echo \"VMREPORT end\"\n" + awaitKey +
           "/usr/lib/enigma2/python/Plugins/Extensions/Quillon/contrib/qvault " + then +
           "\necho \"VMREPORT qvault $?\"\n"
           "reboot\n";
}

// Stand-in for the firmware's udev start script: device nodes, the disk and
// event-device modules, the by-uuid links (no udev, no blkid here) and the
// marker that udev runs.
const char *const udevScript =
    "#!/bin/sh\n"
    "# udev start on the emulated box: devtmpfs gives the nodes; the links in\n"
    "# /dev/disk/by-uuid are made from each disk's ext4 superblock or FAT boot\n"
    "# sector, named as blkid names them.\n"
    "[ \"$1\" = start ] || exit 0\n"
    "mount -t devtmpfs devtmpfs /dev\n"
    "for m in evdev virtio_pci virtio_blk crc32c_generic ext4 vfat nls_cp437 nls_ascii "
    "nls_utf8; do\n"
    "    modprobe $m\n"
    "done\n"
    "n=0\n"
    "while [ ! -b /dev/vda ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done\n"
    "mkdir -p /dev/disk/by-uuid\n"
    "for dev in /dev/vd? /dev/sd?; do\n"
    "    [ -b \"$dev\" ] || continue\n"
    "    # The flash's own disk, mounted as the root, is no store.\n"
    "    grep -q \"^$dev \" /proc/mounts && continue\n"
    "    fat=$(dd if=$dev bs=1 skip=82 count=5 2>/dev/null)\n"
    "    at=67\n"
    "    if [ \"$fat\" != FAT32 ]; then fat=$(dd if=$dev bs=1 skip=54 count=3 2>/dev/null); at=39; "
    "fi\n"
    "    if [ \"$fat\" = FAT32 ] || [ \"$fat\" = FAT ]; then\n"
    "        hex=$(dd if=$dev bs=1 skip=$at count=4 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
    "        uuid=$(echo $hex | sed 's/\\(..\\)\\(..\\)\\(..\\)\\(..\\)/\\4\\3-\\2\\1/' | tr a-f "
    "A-F)\n"
    "        ln -sf ../../${dev#/dev/} /dev/disk/by-uuid/$uuid\n"
    "        continue\n"
    "    fi\n"
    "    magic=$(dd if=$dev bs=1 skip=1080 count=2 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
    "    [ \"$magic\" = 53ef ] || continue\n"
    "    hex=$(dd if=$dev bs=1 skip=1128 count=16 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
    "    uuid=$(echo $hex | sed "
    "'s/^\\(.\\{8\\}\\)\\(.\\{4\\}\\)\\(.\\{4\\}\\)\\(.\\{4\\}\\)/\\1-\\2-\\3-\\4-/')\n"
    "    ln -sf ../../${dev#/dev/} /dev/disk/by-uuid/$uuid\n"
    "done\n"
    "mkdir -p /dev/.udev\n";

// Replaces the logo program, so a test sees on the console that it was called and with which
// arguments.
const char *const showiframeScript = "#!/bin/sh\n"
                                     "# The boot logo on the emulated box: reported, not shown.\n"
                                     "echo \"SHOWIFRAME $*\" > /dev/console\n";

// Busybox's applets as links; the paths the box fills itself are kept.
bool busyboxLinks(const std::string &root, const std::set<std::string> &keep, std::string *error)
{
    // The host's busybox is asked for its applet paths, one per line, each relative to the root,
    // such as "bin/ls" or "sbin/mdev".
    std::string list;
    if (shell("busybox --list-full", &list) != 0) {
        *error = "host busybox --list-full failed (busybox-static): " + list;
        return false;
    }
    std::istringstream in(list);
    for (std::string applet; std::getline(in, applet);) {
        // The keep set holds paths with a leading slash, so "/" is added before the lookup.
        if (applet.empty() || keep.count("/" + applet)) continue;
        std::string link = root + "/" + applet;
        std::error_code ec;
        fs::create_directories(fs::path(link).parent_path(), ec);
        // symlink_status also sees a dangling link, so neither an existing link nor a file written
        // earlier is replaced.
        if (fs::exists(fs::symlink_status(link))) continue;
        // Every link points at the absolute /bin/busybox, which resolves inside the box's root
        // once it runs there.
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
    // Only these six applets are linked; the init script written below must make do with them and
    // with the commands that busybox's shell runs itself.
    if (!copyFile(kit.busybox, root + "/bin/busybox", 0755, error)) return false;
    for (const char *applet :
         {"/bin/sh", "/bin/cat", "/bin/echo", "/bin/ls", "/sbin/poweroff", "/bin/mount"}) {
        std::error_code ec;
        fs::create_directories(fs::path(root + applet).parent_path(), ec);
        // Errors are ignored here: an existing link keeps pointing where it points.
        fs::create_symlink("/bin/busybox", root + applet, ec);
    }
    for (const char *dir : {"/dev", "/proc", "/sys", "/media", "/etc", "/tmp"}) {
        std::error_code ec;
        fs::create_directories(root + dir, ec);
    }
    // /sbin/init.sysvinit is the script of initScript; flash_build may rename it and point
    // /sbin/init at it.
    return sim_write_file(root + "/etc/vm-root", rootName + "\n") &&
           sim_write_file(root + "/sbin/init.sysvinit", initScript(initName, screenCheck), 0755);
}

// An image as busybox-based box images are laid out: busybox's init with an
// inittab of its own, started as the image's /sbin/init.sysvinit (busybox
// picks its applet by the name it runs under, so that name is a script).
bool busyboxRoot(const VmKit &kit, const std::string &root, const std::string &name, bool probe,
                 std::string *error)
{
    // Unlike tinyRoot, every applet of the host's busybox gets a link, and none is kept back.
    if (!copyFile(kit.busybox, root + "/bin/busybox", 0755, error) ||
        !busyboxLinks(root, {}, error))
        return false;
    for (const char *dir : {"/dev", "/proc", "/sys", "/media", "/tmp"}) {
        std::error_code ec;
        fs::create_directories(root + dir, ec);
    }
    // The inittab runs rcS once at start, then the probe once if one is wanted, keeps a getty on
    // the first serial port, and unmounts everything read-only at shutdown.
    if (!sim_write_file(root + "/etc/vm-root", "image " + name + "\n") ||
        !sim_write_file(root + "/sbin/init.sysvinit",
                        "#!/bin/sh\n"
                        "# This image's init is busybox's.\n"
                        "exec /bin/busybox init\n",
                        0755) ||
        !sim_write_file(root + "/etc/inittab",
                        std::string("::sysinit:/etc/init.d/rcS\n") +
                            (probe ? "::once:/etc/vm-probe\n" : "") +
                            "ttyS0::respawn:/sbin/getty -L 115200 ttyS0 vt100\n"
                            "::shutdown:/bin/umount -a -r\n") ||
        !sim_write_file(root + "/etc/init.d/rcS",
                        "#!/bin/sh\n"
                        "mount -t tmpfs tmpfs /tmp\n"
                        "hostname " +
                            name + "\n",
                        0755) ||
        (probe && !sim_write_file(root + "/etc/vm-probe", busyboxProbe(name), 0755))) {
        *error = "cannot write the busybox image " + root;
        return false;
    }
    return true;
}

// The configured Debian image from its tar, with the probe its inittab runs
// and the box build of the store tool where the plug-in installs it.
bool debianRoot(const VmKit &kit, const std::string &root, const std::string &name,
                const std::string &then, bool probe, std::string *error)
{
    // Checked before anything is unpacked, because this image is optional in the kit and
    // vm_kit_parse accepts its absence.
    if (kit.debian.empty() || !fs::exists(kit.debian)) {
        *error = "no Debian image in the kit: run scripts/vm-debian.sh first (it makes one "
                 "and names it in vm.env as QUILLON_VM_DEBIAN)";
        return false;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    std::string out;
    // --numeric-owner keeps the owners as numbers, so the image's ownership does not depend on the
    // host's user names, and -p keeps the modes.
    if (shell("tar -C " + sim_shell_quote(root) + " --numeric-owner -xpf " +
                  sim_shell_quote(kit.debian),
              &out) != 0) {
        *error = "tar -x " + kit.debian + ": " + out;
        return false;
    }
    // An empty inittab is treated as absent, because the probe's entry is appended to it.
    std::string inittab = sim_slurp(root + "/etc/inittab");
    if (inittab.empty()) {
        *error = kit.debian + " holds no /etc/inittab";
        return false;
    }
    if (!copyStripped(kit.qvault,
                      root + "/usr/lib/enigma2/python/Plugins/Extensions/Quillon/contrib/qvault",
                      error))
        return false;
    // Without a probe, the image keeps its own inittab and no /etc/vm-root is written into it.
    if (!probe) return true;
    // The once entry runs the probe in runlevel 2 only, as the reported runlevel then shows.
    return sim_write_file(root + "/etc/vm-root", "image " + name + "\n") &&
           sim_write_file(root + "/etc/vm-probe", debianProbe(name, then), 0755) &&
           sim_write_file(root + "/etc/inittab", inittab + "vm:2:once:/etc/vm-probe\n");
}

// The boot stage of a flash on a disk: the box's loader gives the flash's
// file system as the root and starts its init; here an initramfs does it.
const char *const diskBootScript =
    "#!/bin/busybox sh\n"
    "# The flash's file system (the second disk) becomes the root; its own\n"
    "# init starts as process 1, with /proc and /dev not yet mounted.\n"
    "/bin/busybox mount -t proc proc /proc\n"
    "/bin/busybox mount -t devtmpfs devtmpfs /dev\n"
    "for m in $(/bin/busybox cat /etc/boot-modules); do /bin/busybox insmod /lib/modules/$m; done\n"
    "n=0\n"
    "while [ ! -b /dev/vdb ] && [ $n -lt 100 ]; do /bin/busybox sleep 0.1; n=$((n + 1)); done\n"
    "/bin/busybox mount -t ext4 /dev/vdb /flash || echo \"VMREPORT the flash disk did not mount\"\n"
    "/bin/busybox umount /dev\n"
    "/bin/busybox umount /proc\n"
    "exec /bin/busybox switch_root /flash /sbin/init\n";

// The kernel's command line; QUILLON_VM_APPEND adds to it in runs by hand
// (atkbd.softrepeat=1, for example, makes held keys repeat).
std::string kernelArguments(bool flashOnDisk)
{
    // With the flash on a disk, the kernel runs the initramfs's /init, the diskBootScript;
    // otherwise the flash tree is the initramfs itself and /sbin/init runs directly.
    std::string args = std::string("console=ttyS0 quiet panic=1 vt.global_cursor_default=0 ") +
                       (flashOnDisk ? "rdinit=/init" : "rdinit=/sbin/init");
    const char *extra = getenv("QUILLON_VM_APPEND");
    // An empty QUILLON_VM_APPEND is treated like an unset one.
    if (extra && *extra) args += std::string(" ") + extra;
    return args;
}

} // namespace

bool vm_kit_parse(const std::string &text, VmKit *kit, std::string *error)
{
    // A later line with the same name replaces an earlier one, and lines without '=' are skipped.
    // The values are taken verbatim, surrounding spaces included.
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Each entry is required and must not be empty; those marked file must also exist on the host
    // at parse time.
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
                  {"QUILLON_VM_FBDRIVER", &kit->fbdriver, true},
                  {"QUILLON_VM_QVAULT", &kit->qvault, true}};
    for (const Field &f : fields) {
        auto it = values.find(f.name);
        if (it == values.end() || it->second.empty()) {
            *error = std::string("vm.env names no ") + f.name;
            return false;
        }
        *f.value = it->second;
        // The existence test runs only after the value is stored, so the kit already holds the
        // path when the error is returned.
        if (f.file && !fs::exists(*f.value)) {
            *error = std::string(f.name) + " names " + *f.value + ", which is missing";
            return false;
        }
    }
    // Made later, by scripts/vm-debian.sh: only the tests that boot it need it.
    kit->debian = values["QUILLON_VM_DEBIAN"];
    kit->libDirs.clear();
    std::string dirs = values["QUILLON_VM_LIBDIRS"];
    // Splits on ':' and drops empty parts: "a::b:" gives a and b. The <= bound lets the text after
    // the last colon be taken, and an empty value produces no entry and the error below.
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
    // Checked separately so that a missing file gets advice on how to make it, not just an empty
    // parse.
    if (!fs::exists(envFile)) {
        *error = envFile +
                 " is missing: run scripts/vm-prepare.sh first (it fetches the Malta kernel, "
                 "busybox and the headers, and makes the box build), or configure with "
                 "-DQUILLON_VM_TESTS=OFF to leave the emulated box out";
        return false;
    }
    return vm_kit_parse(sim_slurp(envFile), kit, error);
}

std::vector<std::string> module_closure(const std::string &modulesDep,
                                        const std::vector<std::string> &wanted)
{
    // deps is keyed by the module's path as modules.dep writes it, relative to the modules folder;
    // pathOf maps the normalized name to that path.
    std::map<std::string, std::vector<std::string>> deps; // module name -> paths
    std::map<std::string, std::string> pathOf;
    std::istringstream in(modulesDep);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string path = line.substr(0, colon);
        std::string name = fs::path(path).filename().string();
        // The name is cut at its first dot and '-' becomes '_', so
        // "kernel/crypto/crc32c-generic.ko" is found as crc32c_generic; a compressed ".ko.xz" is
        // cut the same way.
        name = name.substr(0, name.find('.'));
        std::replace(name.begin(), name.end(), '-', '_');
        pathOf[name] = path;
        std::istringstream rest(line.substr(colon + 1));
        for (std::string d; rest >> d;)
            deps[path].push_back(d);
    }
    std::vector<std::string> order;
    std::set<std::string> seen;
    // This is a depth-first walk in which dependencies are pushed before the module itself, and
    // seen keeps each path to a single entry even when several wanted modules share a dependency.
    std::function<void(const std::string &)> add = [&](const std::string &path) {
        if (!seen.insert(path).second) return;
        // modules.dep lists every dependency, the indirect ones included,
        // the nearest first: load them from the far end.
        const std::vector<std::string> &d = deps[path];
        for (auto it = d.rbegin(); it != d.rend(); ++it)
            add(*it);
        order.push_back(path);
    };
    // Wanted names that modules.dep does not list, such as built-in ones, are skipped without
    // notice; callers judge the result by its size.
    for (std::string name : wanted) {
        std::replace(name.begin(), name.end(), '-', '_');
        auto it = pathOf.find(name);
        if (it != pathOf.end()) add(it->second);
    }
    return order;
}

bool program_libraries(const std::string &program, const std::vector<std::string> &dirs,
                       std::vector<std::string> *files, std::string *error)
{
    // The files are visited from a stack, so libraries are checked depth-first, and seen makes
    // each soname be looked up and listed once.
    std::vector<std::string> todo = {program};
    std::set<std::string> seen;
    std::string interp;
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
                // 33 is the length of the "[Requesting program interpreter: " prefix; only the
                // file name of the interpreter is kept, and it is marked as seen, so a NEEDED
                // entry of the same name is not listed a second time.
                std::string path = line.substr(at + 33);
                interp = fs::path(path.substr(0, path.find(']'))).filename().string();
                seen.insert(interp);
            }
            at = line.find("(NEEDED)");
            if (at == std::string::npos) continue;
            size_t open = line.find('[', at), close = line.find(']', at);
            if (open == std::string::npos || close == std::string::npos) continue;
            std::string soname = line.substr(open + 1, close - open - 1);
            if (!seen.insert(soname).second) continue;
            std::string found;
            // The folders are searched in their given order, and the first one holding the soname
            // wins.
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
            // The path is recorded as found, possibly a symlink; flash_build resolves it with
            // fs::canonical when copying.
            files->push_back(found);
            todo.push_back(found);
        }
    }
    // Only a dynamically linked program names an interpreter, so a program without one fails here
    // rather than being booted without its loader.
    if (interp.empty()) {
        *error = program + " names no program interpreter";
        return false;
    }
    for (const std::string &dir : dirs)
        if (fs::exists(dir + "/" + interp)) {
            // The interpreter is placed first in the list, before every library.
            files->insert(files->begin(), dir + "/" + interp);
            return true;
        }
    *error = "the interpreter " + interp + " is in none of the folders";
    return false;
}

namespace
{

// The console the kernel opens for init before anything mounts /dev.
bool consoleNodes(const std::string &tree, std::string *error)
{
    // The kernel opens /dev/console for the first process before any devtmpfs exists, so the node
    // must be inside the archive. mknod fails on an existing node, so the tree must be fresh,
    // which both callers ensure by removing it before they build.
    if (mknod((tree + "/dev/console").c_str(), S_IFCHR | 0600, makedev(5, 1)) != 0 ||
        mknod((tree + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        *error = std::string("mknod in the flash tree (needs root): ") + strerror(errno);
        return false;
    }
    return true;
}

bool packCpio(const std::string &tree, const std::string &cpio, std::string *error)
{
    std::string out;
    // Sorting the listing makes the archive's order independent of the directory order, -R 0:0
    // gives every entry root's ownership, and newc is the cpio format the kernel unpacks as an
    // initramfs.
    if (shell("cd " + sim_shell_quote(tree) +
                  " && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 > " +
                  sim_shell_quote(cpio),
              &out) != 0) {
        *error = "cpio (package cpio): " + out;
        return false;
    }
    return true;
}

// The flash tree as an ext4 disk, and the initramfs that boots it.
bool diskBoot(const VmKit &kit, const std::string &tree, const std::string &disk,
              const std::string &cpio, std::string *error)
{
    std::string out;
    // mkfs.ext4 builds the disk from the tree anew; removing the old file first keeps no stale
    // bytes from a larger earlier disk.
    unlink(disk.c_str());
    // -d fills the 64 MiB file system from the tree at creation time, so nothing needs mounting;
    // the fixed -U gives the flash disk the same UUID on every build.
    if (shell("mkfs.ext4 -q -F -U 7c0d4e1a-2b3c-4d5e-8f60-a1b2c3d4e5f6 -d " +
                  sim_shell_quote(tree) + " " + sim_shell_quote(disk) + " 64M",
              &out) != 0) {
        *error = "mkfs.ext4 -d for the flash disk: " + out;
        return false;
    }
    const std::string boot = cpio + ".boot";
    std::error_code ec;
    // A boot folder left by an earlier run is cleared first, which consoleNodes' mknod requires.
    fs::remove_all(boot, ec);
    for (const char *dir : {"/proc", "/dev", "/flash", "/etc"})
        fs::create_directories(boot + dir, ec);
    // Only what diskBootScript needs to reach the flash disk: the virtio bus and block driver and
    // ext4 with its checksum module.
    std::vector<std::string> modules =
        module_closure(sim_slurp(kit.modules + "/modules.dep"),
                       {"virtio_pci", "virtio_blk", "crc32c_generic", "ext4"});
    std::string list;
    for (const std::string &m : modules) {
        // Each module keeps its relative path under /lib/modules, and /etc/boot-modules lists the
        // same paths in load order for the boot script's insmod.
        if (!copyFile(kit.modules + "/" + m, boot + "/lib/modules/" + m, 0644, error)) return false;
        list += m + "\n";
    }
    if (!copyFile(kit.busybox, boot + "/bin/busybox", 0755, error) ||
        !sim_write_file(boot + "/etc/boot-modules", list) ||
        !sim_write_file(boot + "/init", diskBootScript, 0755) || !consoleNodes(boot, error) ||
        !packCpio(boot, cpio, error))
        return false;
    fs::remove_all(boot, ec);
    return true;
}

} // namespace

bool flash_disk_files(const std::string &disk, std::string *files, std::string *error)
{
    // The disk is checked and read as a copy beside it, so the original stays exactly as the
    // machine left it.
    const std::string copy = disk + ".replayed", mnt = disk + ".mnt";
    std::string out;
    // --sparse=always keeps the copy as small as the used blocks. e2fsck -fy replays the journal
    // left by an unclean stop and fixes without asking.
    int status = shell("cp --sparse=always " + sim_shell_quote(disk) + " " + sim_shell_quote(copy) +
                           " && e2fsck -fy " + sim_shell_quote(copy) + " > /dev/null",
                       &out);
    // e2fsck: 1 and 2 say it changed the file system (the journal's replay).
    if (status < 0 || status > 2) {
        *error = "e2fsck of the flash disk: " + out;
        return false;
    }
    std::error_code ec;
    fs::create_directories(mnt, ec);
    out.clear();
    // The copy is mounted read-only through a loop device, which needs root, and is listed with
    // the same command flash_build used. The umount after ';' runs whether or not the listing
    // succeeded.
    status = shell("mount -o loop,ro " + sim_shell_quote(copy) + " " + sim_shell_quote(mnt) +
                       " && (cd " + sim_shell_quote(mnt) + " && " + flash_files_command +
                       "); umount " + sim_shell_quote(mnt),
                   &out);
    // The mount folder and the copy are removed before the status is judged, so neither outlives a
    // failure.
    fs::remove(mnt, ec);
    unlink(copy.c_str());
    if (status != 0) {
        *error = "reading the flash disk: " + out;
        return false;
    }
    *files = out;
    return true;
}

bool flash_build(const VmKit &kit, const FlashSetup &setup, const std::string &cpio,
                 std::string *error)
{
    // The tree is a sibling of the output named after it, removed first and again at the end.
    std::string tree = cpio + ".tree";
    std::error_code ec;
    fs::remove_all(tree, ec);
    const std::string plugin = "/usr/lib/enigma2/python/Plugins/Extensions/Quillon";
    if (!tinyRoot(kit, tree, "flash", "flash", setup.checkScreen, error)) return false;
    // /sbin/init, /linuxrc and /init stay free of busybox links: /sbin/init is filled below, and
    // the other two are left out.
    if (!busyboxLinks(tree, {"/sbin/init", "/linuxrc", "/init"}, error)) return false;
    for (const char *dir : {"/media/quillon", "/root", "/var/lib/opkg", "/usr/share"})
        fs::create_directories(tree + dir, ec);
    // With bootinitIsInit the boot program itself becomes /sbin/init and the store tool is not
    // installed. Otherwise bootinit sits in the plug-in folder and the renamed init script remains
    // the box's own init.
    if (!copyStripped(kit.bootinit,
                      setup.bootinitIsInit ? tree + "/sbin/init"
                                           : tree + plugin + "/contrib/bootinit",
                      error) ||
        (!setup.bootinitIsInit &&
         !copyStripped(kit.qvault, tree + plugin + "/contrib/qvault", error)) ||
        !copyStripped(kit.quisel, tree + plugin + "/contrib/quisel", error) ||
        !copyStripped(kit.fbdriver, tree + "/usr/bin/fbdriver", error) ||
        !copyFile(setup.font, tree + plugin + "/font/micron_bold.ttf", 0644, error) ||
        !copyFile(setup.picture, tree + plugin + "/icons/quimenu.png", 0644, error))
        return false;
    const FbCheck &fill = setup.screenCheck;
    // The draw file for the screen check: a 720×576 mode at 16 bits, then one rectangle filled
    // with the given color. With the FbCheck values x=10, y=20, width=100, height=50 and red 255
    // it reads "setmode 720 576 16" then "fill 10 20 100 50 255 0 0".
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
         !sim_write_file(tree + "/var/lib/opkg/status", setup.packageStatus)) ||
        (!setup.initSteps.empty() &&
         !sim_write_file(tree + "/etc/vm-steps", "#!/bin/sh\n" + setup.initSteps, 0755))) {
        *error = "cannot write the firmware stand-ins into " + tree;
        return false;
    }
    if (!setup.bootinitIsInit) {
        // The box's own init under its name, and /sbin/init leading to it.
        if (setup.ownInit != "init.sysvinit")
            fs::rename(tree + "/sbin/init.sysvinit", tree + "/sbin/" + setup.ownInit, ec);
        // The link is relative, so /sbin/init resolves to the named file in /sbin inside whichever
        // root the tree becomes.
        fs::create_symlink(setup.ownInit, tree + "/sbin/init", ec);
        if (ec) {
            *error = "cannot link /sbin/init in " + tree + ": " + ec.message();
            return false;
        }
    }
    // The programs' libraries, where ld.so.1 looks for them.
    std::set<std::string> libs;
    // The union of the four programs' libraries, so a library that several need is copied once.
    for (const std::string *program : {&kit.bootinit, &kit.quisel, &kit.fbdriver, &kit.qvault}) {
        std::vector<std::string> files;
        if (!program_libraries(*program, kit.libDirs, &files, error)) return false;
        libs.insert(files.begin(), files.end());
    }
    for (const std::string &lib : libs) {
        const std::string name = fs::path(lib).filename().string();
        const std::vector<std::string> &without = setup.withoutLibraries;
        // withoutLibraries is matched by file name, so a test can leave a named library out of the
        // flash.
        if (std::find(without.begin(), without.end(), name) != without.end()) continue;
        // canonical follows a soname symlink to the real file, and the real file is stored under
        // the soname, so the flash holds a plain file where the host had a link.
        if (!copyStripped(fs::canonical(lib).string(), tree + "/lib/" + name, error)) return false;
    }
    // Kernel modules and their dependencies; the remote control's own.
    std::string moddir = tree + "/lib/modules/" + kit.release;
    std::vector<std::string> modules =
        module_closure(sim_slurp(kit.modules + "/modules.dep"),
                       {"evdev", "virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "vfat",
                        "nls_cp437", "nls_ascii", "nls_utf8"});
    // Five is the least the closure yields when the disk and input modules are found; fewer means
    // the names did not match modules.dep.
    if (modules.size() < 5) {
        *error = "the kernel's modules.dep lacks disk or input modules (" +
                 std::to_string(modules.size()) + " found)";
        return false;
    }
    for (const std::string &m : modules)
        if (!copyFile(kit.modules + "/" + m, moddir + "/" + m, 0644, error)) return false;
    // These index files are optional and copied only when the kit has them; depmod below writes
    // the rest of the index.
    for (const char *f : {"modules.order", "modules.builtin", "modules.builtin.modinfo"})
        if (fs::exists(kit.modules + "/" + f) &&
            !copyFile(kit.modules + "/" + f, moddir + "/" + f, 0644, error))
            return false;
    // The remote control's and the framebuffer's modules go under extra/ with the names the box's
    // modprobe asks for.
    if (!copyFile(kit.remoteModule, moddir + "/extra/dreambox_keyboard.ko", 0644, error) ||
        !copyFile(kit.fbModule, moddir + "/extra/bcm7400.ko", 0644, error))
        return false;
    std::string out;
    // depmod -b writes modules.dep and the other indexes for the copied modules inside the tree,
    // so modprobe in the box finds them by name.
    if (shell("depmod -b " + sim_shell_quote(tree) + " " + sim_shell_quote(kit.release), &out) !=
        0) {
        *error = "depmod -b (kmod): " + out;
        return false;
    }
    if (!consoleNodes(tree, error)) return false;
    out.clear();
    // The listing is taken before packing, since diskBoot adds its own boot files only beside the
    // tree and packCpio reads the tree as it is.
    if (shell("cd " + sim_shell_quote(tree) + " && " + flash_files_command + " > " +
                  sim_shell_quote(cpio + ".files"),
              &out) != 0) {
        *error = "md5sum of the flash's files: " + out;
        return false;
    }
    // An empty setup.disk packs the tree as the initramfs; otherwise the tree becomes that disk
    // and cpio receives the boot initramfs.
    const bool made = setup.disk.empty() ? packCpio(tree, cpio, error)
                                         : diskBoot(kit, tree, setup.disk, cpio, error);
    fs::remove_all(tree, ec);
    return made;
}

bool store_build(const VmKit &kit, const StoreSetup &setup, const std::string &image,
                 std::string *error)
{
    std::string tree = image + ".tree";
    std::error_code ec;
    fs::remove_all(tree, ec);
    // Every image is a folder under /Qvault on the store, named after it, and so is the selection
    // file .quillon.
    fs::create_directories(tree + "/Qvault", ec);
    for (const std::string &name : setup.images)
        if (!tinyRoot(kit, tree + "/Qvault/" + name, "image " + name, name, false, error))
            return false;
    for (const std::string &name : setup.busyboxImages)
        if (!busyboxRoot(kit, tree + "/Qvault/" + name, name, setup.probes, error)) return false;
    if (!setup.debianImage.empty() &&
        !debianRoot(kit, tree + "/Qvault/" + setup.debianImage, setup.debianImage, setup.debianThen,
                    setup.probes, error))
        return false;
    // selection is tested as a pointer, so a setup without one writes no selection file, and an
    // empty text still writes an empty file.
    if (setup.selection && !sim_write_file(tree + "/Qvault/.quillon", setup.selection)) {
        *error = "cannot write the selection file";
        return false;
    }
    if (!setup.version.empty() && !sim_write_file(tree + "/Qvault/.version", setup.version)) {
        *error = "cannot write the version file";
        return false;
    }
    // What the tree holds, with room to spare for what the images write.
    std::string out;
    // du prints the tree's size in KiB and find prints one line per entry; the two numbers are
    // read in that order below.
    if (shell("du -s -k " + sim_shell_quote(tree) + " | cut -f1; find " + sim_shell_quote(tree) +
                  " | wc -l",
              &out) != 0) {
        *error = "du/find " + tree + ": " + out;
        return false;
    }
    long kib = 0, files = 0;
    std::istringstream counts(out);
    counts >> kib >> files;
    // Half again the tree's size plus 64 MiB, but at least 48 MiB: for 10240 KiB and 300 entries
    // that is 10240*3/2/1024 + 64 = 79 MiB and max(4096, 600) = 4096 inodes. The integer division
    // rounds down.
    const long megabytes = std::max(48L, kib * 3 / 2 / 1024 + 64);
    const long inodes = std::max(4096L, files * 2);
    out.clear();
    unlink(image.c_str());
    // The UUID comes from the setup, so a test can give the store the UUID the firmware looks for
    // under /dev/disk/by-uuid.
    if (shell("mkfs.ext4 -q -F -U " + sim_shell_quote(setup.uuid) + " -N " +
                  std::to_string(inodes) + " -d " + sim_shell_quote(tree) + " " +
                  sim_shell_quote(image) + " " + std::to_string(megabytes) + "M",
              &out) != 0) {
        *error = "mkfs.ext4 -d: " + out;
        return false;
    }
    fs::remove_all(tree, ec);
    return true;
}

std::string ext4_uuid(const std::vector<uint8_t> &head)
{
    // The superblock starts at byte 1024, and the two bytes at 1080 must read 53 EF; 1144 bytes
    // are needed to reach the end of the 16-byte UUID at 1128.
    if (head.size() < 1144 || head[1080] != 0x53 || head[1081] != 0xEF) return "";
    static const char hex[] = "0123456789abcdef";
    std::string uuid;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
        uuid += hex[head[1128 + i] >> 4];
        uuid += hex[head[1128 + i] & 15];
    }
    return uuid;
}

std::string vfat_uuid(const std::vector<uint8_t> &head)
{
    // The boot sector's 55 AA signature must be present before either FAT label is looked at.
    if (head.size() < 512 || head[510] != 0x55 || head[511] != 0xAA) return "";
    size_t at;
    if (memcmp(&head[82], "FAT32", 5) == 0)
        at = 67;
    else if (memcmp(&head[54], "FAT", 3) == 0)
        at = 39;
    else
        return "";
    char uuid[10];
    snprintf(uuid, sizeof uuid, "%02X%02X-%02X%02X", head[at + 3], head[at + 2], head[at + 1],
             head[at]);
    return uuid;
}

bool ppm_parse(const std::vector<uint8_t> &data, Picture *picture)
{
    size_t at = 0;
    // Reads one header token, skipping white space and '#' comments that run to the end of the
    // line; it returns false when the data ends first.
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
    if (!token(&magic) || magic != "P6" || !token(&w) || !token(&h) || !token(&max)) return false;
    // Only a maximum of 255 is accepted, so each sample is exactly one byte and the pixel data is
    // width × height × 3 bytes.
    if (max != "255" || at >= data.size()) return false;
    at++; // the one white-space byte before the pixels
    char *end = nullptr;
    long width = strtol(w.c_str(), &end, 10);
    if (*end) return false;
    long height = strtol(h.c_str(), &end, 10);
    // Dimensions must be whole numbers from 1 to 8192, which also keeps the size product below
    // from overflowing.
    if (*end || width <= 0 || height <= 0 || width > 8192 || height > 8192) return false;
    size_t size = (size_t)width * (size_t)height * 3;
    // at is at most data.size() here, so the subtraction cannot wrap; bytes after the pixels are
    // ignored.
    if (data.size() - at < size) return false;
    picture->width = (int)width;
    picture->height = (int)height;
    picture->rgb.assign(data.begin() + at, data.begin() + at + size);
    return true;
}

std::string compare565(int width, int height, const std::vector<uint8_t> &a,
                       const std::vector<uint8_t> &b)
{
    // Both pictures must be packed RGB of exactly width × height pixels; any other size is
    // reported instead of compared.
    size_t size = (size_t)width * height * 3;
    if (a.size() != size || b.size() != size)
        return "sizes differ: " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
               " bytes for " + std::to_string(width) + "x" + std::to_string(height);
    // Each sample is compared only in the bits a 16-bit 5-6-5 pixel keeps: red and blue shifted by
    // 3, green by 2. Red 0x10 and 0x17 thus count as equal, while 0x10 and 0x18 differ.
    static const int shift[3] = {3, 2, 3};
    size_t count = 0, first = 0;
    for (size_t p = 0; p < size; p += 3) {
        bool same = true;
        for (int c = 0; c < 3; c++)
            same = same && (a[p + c] >> shift[c]) == (b[p + c] >> shift[c]);
        // Every differing pixel is counted, and only the index of the first is kept for the
        // message, as x = index % width and y = index / width.
        if (!same && count++ == 0) first = p / 3;
    }
    // An empty string means the pictures match.
    if (count == 0) return "";
    char text[200];
    size_t p = first * 3;
    snprintf(text, sizeof text,
             "%zu pixels differ; the first at (%zu,%zu): %02x%02x%02x against %02x%02x%02x", count,
             first % width, first / width, a[p], a[p + 1], a[p + 2], b[p], b[p + 1], b[p + 2]);
    return text;
}

std::vector<InitReport> vm_reports(const std::string &serial)
{
    std::vector<InitReport> reports;
    std::istringstream in(serial);
    for (std::string line; std::getline(in, line);) {
        // Serial console lines end in CR LF, so the CR is dropped before the value is taken.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The marker may appear after other text on the same line, such as kernel output written
        // in between, so it is searched for, not required at the start.
        size_t at = line.find("VMREPORT ");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + 9);
        size_t space = rest.find(' ');
        std::string key = rest.substr(0, space);
        std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
        // Each "init" line starts a new report, and lines before the first one are dropped; the
        // fields that follow belong to the latest report.
        if (key == "init") {
            reports.emplace_back();
            reports.back().name = value;
            continue;
        }
        if (reports.empty()) continue;
        InitReport &r = reports.back();
        // Text fields take the value of their last line; store and mount lines collect in order,
        // and "end" marks the report as complete, so a report cut off by a crash stays incomplete.
        static const std::map<std::string, std::string InitReport::*> text = {
            {"pid", &InitReport::pid},   {"argv", &InitReport::argv},
            {"root", &InitReport::root}, {"selection", &InitReport::selection},
            {"cwd", &InitReport::cwd},   {"cwdroot", &InitReport::cwdRoot},
            {"exe", &InitReport::exe},   {"runlevel", &InitReport::runlevel}};
        auto field = text.find(key);
        if (field != text.end())
            r.*(field->second) = value;
        else if (key == "store")
            r.store.push_back(value);
        else if (key == "mount")
            r.mounts.push_back(value);
        else if (key == "end")
            r.complete = true;
    }
    return reports;
}

Machine::~Machine()
{
    // The machine is killed and reaped before its monitor socket is closed and the socket's own
    // temporary folder, with any screen dump in it, is removed.
    kill();
    if (mon >= 0) close(mon);
    if (!monSock.empty()) {
        std::error_code ec;
        fs::remove_all(fs::path(monSock).parent_path(), ec);
    }
}

void Machine::kill()
{
    // SIGKILL and a blocking waitpid leave no zombie, and status keeps the wait status; pid -1
    // makes later calls do nothing.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
    }
}

bool Machine::running()
{
    if (pid <= 0) return false;
    // The time limit is checked before reaping, so a machine past its limit is killed and marked
    // killed even if it was about to end.
    if (seconds() > limit) {
        // The safety limit: a machine that hangs is ended.
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        killed = true;
        return false;
    }
    // WNOHANG only polls; when qemu has ended, its wait status lands in status and pid is cleared.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        pid = -1;
        return false;
    }
    return true;
}

double Machine::seconds() const
{
    // Counts from the moment start set started, just before the fork.
    return now() - started;
}

bool Machine::start(const VmKit &kit, const std::string &flash, const std::string &store,
                    bool storeReadOnly, const std::string &dir, int limitSeconds,
                    std::string *error, const std::string &flashDisk)
{
    folder = dir;
    limit = limitSeconds;
    serialLog = folder + "/serial.log";
    // The log is removed first, so text from an earlier boot cannot satisfy waitSerial.
    unlink(serialLog.c_str());
    // The monitor's socket lives in a short folder of its own: a socket's
    // path has room for 107 bytes, and qemu's option syntax splits at commas.
    if (monSock.empty()) {
        // The socket folder is made once per Machine and reused on later starts; only the socket
        // file itself is removed before each start.
        char tmpl[] = "/tmp/vmmon.XXXXXX";
        if (!mkdtemp(tmpl)) {
            *error = std::string("no folder for the monitor's socket: ") + strerror(errno);
            return false;
        }
        monSock = std::string(tmpl) + "/mon.sock";
    }
    unlink(monSock.c_str());
    // In qemu's option lists a comma is written twice.
    std::string storeOption;
    // Both disk paths are escaped this way, so a path containing a comma is not split into
    // options: "a,b.img" becomes "a,,b.img".
    for (char c : store)
        storeOption += c == ',' ? std::string(",,") : std::string(1, c);
    // A MIPS little-endian machine with 256 MiB and no display or network. The serial console is
    // written to the log, the monitor listens on the socket without waiting for a client, and
    // -no-reboot makes a reboot end qemu. The store is the first virtio disk.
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
                                     kernelArguments(!flashDisk.empty()),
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
                                     "file=" + storeOption + ",if=none,id=d0,format=raw" +
                                         (storeReadOnly ? ",readonly=on" : ""),
                                     "-device",
                                     "virtio-blk-pci,drive=d0"};
    // The flash disk is added after the store, so it is the second virtio disk, /dev/vdb, which
    // diskBootScript mounts.
    if (!flashDisk.empty()) {
        std::string diskOption;
        for (char c : flashDisk)
            diskOption += c == ',' ? std::string(",,") : std::string(1, c);
        for (const std::string &a :
             {std::string("-drive"), "file=" + diskOption + ",if=none,id=d1,format=raw",
              std::string("-device"), std::string("virtio-blk-pci,drive=d1")})
            args.push_back(a);
    }
    // The command line, for booting the same machine by hand.
    std::string line;
    for (const std::string &a : args)
        line += (line.empty() ? "" : " ") + sim_shell_quote(a);
    // The quoted command line is written to qemu.cmd for booting the same machine by hand; a
    // failed write is ignored.
    sim_write_file(folder + "/qemu.cmd", line + "\n");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string qemuOut = folder + "/qemu.out";
    // Buffered output is flushed before the fork, so the child does not write it a second time.
    fflush(nullptr);
    started = now();
    pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        // qemu's own output goes to qemu.out, which the error messages below quote; if the file
        // cannot be opened, the child keeps the parent's output.
        int fd = open(qemuOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // qemu goes with the test, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execvp(argv[0], argv.data());
        // 127 is the status a failed exec leaves, which running() then sees at once.
        _exit(127);
    }
    // The monitor's socket appears once qemu runs.
    while (seconds() < 20) {
        if (!running()) {
            *error = "qemu-system-mipsel ended at once (package qemu-system-mips): " +
                     sim_slurp(qemuOut);
            return false;
        }
        mon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monSock.c_str());
        if (connect(mon, (struct sockaddr *)&addr, sizeof addr) == 0) {
            std::string banner;
            // The connection counts only once the first "(qemu) " prompt has arrived within 10
            // seconds, so monitor commands always start after a prompt.
            if (readPrompt(&banner, 10)) return true;
        }
        close(mon);
        mon = -1;
        vm_pause(0.1);
    }
    *error = "the monitor socket " + monSock + " did not answer: " + sim_slurp(qemuOut);
    return false;
}

bool Machine::readPrompt(std::string *text, double limit)
{
    // Polls the socket without blocking, every 20 ms, until the text holds the prompt or the limit
    // passes; text collects everything received, so the answer includes qemu's echo of the
    // command.
    double until = now() + limit;
    while (now() < until) {
        char buf[4096];
        ssize_t n = recv(mon, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            text->append(buf, n);
            if (text->find("(qemu) ") != std::string::npos) return true;
            continue;
        }
        // A zero read means qemu closed the monitor, so no prompt can come; other failures of
        // recv, such as no data yet, just wait and try again.
        if (n == 0) return false;
        vm_pause(0.02);
    }
    return false;
}

bool Machine::monitor(const std::string &command, std::string *answer)
{
    if (mon < 0) return false;
    std::string line = command + "\n";
    // MSG_NOSIGNAL turns a write to a closed socket into a failed send instead of a SIGPIPE that
    // would end the test.
    if (send(mon, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return false;
    std::string text;
    bool ok = readPrompt(&text, 30);
    if (answer) *answer = text;
    return ok;
}

bool Machine::screendump(Picture *picture, std::string *error)
{
    // Beside the monitor's socket: the monitor splits its arguments at spaces.
    std::string file = fs::path(monSock).parent_path().string() + "/screen.ppm";
    // The old file is removed first, so a screendump that writes nothing fails the parse instead
    // of returning the previous picture.
    unlink(file.c_str());
    std::string answer;
    if (!monitor("screendump " + file, &answer)) {
        *error = "the monitor did not answer screendump: " + answer;
        return false;
    }
    std::string data = sim_slurp(file);
    if (!ppm_parse(std::vector<uint8_t>(data.begin(), data.end()), picture)) {
        *error = "screendump wrote no P6 picture (" + std::to_string(data.size()) + " bytes)";
        return false;
    }
    return true;
}

bool Machine::waitSerial(const std::string &text, double limit)
{
    double until = now() + limit;
    while (now() < until) {
        // The whole log is read again every 100 ms, so the text may appear anywhere in it.
        if (serial().find(text) != std::string::npos) return true;
        // Once qemu has ended the log cannot grow, so a last look decides the result at once.
        if (!running()) return serial().find(text) != std::string::npos;
        vm_pause(0.1);
    }
    return false;
}

std::string Machine::serial() const
{
    return sim_slurp(serialLog);
}

bool Machine::waitExit(double limit)
{
    double until = now() + limit;
    while (now() < until) {
        if (!running()) return true;
        vm_pause(0.1);
    }
    // The last check after the deadline catches an exit during the final pause.
    return !running();
}

void vm_pause(double seconds)
{
    struct timespec ts;
    // Splits the seconds into whole and nano parts: 0.1 gives 0 seconds and 100000000 nanoseconds.
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

bool picture_write_png(const std::string &path, const Picture &p)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng's simplified API that rows are packed, width × 3 bytes each,
    // as ppm_parse stores them.
    return png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), 0, nullptr) != 0;
}
