// The test side of the box simulator: a Box is laid out, runs programs and
// is read back. Every test, benchmark and boxsim make their boxes with it.
//
//   Box box;                                  // a flash root with the firmware stand-ins
//   Device &usb = box.device("0a1b2c3d-...");  // an ext4 store device, linked in by-uuid
//   usb.store("img1");                        // Qvault/ with the selection file
//   usb.image("img1");                        // a bootable image directory
//   box.menu();                               // the real menu, its font, picture and screen
//   box.keys("down,ok");                      // a remote control that presses them
//   BoxResult r = box.boot();                 // bootinit as PID 1
//   r.commands(), r.execs("mount"), r.init(), r.console, box.frame(1, &f, &why)
//
//   Box bare(Box::bare);                      // only what every box needs
//   bare.screen(policy);                      // the emulated framebuffer
//   bare.copy(hostProgram, "/bin/prog");
//   BoxResult r = bare.run({"/bin/prog"});    // as PID 1 (or as a child of a shell)
//
// Paths given to a Box or a Device are paths as the box (or the device's
// file system) sees them; they are placed under the host folders behind them.
// A layout step that cannot be done is kept as the box's error: ready() turns
// false and every later run returns the error without running.
//
// The programs a box runs natively or as the box build: this build's, or in
// a host build for a cross build (QUILLON_TARGET_BUILD) the box build's,
// which run through qemu-user (boxBootinit, boxMenu).
#pragma once

#include "boxctl.h"
#include "remote.h"
#include "screen.h"

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// The moment a box's simulated clock starts by default (2026-01-01 00:00:00 UTC), in ns.
constexpr int64_t boxStartNs = 1767225600LL * 1000000000LL;

// The built programs a box runs (see above); boxMenu is empty when the menu
// is not built.
extern const char *const boxBootinit;
extern const char *const boxMenu;

// How a program runs in a box.
struct BoxRun {
    std::vector<std::string> argv; // the program (a path in the box) and its arguments
    std::vector<std::string> env;  // extra environment entries ("NAME=value")
    bool asPid1 = true;            // false: as the child of a shell that is PID 1
    bool preload = true;           // the simulator's library in every program of the box
    // Where the box's standard output and error go: into BoxResult::console,
    // the errors apart into BoxResult::errors, or to this program's own.
    enum Output { console, consoleAndErrors, inherited } output = console;
    int timeoutSeconds = 60; // then everything in the box is killed
    // Hooks around the run in a mount namespace of the test's own, which
    // holds what they mount and goes with the run: prepare before the box
    // starts (a text: why it failed, and the box does not run), after once
    // it has ended, while those mounts still stand (its text comes back in
    // BoxResult::inside).
    std::function<std::string()> prepare;
    std::function<std::string()> after;
};

// What one run of a box left behind.
struct BoxResult {
    std::string error; // why the box could not run at all; empty when it ran
    bool timedOut = false;
    int waitStatus = -1;                 // of the box's first process
    std::vector<boxrec::Record> records; // what the run added to the box's record log
    std::string console;                 // everything written to the box's console
    std::string errors;                  // its standard error, when the run kept it apart
    int64_t endNs = 0;  // the box's clock when the run had ended; 0: the real clock
    std::string inside; // what the run's after hook reported

    bool ran() const { return error.empty() && !timedOut; }
    // Exit status of the first process, or -1 when it did not exit normally.
    int exitCode() const;
    std::vector<boxrec::Record> of(const std::string &kind) const;
    // The command lines handed to the shell, in order.
    std::vector<std::string> commands() const;
    // The stand-ins' records (kind "exec"), all or of one tool only.
    std::vector<boxrec::Record> execs(const std::string &tool = "") const;
    // The init program that took over, or null when none ran.
    const boxrec::Record *init() const;
    // A readable account of the run, one line per record.
    std::string trace() const;
};

// A store device: a folder that becomes an ext4 image, attached to a loop
// device and linked from the box's /dev/disk/by-uuid/ when the box runs.
class Device
{
  public:
    const std::string uuid;
    const std::string entry; // its name in /dev/disk/by-uuid/

    void file(const std::string &path, const std::string &content, int mode = 0644);
    void dir(const std::string &path);
    void link(const std::string &target, const std::string &path);
    void remove(const std::string &path);
    // A file of a store copied from a host folder: its folder resolved inside
    // the device's files as the store resolves it, whatever stood at the
    // path replaced. False when that folder is not there.
    bool storeFile(const std::string &path, const std::string &content);
    // Qvault/ with the selection file holding the text (no file when null).
    void store(const char *selection);
    // A bootable image directory Qvault/NAME: init, dev, proc, sys, media
    // places, a logo in /usr/share, and a stray "/&1".
    void image(const std::string &name);
    // The device's files: a copy of a host folder's tree (links copied as
    // links), added to what it holds. The file system made from it is sized
    // to what it holds.
    void copyFrom(const std::string &hostFolder);
    // The device is a copy of a file-system image (ext4, vfat, ...) as it
    // stands, instead of a file system made from its folder.
    void copyImage(const std::string &hostImage);
    // Why a copy or the file system made from it failed (this machine's disk
    // too small, ...); empty when none did. A run reports it too.
    const std::string &error() const { return failure; }
    // Every image of the store whose /sbin/init.sysvinit exists gets the
    // recording stand-in where the image's init is found after the change of
    // root (and its root marker), so a boot shows which image's init took
    // over; images without one keep none. Paths are resolved inside the
    // store, never on this machine. An init that is no file (a folder, a
    // FIFO, a loop of links), which the box cannot start either, is named in
    // notPlaced. For a store this machine cannot run the inits of (a box's
    // own images). False with why when a given image cannot be mounted.
    bool standInInits(std::vector<std::string> *notPlaced, std::string *why);
    // Runs work on the device's file system mounted for the moment at a
    // folder of this machine: the given image, or the one the last run used.
    // False with why when it cannot be mounted.
    bool onImage(bool writable, const std::function<void(const std::string &top)> &work,
                 std::string *why) const;
    // A full medium: once built, the file system is left without a free
    // block (a new file cannot take one byte) or without a free inode.
    enum Fill { fillNothing, fillBlocks, fillInodes };
    void fill(Fill what)
    {
        filling = what;
        built = false;
    }
    // The type of a path in the device's file system after the last run
    // ("regular", "directory", "symlink", "" when missing).
    std::string typeAfterRun(const std::string &path) const;
    // The content of a file in the device's file system after the last run.
    std::string readAfterRun(const std::string &path) const;
    // The content of a file as the device will hold it when the box runs.
    std::string readBeforeRun(const std::string &path) const;

    Device(const std::string &uuid, const std::string &entry, const std::string &folder,
           const std::string &boxtool);

  private:
    friend class Box;
    std::string folder; // host folder with the device's files
    std::string imageFile;
    std::string boxtool;
    std::string loop; // host loop device while attached
    std::string failure;
    bool built = false;
    bool givenImage = false;
    Fill filling = fillNothing;
    bool build(std::string *error);
};

class Box
{
  public:
    // firmware: a flash root with busybox's tools, dash as /bin/sh, the
    // recording firmware stand-ins, bootinit as /sbin/init, /dev/null and
    // the box's folders, its clock starting at boxStartNs.
    // bare: only what every box needs (the control folder, the loader), on
    // the real clock until clockStart.
    enum Kind { firmware, bare };
    struct Setup {
        Kind kind = firmware;
        std::string root; // the box root on the host, kept; empty: a new one, removed with the box
        bool memory = false; // the box root on a tmpfs of its own, with no disk behind it
    };

    explicit Box(Kind kind = firmware);
    explicit Box(const Setup &setup);
    ~Box();
    Box(const Box &) = delete;
    Box &operator=(const Box &) = delete;

    // False (with the reason) when the box could not be set up or laid out.
    bool ready() const { return setupError.empty(); }
    const std::string &error() const { return setupError; }

    // The host folder of the box root (the flash) and the one behind a box path.
    const std::string &root() const { return rootDir; }
    std::string host(const std::string &boxPath) const { return rootDir + boxPath; }

    // The flash's contents.
    void file(const std::string &path, const std::string &content, int mode = 0644);
    void copy(const std::string &hostFile, const std::string &path, int mode = 0755);
    void dir(const std::string &path);
    void link(const std::string &target, const std::string &path);
    void remove(const std::string &path);
    // A bootable image directory on the flash (as Device::image), its init
    // recording the root "image NAME".
    void image(const std::string &dir, const std::string &name);
    bool exists(const std::string &path) const;
    std::string read(const std::string &path) const;

    // The box's /proc/mounts: its content, or no file at all (null).
    void procMounts(const char *content);
    // Where the shared clock starts, in seconds or nanoseconds since the
    // epoch. The clock runs on from one run of the box to the next.
    void clockStart(int64_t seconds) { clockStartNs(seconds * 1000000000); }
    void clockStartNs(int64_t ns);

    // The emulated framebuffer /dev/fb0 and terminal /dev/tty0 with their
    // policy (emptying the device's earlier frames and state).
    void screen(const ScreenPolicy &policy);
    // The remote control /dev/input/eventN with its script.
    void remote(int number, const RemoteDevice &device);
    // A remote control at event0 that presses the keys of a list
    // ("down,down,ok", see remote_key_records; empty: one that presses
    // nothing), the first `start` seconds after the menu opened it, `step` apart.
    void keys(const std::string &list, double start = 0.5, double step = 0.4);
    // The real boot menu at its fixed path with its font and the project's
    // background picture, and the framebuffer at its default policy.
    void menu(const std::string &program = boxMenu);
    // The boot menu's stand-in instead, which writes choice into the
    // selection file (null: it writes nothing).
    void menuStandIn(const char *choice);

    // A store device; entry defaults to the uuid.
    Device &device(const std::string &uuid, const std::string &entry = "");
    // The names in /dev/disk/by-uuid/ in the order the listing returns them.
    std::vector<std::string> byUuidOrder() const;

    // Boots bootinit (installed as /sbin/init) as PID 1 with argv
    // {"/sbin/init", args...}.
    BoxResult boot(const std::vector<std::string> &args = {});
    // Runs a program of the box as PID 1, or as a child of a shell that is.
    BoxResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                  bool asPid1 = true);
    BoxResult run(const BoxRun &how);

    // What the box's devices saw, over every run so far: the frames saved
    // at each blit (1 is the first), the framebuffer's memory as it is, its
    // requests ("fb0 ...", "tty0 ..."; those that start with the text), and
    // everything done with the remote controls.
    int frames() const;
    bool frame(int n, ScreenFrame *frame, std::string *error) const;
    std::vector<uint8_t> screenMemory() const;
    std::vector<std::string> screenLog(const std::string &start = "") const;
    std::vector<RemoteEvent> remoteLog() const;
    // The frames' pictures copied into a host folder in order; how many, -1
    // when the folder cannot be written.
    int copyFrames(const std::string &folder) const;

  private:
    std::string baseDir, rootDir, setupError;
    bool memoryRoot = false;
    std::deque<Device> devices;
    void fail(const std::string &why);
    bool attach(std::string *error);
    void detach();
};
