// boxsim: the box simulator's command line.
//
//   boxsim run --root DIR [--no-preload] [--env NAME=VALUE]... [--out FILE] -- PROGRAM [ARG]...
//
// runs PROGRAM (a path inside the box root) as the first process of a fresh
// box and exits with its exit status.
//
//   boxsim boot --example [--select NAME] [--keys LIST] [--screens DIR] [--args ARG]...
//
// boots the real bootinit as PID 1 in a built-in example box (a data stick
// without a store, and a hard disk whose store holds three images and a
// selection file naming the first) and prints the recorded boot. bootinit
// runs the real boot menu on the emulated framebuffer (720x576) and remote
// control; --keys presses the keys of LIST ("down,down,ok"; up, down, ok,
// left, right, red, ..., 0-9) once the menu is up, one every 0.8 s, and
// "down*5" holds down for five auto-repeats; like a Linux evdev device the
// remote control follows every record with an EV_SYN report. Without --keys
// the menu ends by its timeout. The menu's screens are left as PNG files
// in DIR (default /tmp/boxsim-screens). --select writes NAME into the
// selection file first ("Flash" pre-selects the flash); --args passes
// arguments to bootinit as the kernel would.
//
//   boxsim boot --store PATH [--write] [...the same options]
//
// boots the same box on the user's own store: PATH is a folder laid out like
// the top of a store device (it holds Qvault/), or an image file of such a
// device (ext4, or vfat where this machine can mount it). The box works on a
// copy; --write writes the menu's selection back into PATH.
#include "box.h"
#include "files.h"

#include "bootinit/paths.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace
{

int usage()
{
    fprintf(stderr, "usage: boxsim run --root DIR [--no-preload] [--env NAME=VALUE]... "
                    "[--out FILE] -- PROGRAM [ARG]...\n"
                    "       boxsim boot --example [--select NAME] [--keys LIST] [--screens DIR] "
                    "[--args ARG]...\n"
                    "       boxsim boot --store PATH [--write] [--select NAME] [--keys LIST] "
                    "[--screens DIR] [--args ARG]...\n");
    return 2;
}

int bootUsage()
{
    fprintf(stderr, "usage: boxsim boot --example [--select NAME] [--keys LIST] [--screens DIR] "
                    "[--args ARG]...\n"
                    "       boxsim boot --store PATH [--write] [--select NAME] [--keys LIST] "
                    "[--screens DIR] [--args ARG]...\n");
    return 2;
}

// The firmware's package status file of the simulated boxes.
const char *const packageStatus = "Package: busybox\nVersion: 1.13.2-r19\n\n"
                                  "Package: kernel-image\nVersion: 2.6.18-7.4\n\n"
                                  "Package: dreambox-dvb-modules\nVersion: 2.6.18-20100410\n\n"
                                  "Package: dreambox-secondstage\nVersion: 84\n";

const char *const storeUuid = "5d0c1e2f-0000-4000-8000-000000000003";

bool isDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Output of a host command, without its last line end.
std::string hostOutput(const std::string &command)
{
    std::string out = sim_command(command);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The user's store as the box's store device: a copy of the folder, or of
// the image file. Returns null with the reason when it cannot be.
Device *userStore(Box &box, const std::string &path, std::string *why)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!isDir(path + "/Qvault")) {
            *why = path + " holds no Qvault/ folder: it is not the top of a store device";
            return nullptr;
        }
        Device &disk = box.device(storeUuid);
        disk.copyFrom(path);
        disk.standInInits();
        return &disk;
    }
    std::string uuid =
        hostOutput("blkid -o value -s UUID " + sim_shell_quote(path) + " 2>/dev/null");
    if (!S_ISREG(st.st_mode) || uuid.empty() || uuid.find_first_of("/\n") != std::string::npos) {
        *why = path + " is neither a folder nor a file-system image with a UUID "
                      "(ext4, or vfat where this machine can mount it)";
        return nullptr;
    }
    Device &disk = box.device(uuid);
    disk.copyImage(path);
    // Read as the box will mount it, the way this machine's kernel can.
    if (disk.typeAfterRun("/Qvault") != "directory") {
        *why = path + " holds no Qvault/ folder at its top, or this machine cannot mount it "
                      "(a vfat image needs vfat in its kernel)";
        return nullptr;
    }
    disk.standInInits();
    return &disk;
}

// Writes the selection into the user's store (a folder, or an image file
// mounted for the moment).
bool writeBack(const std::string &path, const std::string &selection, std::string *why)
{
    std::string top = path, mounted;
    if (!isDir(path)) {
        char tmpl[] = "/tmp/boxsim-store.XXXXXX";
        if (!mkdtemp(tmpl)) return *why = "no temporary folder", false;
        mounted = top = tmpl;
        if (system(
                ("mount -o loop " + sim_shell_quote(path) + " " + sim_shell_quote(top)).c_str()) !=
            0) {
            rmdir(tmpl);
            return *why = "cannot mount " + path, false;
        }
    }
    FILE *out = fopen((top + "/Qvault/.quillon").c_str(), "w");
    bool ok = out && fwrite(selection.data(), 1, selection.size(), out) == selection.size();
    ok = out && fclose(out) == 0 && ok;
    if (!ok) *why = "cannot write " + path + "/Qvault/.quillon: " + strerror(errno);
    if (!mounted.empty()) {
        ok = system(("umount " + sim_shell_quote(mounted)).c_str()) == 0 && ok;
        rmdir(mounted.c_str());
    }
    return ok;
}

int bootCommand(int argc, char **argv)
{
    bool example = false, write = false;
    std::string store, selection;
    bool select = false;
    std::vector<std::string> args;
    std::string keys, screens = "/tmp/boxsim-screens";
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--example")
            example = true;
        else if (a == "--store" && i + 1 < argc)
            store = argv[++i];
        else if (a == "--write")
            write = true;
        else if (a == "--select" && i + 1 < argc)
            selection = argv[++i], select = true;
        else if (a == "--keys" && i + 1 < argc)
            keys = argv[++i];
        else if (a == "--screens" && i + 1 < argc)
            screens = argv[++i];
        else if (a == "--args" && i + 1 < argc)
            args.push_back(argv[++i]);
        else
            return bootUsage();
    }
    if (example == !store.empty() || (write && example)) return bootUsage();
    if (geteuid() != 0) {
        fprintf(stderr, "boxsim: booting a box needs root (mount and PID namespaces, loop "
                        "devices)\n");
        return 2;
    }
    Box box;
    if (!box.ready()) {
        fprintf(stderr, "boxsim: %s\n", box.error().c_str());
        return 125;
    }
    Device *disk = nullptr;
    if (example) {
        if (!select) selection = "openimage-4.2";
        Device &stick = box.device("5d0c1e2f-0000-4000-8000-000000000001");
        stick.file("/photos/holiday.jpg", "not a store");
        disk = &box.device("5d0c1e2f-0000-4000-8000-000000000002");
        disk->store(selection.c_str());
        disk->file("/Qvault/.version", "2.1\n");
        disk->image("openimage-4.2");
        disk->image("backup_2026");
        disk->image("test-build");
        box.dir("/media/hdd/Qvault");
        box.file("/media/hdd/Qvault/.quillon", "");
    } else {
        std::string why;
        disk = userStore(box, store, &why);
        if (!disk) {
            fprintf(stderr, "boxsim: %s\n", why.c_str());
            return 2;
        }
        if (select && isDir(store))
            disk->file("/Qvault/.quillon", selection);
        else if (select) {
            fprintf(stderr, "boxsim: --select works on store folders; for an image file, "
                            "set the selection with qvault set\n");
            return 2;
        }
    }
    box.file("/var/lib/opkg/status", packageStatus);
    box.menu();
    box.keys(keys, 1.0, 0.8);
    if (!box.ready()) {
        fprintf(stderr, "boxsim: %s\n", box.error().c_str());
        return 2;
    }

    if (example) {
        printf("Example box: flash root with the firmware stand-ins; devices in "
               "/dev/disk/by-uuid/ (listing order):\n");
        for (const std::string &name : box.byUuidOrder())
            printf("  %s%s\n", name.c_str(),
                   name == disk->entry ? "  (store: openimage-4.2, backup_2026, test-build)"
                                       : "  (no store)");
        printf("Selection file: \"%s\"\n", selection.c_str());
    } else {
        printf("Box with your store: %s, as the device %s in /dev/disk/by-uuid/ (%s). Every "
               "image's /sbin/init.sysvinit is replaced in the copy by one that records which "
               "image's init took over.\n",
               store.c_str(), disk->entry.c_str(),
               write ? "a copy; the menu's selection is written back to it"
                     : "a copy: your store is not changed; --write lets the menu's selection "
                       "reach it");
    }
    printf("Keys on the remote control: %s\n\n",
           keys.empty() ? "none (the menu ends by its timeout)" : keys.c_str());
    // The selection before the boot, from the device as it is built.
    const std::string before =
        example || select ? selection : disk->readBeforeRun("/Qvault/.quillon");

    BoxResult result = box.boot(args);
    if (!result.ran()) {
        fprintf(stderr, "boxsim: %s\n",
                result.timedOut ? "the box did not end in time" : result.error.c_str());
        return 125;
    }
    const std::string trace = result.trace();
    printf("Recorded boot (\"shell\": a command line bootinit handed to the shell; "
           "\"run\": a firmware program it started):\n%s\n",
           trace.c_str());
    if (trace.find("(unreachable)") != std::string::npos)
        printf("(\"(unreachable)\": the init's working directory lies outside its root: the "
               "image's init could reach the flash's files by relative paths.)\n\n");
    printf("Console:%s%s", result.console.empty() ? " (nothing)\n" : "\n", result.console.c_str());
    if (result.console.find("Glyphor <FT_Get_Char_Index") != std::string::npos)
        printf("(The \"Glyphor\" lines: the version line keeps the version file's line end, and "
               "the menu draws it as a character the font does not have, once a redraw.)\n");
    int frames = box.copyFrames(screens);
    bool menuRan = false;
    for (const std::string &command : result.commands())
        menuRan = menuRan || command == paths::menuProgram;
    if (frames > 0)
        printf("\nThe menu's screens: %d frames in %s/ (0001.png the first drawing, %04d.png "
               "the blank one at its end).\n",
               frames, screens.c_str(), frames);
    else if (menuRan)
        printf("\nThe menu left no screens%s.\n",
               frames < 0 ? (" (cannot write " + screens + ")").c_str() : "");
    const std::string after = disk->readAfterRun("/Qvault/.quillon");
    if (!menuRan)
        printf("\nThe menu did not run%s; the selection file holds \"%s\".\n",
               args.empty() ? " (no store device, or no menu)"
                            : ": bootinit started with arguments hands over to the flash's "
                              "init at once",
               after.c_str());
    else if (after != before)
        printf("The menu wrote the selection \"%s\".\n", after.c_str());
    else
        printf("The selection file still holds \"%s\".\n", after.c_str());
    if (write && after != before) {
        std::string why;
        if (!writeBack(store, after, &why)) {
            fprintf(stderr, "boxsim: %s\n", why.c_str());
            return 1;
        }
        printf("Written back to %s.\n", store.c_str());
    }
    const boxrec::Record *init = result.init();
    if (init)
        printf("\nThe %s's /sbin/init.sysvinit took over as PID %d.\n", init->get("root").c_str(),
               init->pid);
    else
        printf("\nNo init took over; bootinit ended with status %d.\n", result.exitCode());
    return 0;
}

int runCommand(int argc, char **argv)
{
    BoxRun run;
    run.output = BoxRun::inherited;
    run.timeoutSeconds = 120;
    std::string root, out;
    int i = 0;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        } else if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--env" && i + 1 < argc) {
            run.env.push_back(argv[++i]);
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
            run.output = BoxRun::console;
        } else if (a == "--no-preload") {
            run.preload = false;
        } else {
            return usage();
        }
    }
    if (root.empty() || i >= argc) return usage();
    for (; i < argc; i++)
        run.argv.push_back(argv[i]);
    // The box as the user laid it out.
    Box box(Box::Setup{Box::bare, root, false});
    BoxResult result = box.run(run);
    if (!out.empty()) {
        FILE *f = fopen(out.c_str(), "a");
        if (!f ||
            fwrite(result.console.data(), 1, result.console.size(), f) != result.console.size()) {
            fprintf(stderr, "boxsim: cannot write %s\n", out.c_str());
            if (f) fclose(f);
            return 125;
        }
        fclose(f);
    }
    if (!result.error.empty()) {
        fprintf(stderr, "boxsim: %s\n", result.error.c_str());
        return 125;
    }
    if (result.timedOut) {
        fprintf(stderr, "boxsim: the box did not end in time and was killed\n");
        return 124;
    }
    if (WIFEXITED(result.waitStatus)) return WEXITSTATUS(result.waitStatus);
    fprintf(stderr, "boxsim: the box's first process died of signal %d\n",
            WTERMSIG(result.waitStatus));
    return 128 + WTERMSIG(result.waitStatus);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "run") == 0) return runCommand(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "boot") == 0) return bootCommand(argc - 2, argv + 2);
    return usage();
}
