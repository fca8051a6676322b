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
#include "bootsummary.h"
#include "box.h"
#include "files.h"
#include "storepath.h"

#include "bootinit/paths.h"
#include "bootinit/store.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The store's folder and selection file below a store's top, as the store
// library names them.
const std::string storeFolderPath = StoreFolderOf("");
const std::string selectionPath = SelectionFileOf("");

// The user's store as it was read: the file or folder, and what it held.
struct UserStore {
    std::string path;
    bool folder = false;
    dev_t dev = 0;
    ino_t ino = 0;
    StoreFileState selection;
    std::vector<std::string> notPlaced; // images whose init the box cannot start
};

// The user's store as the box's store device: a copy of the folder, or of
// the image file. Returns null with the reason when it cannot be.
Device *userStore(Box &box, UserStore *store, std::string *why)
{
    const std::string &path = store->path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return nullptr;
    }
    store->folder = S_ISDIR(st.st_mode);
    store->dev = st.st_dev;
    store->ino = st.st_ino;
    if (store->folder) {
        if (storeFolder(path, storeFolderPath).empty()) {
            *why = path + " holds no Qvault/ folder (nor a link to one inside it): it is not the "
                          "top of a store device";
            return nullptr;
        }
        store->selection = storeReadFile(path, selectionPath);
        Device &disk = box.device(storeUuid);
        disk.copyFrom(path);
        return disk.standInInits(&store->notPlaced, why) ? &disk : nullptr;
    }
    const std::string uuid =
        S_ISREG(st.st_mode)
            ? hostOutput("blkid -o value -s UUID " + sim_shell_quote(path) + " 2>/dev/null")
            : "";
    if (uuid.empty() || uuid.find_first_of("/\n") != std::string::npos) {
        *why = path + " is neither a folder nor a file-system image with a UUID "
                      "(ext4, or vfat where this machine can mount it)";
        return nullptr;
    }
    Device &disk = box.device(uuid);
    disk.copyImage(path);
    // Read as the box will mount it, the way this machine's kernel can.
    bool hasStore = false;
    std::string mountWhy;
    if (!disk.error().empty())
        mountWhy = disk.error();
    else if (!disk.onImage(
                 false,
                 [&](const std::string &top) {
                     hasStore = !storeFolder(top, storeFolderPath).empty();
                     store->selection = storeReadFile(top, selectionPath);
                 },
                 &mountWhy))
        mountWhy = path + " " + mountWhy + " (a vfat image needs vfat in this machine's kernel)";
    else if (!hasStore)
        mountWhy = path + " holds no Qvault/ folder at its top (nor a link to one inside it)";
    if (!mountWhy.empty()) {
        *why = mountWhy;
        return nullptr;
    }
    return disk.standInInits(&store->notPlaced, why) ? &disk : nullptr;
}

// Writes the selection into the store's own Qvault/ folder the way the menu
// does: a temporary file renamed over the selection file, never through a
// link, the folder resolved inside the store.
bool writeSelection(const std::string &top, const std::string &selection, bool *inPlace,
                    std::string *why)
{
    const std::string folder = storeFolder(top, storeFolderPath);
    if (folder.empty()) return *why = "its Qvault/ folder is gone", false;
    switch (selectionWrite(folder + "/" + paths::selectionName,
                           folder + "/" + paths::selectionTempName, selection)) {
    case selectionRenamed:
        return true;
    case selectionInPlace:
        return *inPlace = true;
    default:
        return *why = std::string("cannot write Qvault/.quillon: ") + strerror(errno) +
                      " (a folder stands there, or the medium is read-only)",
               false;
    }
}

// Writes the selection back into the store that was read: the same folder,
// or the same image file mounted for the moment (in this process's own
// mount namespace, so the mount goes with it however it ends).
bool writeBack(const UserStore &store, const std::string &selection, bool *inPlace,
               std::string *why)
{
    struct stat st;
    if (stat(store.path.c_str(), &st) != 0 || st.st_dev != store.dev || st.st_ino != store.ino)
        return *why = store.path + " is no longer the store the box read", false;
    if (store.folder) return writeSelection(store.path, selection, inPlace, why);
    const char *tmp = getenv("TMPDIR");
    std::string top = std::string(tmp && *tmp ? tmp : "/tmp") + "/boxsim-store.XXXXXX";
    if (!mkdtemp(&top[0])) return *why = "no temporary folder", false;
    int status = 0;
    std::string out = sim_command("mount -o loop " + sim_shell_quote(store.path) + " " +
                                      sim_shell_quote(top) + " 2>&1",
                                  &status);
    bool ok = status == 0 && writeSelection(top, selection, inPlace, why);
    if (status != 0) *why = "cannot mount " + store.path + ": " + out;
    if (status == 0) ok = system(("umount " + sim_shell_quote(top)).c_str()) == 0 && ok;
    rmdir(top.c_str());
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
    UserStore user;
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
        user.path = store;
        disk = userStore(box, &user, &why);
        if (!disk) {
            fprintf(stderr, "boxsim: %s\n", why.c_str());
            return 2;
        }
        if (select && !user.folder) {
            fprintf(stderr, "boxsim: --select works on store folders; for an image file, "
                            "set the selection with qvault set\n");
            return 2;
        }
        if (select && !disk->storeFile(selectionPath, selection)) {
            fprintf(stderr, "boxsim: %s holds no Qvault/ folder for --select\n", store.c_str());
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
    for (const std::string &note : user.notPlaced)
        printf("Note: %s.\n", note.c_str());
    if (!user.notPlaced.empty()) printf("\n");
    // The selection as the box starts.
    BootSummaryInput summary;
    summary.userStore = !example;
    summary.store = user.selection;
    summary.write = write;
    summary.withArgs = !args.empty();
    summary.boxBefore =
        select || example ? StoreFileState{StoreKind::regular, selection} : user.selection;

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
    summary.menuRan = menuRan;
    std::string why;
    if (!disk->onImage(
            false,
            [&](const std::string &top) { summary.boxAfter = storeReadFile(top, selectionPath); },
            &why)) {
        fprintf(stderr, "boxsim: the box's store after the boot %s\n", why.c_str());
        return 125;
    }
    const BootSummary said = bootSummary(summary);
    printf("%s", said.text.c_str());
    if (said.writeBack) {
        bool inPlace = false;
        if (!writeBack(user, summary.boxAfter.text, &inPlace, &why)) {
            fprintf(stderr, "boxsim: nothing written back to %s: %s\n", store.c_str(), why.c_str());
            return 1;
        }
        printf("%s", writtenBackWords(store, summary, inPlace).c_str());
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

// The loop devices of this machine whose backing file is the file at path,
// or lies in the folder at path when inFolder.
std::vector<std::string> loopsOf(const std::string &path, bool inFolder)
{
    std::vector<std::string> loops;
    DIR *dir = path.empty() ? nullptr : opendir("/sys/block");
    if (!dir) return loops;
    while (struct dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, "loop", 4) != 0) continue;
        std::string backing =
            sim_slurp(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        while (!backing.empty() && backing.back() == '\n')
            backing.pop_back();
        if (inFolder ? backing.compare(0, path.size() + 1, path + "/") == 0 : backing == path)
            loops.push_back(std::string("/dev/") + e->d_name);
    }
    closedir(dir);
    std::sort(loops.begin(), loops.end());
    return loops;
}

// After the boot, however it ended: the box's loop devices (backed by files
// in the work folder) are detached; those of mounts of the moment of the
// store image, which the kernel clears once their mount namespace is gone,
// are waited for; the work folder goes.
void cleanUp(const std::string &work, const std::string &storeImage,
             const std::vector<std::string> &storeLoopsBefore)
{
    for (const std::string &loop : loopsOf(work, true))
        hostOutput("losetup -d " + sim_shell_quote(loop) + " 2>&1");
    for (int i = 0; i < 1000; i++) {
        const std::vector<std::string> now = loopsOf(storeImage, false);
        if (loopsOf(work, true).empty() &&
            std::includes(storeLoopsBefore.begin(), storeLoopsBefore.end(), now.begin(), now.end()))
            break;
        usleep(10000);
    }
    hostOutput("rm -rf --one-file-system " + sim_shell_quote(work) + " 2>&1");
}

// The boot runs in a child in a mount namespace of its own, with a work
// folder of its own as TMPDIR; this process waits for it and for every
// process it left, and cleans up after it on every way out: SIGINT, SIGTERM
// and SIGHUP end the child (and with it the box), then the clean-up runs.
int guardedBoot(int argc, char **argv)
{
    if (geteuid() != 0) return bootCommand(argc, argv);
    const char *tmp = getenv("TMPDIR");
    std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/boxsim-boot.XXXXXX";
    if (!mkdtemp(&work[0])) {
        fprintf(stderr, "boxsim: cannot make a work folder %s: %s\n", work.c_str(),
                strerror(errno));
        return 125;
    }
    std::string storeImage;
    for (int i = 0; i + 1 < argc; i++)
        if (strcmp(argv[i], "--store") == 0) {
            char *real = realpath(argv[i + 1], nullptr);
            if (real && !isDir(real)) storeImage = real;
            free(real);
        }
    const std::vector<std::string> storeLoopsBefore = loopsOf(storeImage, false);
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t guard = getpid();
    fflush(nullptr);
    pid_t worker = fork();
    if (worker == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        int code = 125;
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != guard)
            fprintf(stderr, "boxsim: cannot tie the boot to its guard\n");
        else if (setenv("TMPDIR", work.c_str(), 1) != 0 || unshare(CLONE_NEWNS) != 0 ||
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fprintf(stderr, "boxsim: a mount namespace for the boot: %s\n", strerror(errno));
        else
            code = bootCommand(argc, argv);
        fflush(nullptr);
        _exit(code);
    }
    int status = 0, stopped = 0;
    while (worker > 0) {
        siginfo_t info;
        if (sigwaitinfo(&stops, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            stopped = stopped ? stopped : info.si_signo;
            kill(worker, SIGKILL);
            continue;
        }
        pid_t ended;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0 && ended != worker) {
        }
        if (ended == worker) break;
    }
    // The processes the boot left (the box's, commands it started) end
    // with it or soon after; the clean-up waits for them.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    cleanUp(work, storeImage, storeLoopsBefore);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (worker < 0) {
        fprintf(stderr, "boxsim: fork: %s\n", strerror(errno));
        return 125;
    }
    if (stopped) {
        fprintf(stderr, "boxsim: stopped by %s; nothing of the boot is left mounted or attached\n",
                strsignal(stopped));
        return 128 + stopped;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "run") == 0) return runCommand(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "boot") == 0) return guardedBoot(argc - 2, argv + 2);
    return usage();
}
