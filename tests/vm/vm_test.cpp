// The whole boot on a real MIPS Linux kernel under emulation: Debian's Malta
// kernel runs the box build of bootinit as its init from the flash (an
// initramfs); bootinit finds the store on an ext4 disk by its UUID, runs
// quisel on the real cirrus framebuffer with keys from the emulated keyboard
// through the remote-control stand-in module, and hands over to the chosen
// root's init. The framebuffer driver's stand-in module gives cirrus the box
// driver's explicit update and blit request, so a screen shows only frames
// the programs blitted. The screen is compared with the menu as the box
// simulator draws it for the same store.
#include "backdrop.h"
#include "files.h"
#include "expected.h"
#include "menu.h"
#include "vmbox.h"

#include <gtest/gtest.h>

#include <png.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#ifndef QUILLON_VM_ENV
#error "QUILLON_VM_ENV must name vm-prepare.sh's vm.env"
#endif

namespace fs = std::filesystem;

namespace
{

const char *const storeUuid = "5e1f0c2a-7d3b-4c1e-9a8f-0b6d2e4c8a1f";

struct VmCase {
    const char *name;
    const char *what;
    std::vector<std::string> images;
    const char *selection; // the selection file before the boot
    bool readOnly;         // the store disk is read-only
    // Keys sent once the first screen is up; the simulator presses the same.
    std::vector<std::string> keys;
    // What should boot: the entry at this index of the menu, else the image
    // of this name, else (-1 and null) the flash's own init.
    int bootsEntry;
    const char *bootsImage;
    // The selection file the booted init sees; empty: that entry's name.
    const char *selectionAfter;
};

void PrintTo(const VmCase &c, std::ostream *os)
{
    *os << c.what;
}

std::string packageStatus(const std::string &release)
{
    return "Package: kernel-image\nVersion: " + release +
           "\n\nPackage: dreambox-dvb-modules\nVersion: vm-stand-in\n";
}

std::string tail(const std::string &text, size_t bytes = 3000)
{
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// Screendumps until one matches the frame (quantised to 565); the text of
// the last difference otherwise. Now and then qemu hands back its 640x480
// placeholder instead of the screen: that one is simply dumped again.
std::string waitForScreen(Machine &m, const ScreenFrame &frame, double seconds, Picture *shot,
                          int *dumps = nullptr)
{
    std::string last = "no screendump taken";
    for (double waited = 0; waited < seconds; waited += 0.3) {
        std::string error;
        if (dumps) ++*dumps;
        if (!m.running()) return "qemu ended before the screen showed the menu; " + last;
        if (!m.screendump(shot, &error)) {
            last = error;
        } else if (shot->width != (int)frame.width || shot->height != (int)frame.height) {
            last =
                "the screen is " + std::to_string(shot->width) + "x" + std::to_string(shot->height);
        } else {
            last = compare565(shot->width, shot->height, shot->rgb, frame.rgb);
            if (last.empty()) return "";
        }
        vm_pause(0.3);
    }
    return last;
}

// Presses the keys on the machine's remote control, each once the screen
// shows the simulator's frame for the one before (a key sent before the menu
// reads its remote control would be lost); OK is sent last, unchecked.
std::string pressKeys(Machine &m, const ExpectedMenu &expected,
                      const std::vector<std::string> &keys)
{
    Picture shot;
    std::string diff = waitForScreen(m, expected.frames[0], 30, &shot);
    if (!diff.empty()) return "the first screen of the menu: " + diff;
    for (size_t k = 0; k < keys.size(); k++) {
        if (keys[k] == "ok") return m.sendKey("ret") ? "" : "the monitor took no key";
        if (!m.sendKey(keys[k])) return "the monitor took no key";
        if (expected.frames.size() <= k + 1) return "the simulator drew no frame for that key";
        diff = waitForScreen(m, expected.frames[k + 1], 10, &shot);
        if (!diff.empty()) return "the screen after key " + std::to_string(k + 1) + ": " + diff;
    }
    return "";
}

// The keys that move the highlight from the first entry to the named one, then OK.
std::vector<std::string> keysTo(const std::vector<std::string> &entries, const std::string &name)
{
    std::vector<std::string> keys;
    for (size_t i = 0; i < entries.size() && entries[i] != name; i++)
        keys.push_back("down");
    keys.push_back("ok");
    return keys;
}

// The selection file of a store disk as the next boot reads it: on a copy
// whose journal has been replayed, as the next mount replays it.
std::string selectionAfterReplay(const std::string &store, std::string *error)
{
    const std::string copy = store + ".replayed";
    int status = -1;
    std::string out =
        sim_command("cp --sparse=always " + sim_shell_quote(store) + " " + sim_shell_quote(copy) +
                        " && e2fsck -fy " + sim_shell_quote(copy) + " 2>&1",
                    &status);
    // e2fsck: 1 and 2 say it changed the file system (the journal's replay).
    if (status < 0 || status > 2) {
        *error = "e2fsck: " + out;
        return "";
    }
    std::string text = sim_command(
        "debugfs -R 'cat /Qvault/.quillon' " + sim_shell_quote(copy) + " 2>/dev/null", &status);
    unlink(copy.c_str());
    return text;
}

// The lines of a flash_files_command listing, less the kernel modules' index
// (modules.dep and its kin, which the boot's depmod writes).
std::vector<std::string> withoutModuleIndex(const std::string &listing)
{
    std::vector<std::string> lines;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (!(line.find("./lib/modules/") != std::string::npos &&
              line.find("/modules.") != std::string::npos))
            lines.push_back(line);
    return lines;
}

class VmBoot : public ::testing::TestWithParam<VmCase>
{
  protected:
    void SetUp() override
    {
        std::string error;
        // QUILLON_VM_ENV names another kit (vm-prepare.sh takes the same).
        const char *env = getenv("QUILLON_VM_ENV");
        ASSERT_TRUE(vm_kit_load(env && *env ? env : QUILLON_VM_ENV, &kit, &error)) << error;
        const char *tmp = getenv("TMPDIR");
        std::string stem = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmboot.XXXXXX";
        std::vector<char> name(stem.begin(), stem.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        folder = name.data();
    }
    void TearDown() override
    {
        if (folder.empty()) return;
        if (HasFailure() || getenv("QUILLON_VM_KEEP")) {
            printf("The machine's folder is kept: %s\n", folder.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // The flash as every machine here has it (the menu's font and picture,
    // the package status), changed as given, built into the folder.
    void makeFlash(FlashSetup *flash, const std::function<void(FlashSetup &)> &change = nullptr)
    {
        std::string error;
        flash->font = menuHostFont;
        flash->picture = folder + "/quimenu.png";
        flash->packageStatus = packageStatus(kit.release);
        if (change) change(*flash);
        ASSERT_TRUE(backdrop_write(flash->picture, 720, 576));
        ASSERT_TRUE(flash_build(kit, *flash, folder + "/flash.cpio", &error)) << error;
    }
    VmKit kit;
    std::string folder;
};

TEST_P(VmBoot, MenuKeysAndTheChosenInit)
{
    const VmCase &c = GetParam();
    std::string error;
    std::string status = packageStatus(kit.release);

    // The flash and the store.
    FlashSetup flash;
    ASSERT_NO_FATAL_FAILURE(makeFlash(&flash));
    StoreSetup store;
    store.uuid = storeUuid;
    store.images = c.images;
    store.selection = c.selection;
    store.version = "vm-1.0\n";
    ASSERT_TRUE(store_build(kit, store, folder + "/store.img", &error)) << error;

    // The screens the simulator draws for the same store and keys.
    std::string simKeys;
    for (const std::string &k : c.keys)
        simKeys += (simKeys.empty() ? "" : ",") + k;
    ExpectedMenu expected;
    ASSERT_TRUE(expected_menu(folder + "/store.img", status, simKeys.empty() ? "ok" : simKeys,
                              &expected, &error))
        << error;
    ASSERT_EQ(expected.entries.size(), c.images.size() + 1);
    bool toImage = c.bootsEntry >= 0 || c.bootsImage;
    std::string bootName = c.bootsEntry >= 0 ? expected.entries[c.bootsEntry]
                           : c.bootsImage    ? c.bootsImage
                                             : "flash";

    Machine m;
    ASSERT_TRUE(m.start(kit, folder + "/flash.cpio", folder + "/store.img", c.readOnly, folder, 150,
                        &error))
        << error;
    ASSERT_TRUE(m.waitSerial("[Framebuffer] available.", 90))
        << "the menu never started; serial log:\n"
        << tail(m.serial());
    double startedAt = m.seconds();
    Picture shot;
    int dumps = 0;
    std::string diff = waitForScreen(m, expected.frames[0], 20, &shot, &dumps);
    ASSERT_EQ(diff, "") << "the first screen of the menu; serial log:\n" << tail(m.serial());
    double menuAt = m.seconds();
    EXPECT_TRUE(picture_write_png(folder + "/menu.png", shot));
    if (const char *shots = getenv("QUILLON_VM_SHOTS"))
        picture_write_png(std::string(shots) + "/" + c.name + ".png", shot);

    // The keys, each once the screen has answered the one before.
    for (size_t k = 0; k < c.keys.size(); k++) {
        const std::string &key = c.keys[k];
        if (key == "ok") {
            ASSERT_TRUE(m.sendKey("ret"));
            continue;
        }
        ASSERT_TRUE(m.sendKey(key)) << key;
        // One redraw per move: frame 1 + k + 1 of the simulator's screens.
        ASSERT_GT(expected.frames.size(), k + 1) << expected.console;
        diff = waitForScreen(m, expected.frames[k + 1], 10, &shot);
        ASSERT_EQ(diff, "") << "the screen after key " << k + 1 << " (" << key << ")";
    }

    // The menu leaves the screen cleared, as in the simulator.
    diff = waitForScreen(m, expected.frames.back(), 15, &shot);
    EXPECT_EQ(diff, "") << "the screen the menu left";

    // The flash's init draws with the real framebuffer object after the menu,
    // the driver still in explicit update: the screen keeps the menu's last
    // frame until the blit request.
    if (!toImage) {
        ASSERT_TRUE(m.waitSerial("VMREPORT fb drawn", 60)) << tail(m.serial());
        EXPECT_NE(m.serial().find("VMREPORT fb bcm7400: explicit update and blit on fb0"),
                  std::string::npos)
            << "the framebuffer module did not attach:\n"
            << tail(m.serial());
        diff = waitForScreen(m, expected.frames.back(), 5, &shot);
        EXPECT_EQ(diff, "") << "a frame drawn without the blit request showed";
        ASSERT_TRUE(m.sendKey("ret"));
        ASSERT_TRUE(m.waitSerial("VMREPORT fb blitted", 60)) << tail(m.serial());
        ScreenFrame blitted = expected.frames.back();
        const FbCheck &fill = flash.screenCheck;
        for (int y = fill.y; y < fill.y + fill.height; y++)
            for (int x = fill.x; x < fill.x + fill.width; x++) {
                uint8_t *p = &blitted.rgb[((size_t)y * blitted.width + x) * 3];
                p[0] = fill.red;
                p[1] = fill.green;
                p[2] = fill.blue;
            }
        diff = waitForScreen(m, blitted, 5, &shot);
        EXPECT_EQ(diff, "") << "the frame after the blit request";
        ASSERT_TRUE(m.sendKey("ret"));
    }

    // Without a move the menu stays more than 10 seconds, plus its closing second.
    ASSERT_TRUE(m.waitSerial("VMREPORT init", 90)) << tail(m.serial());
    double initAt = m.seconds();
    if (c.keys.empty()) {
        EXPECT_GE(initAt - menuAt, 10.0);
    }
    ASSERT_TRUE(m.waitExit(90)) << "qemu did not end; serial log:\n" << tail(m.serial());
    double endAt = m.seconds();
    EXPECT_FALSE(m.hitLimit());
    EXPECT_TRUE(WIFEXITED(m.exitStatus()) && WEXITSTATUS(m.exitStatus()) == 0)
        << "qemu's wait status " << m.exitStatus();

    std::string serial = m.serial();
    std::vector<InitReport> reports = vm_reports(serial);
    ASSERT_EQ(reports.size(), 1u) << tail(serial);
    const InitReport &r = reports[0];
    EXPECT_TRUE(r.complete) << tail(serial);
    EXPECT_EQ(r.name, bootName);
    EXPECT_EQ(r.pid, "1");
    EXPECT_EQ(r.root, toImage ? "image " + bootName : "flash");
    EXPECT_EQ(r.argv, "/sbin/init.sysvinit ");
    // It starts in its own root: relative paths reach the image, not the flash.
    EXPECT_EQ(r.cwd, "/");
    EXPECT_EQ(r.cwdRoot, r.root);
    EXPECT_EQ(r.selection, c.selectionAfter[0] ? c.selectionAfter : bootName);
    // The store at /media/quillon: its files and every image.
    std::vector<std::string> seen = r.store;
    for (const char *file : {".quillon", ".version"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), file), seen.end()) << file;
    for (const std::string &image : c.images)
        EXPECT_NE(std::find(seen.begin(), seen.end(), image), seen.end()) << image;
    // Mounted by its by-uuid link; in an image, bound onto its /media/quillon
    // beside the running system's /dev, /proc and /sys.
    std::string mounts;
    for (const std::string &line : r.mounts)
        mounts += line + "\n";
    std::string device = std::string("/dev/disk/by-uuid/") + storeUuid + " ";
    EXPECT_NE(mounts.find(device + "/media/quillon ext4 " + (c.readOnly ? "ro" : "rw")),
              std::string::npos)
        << mounts;
    if (toImage) {
        for (const char *place : {" /dev ", " /proc ", " /sys "})
            EXPECT_NE(mounts.find(place), std::string::npos) << place << "\n" << mounts;
    }

    // The menu said on the real console what it said in the simulator.
    EXPECT_NE(expected.console.find("[Framebuffer] available."), std::string::npos)
        << expected.console;
    std::istringstream said(expected.console);
    for (std::string line; std::getline(said, line);)
        EXPECT_NE(serial.find(line), std::string::npos) << "the simulated menu printed: " << line;

    printf("VM boot '%s': the menu started %.1f s after qemu, was on the screen at %.1f s "
           "(screendump %d), the chosen init ran at %.1f s, qemu ended at %.1f s\n",
           c.what, startedAt, menuAt, dumps, initAt, endAt);
    RecordProperty("init_seconds", std::to_string(initAt));
    RecordProperty("menu_seconds", std::to_string(menuAt));
    RecordProperty("end_seconds", std::to_string(endAt));
}

INSTANTIATE_TEST_SUITE_P(
    Emulated, VmBoot,
    ::testing::Values(VmCase{"keys",
                             "down, down, OK boots the third entry",
                             {"img-alpha", "img-beta", "img-gamma"},
                             "Flash",
                             false,
                             {"down", "down", "ok"},
                             2,
                             nullptr,
                             ""},
                      VmCase{"timeout",
                             "no key boots the pre-selected entry after the timeout",
                             {"img-alpha", "img-beta"},
                             "img-beta",
                             false,
                             {},
                             -1,
                             "img-beta",
                             ""},
                      VmCase{"deleted",
                             "a selection naming a deleted image boots the flash's init",
                             {"img-alpha", "img-beta"},
                             "img-gone",
                             true,
                             {"ok"},
                             -1,
                             nullptr,
                             "img-gone"}),
    [](const ::testing::TestParamInfo<VmCase> &info) { return std::string(info.param.name); });

// A FAT store image, as sticks often are, is found and mounted like an
// ext4 one: the menu lists its images and the flash boots on OK.
TEST_F(VmBoot, AVfatStoreImageByTheCommand)
{
    const std::string image = folder + "/vfat-store.img";
    ASSERT_EQ(sim_command("printf Flash > " + folder +
                          "/selection && mkfs.vfat -C -F 32 -i "
                          "2b3c4d5e " +
                          image + " 65536 > /dev/null && mmd -i " + image +
                          " ::/Qvault ::/Qvault/img-fat && mcopy -i " + image + " " + folder +
                          "/selection ::/Qvault/.quillon && echo made 2>&1"),
              "made\n");
    const std::string out = folder + "/run";
    int status = -1;
    const std::string text = sim_command(std::string(VMBOOT_BINARY) + " --store " + image +
                                             " --out " + out + " --keys ok --seconds 150 2>&1",
                                         &status);
    ASSERT_EQ(status, 0) << text;
    std::vector<InitReport> reports = vm_reports(text);
    ASSERT_EQ(reports.size(), 1u) << text;
    EXPECT_EQ(reports[0].name, "flash");
    EXPECT_EQ(reports[0].selection, "Flash");
    EXPECT_NE(std::find(reports[0].store.begin(), reports[0].store.end(), "img-fat"),
              reports[0].store.end())
        << text;
    std::string mounts;
    for (const std::string &line : reports[0].mounts)
        mounts += line + "\n";
    EXPECT_NE(mounts.find("/dev/disk/by-uuid/2B3C-4D5E /media/quillon vfat"), std::string::npos)
        << mounts;
}

// The command refuses, with its reason and before any machine runs, what the
// box could not take or a call it cannot carry out.
TEST_F(VmBoot, TheCommandRefusesWhatTheBoxCannotTake)
{
    std::string error;
    const std::string noStore = folder + "/no-qvault.img", noise = folder + "/noise.img";
    ASSERT_EQ(sim_command("mkdir -p " + folder + "/empty && mkfs.ext4 -q -F -d " + folder +
                          "/empty " + noStore + " 8M > /dev/null && head -c 4M /dev/urandom > " +
                          noise + " && echo made"),
              "made\n");
    StoreSetup store;
    store.uuid = storeUuid;
    store.images = {"img-alpha"};
    store.selection = "Flash";
    const std::string good = folder + "/store.img";
    ASSERT_TRUE(store_build(kit, store, good, &error)) << error;
    const struct {
        std::string args, says;
    } cases[] = {
        {"--store " + noise, "holds neither an ext4 nor a FAT file system"},
        {"--store " + noStore, "holds no Qvault/.quillon"},
        {"--store " + good + " --seconds x", "--seconds takes a whole number"},
        {"--store " + good + " --seconds 0", "--seconds takes a whole number"},
        {"--store " + good + " --keys ok,down", "keys after ok are never pressed"},
        {"--store " + good + " --keys left", "unknown key left"},
    };
    for (const auto &c : cases) {
        int status = -1;
        const std::string text =
            sim_command(std::string(VMBOOT_BINARY) + " " + c.args + " 2>&1", &status);
        EXPECT_EQ(status, 2) << c.args << ": " << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.args << ": " << text;
    }
    // A limit too short for the menu says so, not that the menu never started.
    int status = -1;
    const std::string text = sim_command(std::string(VMBOOT_BINARY) + " --store " + good +
                                             " --out " + folder + "/short --seconds 3 2>&1",
                                         &status);
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("the time limit of 3 s (--seconds) ran out before the menu started"),
              std::string::npos)
        << text;
}

// The command a user runs on their own store image file: the tool boots it,
// presses the keys, leaves the screenshots and the serial log, and the
// user's file stays as it was.
TEST_F(VmBoot, AUsersStoreImageByTheCommand)
{
    std::string error;
    StoreSetup store;
    store.uuid = storeUuid;
    store.images = {"img-alpha", "img-beta"};
    store.selection = "img-beta";
    // An output folder whose path holds a comma and is longer than a socket's
    // path may be: qemu gets neither in its way.
    const std::string image = folder + "/users-store.img",
                      out = folder + "/run, the user's" + std::string(100, 'x');
    ASSERT_TRUE(store_build(kit, store, image, &error)) << error;
    const std::string before = sim_slurp(image);

    std::string command = std::string(VMBOOT_BINARY) + " --store " + image + " --out " +
                          sim_shell_quote(out) + " --keys ok --seconds 150 2>&1";
    const char *env = getenv("QUILLON_VM_ENV");
    if (env && *env) command = "QUILLON_VM_ENV=" + std::string(env) + " " + command;
    int status = -1;
    const std::string text = sim_command(command, &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("the machine powered off"), std::string::npos) << text;
    // The pre-selected image's own init ran as PID 1 on the real kernel.
    std::vector<InitReport> reports = vm_reports(text);
    ASSERT_EQ(reports.size(), 1u) << text;
    EXPECT_EQ(reports[0].name, "img-beta");
    EXPECT_EQ(reports[0].pid, "1");
    EXPECT_EQ(reports[0].root, "image img-beta");
    EXPECT_TRUE(fs::exists(out + "/menu-01.png")) << text;
    EXPECT_TRUE(fs::exists(out + "/serial.log"));
    EXPECT_TRUE(sim_slurp(image) == before) << "the user's store image changed";
}

// The menu's choice survives a power cut the moment the chosen image's init
// speaks: the machine is killed on that line of the serial log, and the
// store, read as the next boot reads it (journal replayed), holds the new
// choice. In every run.
TEST_F(VmBoot, AChoiceSurvivesAPowerCutAsTheImageStarts)
{
    std::string error;
    const std::string status = packageStatus(kit.release);
    FlashSetup flash;
    ASSERT_NO_FATAL_FAILURE(makeFlash(&flash, [](FlashSetup &f) { f.checkScreen = false; }));
    StoreSetup store;
    store.uuid = storeUuid;
    store.images = {"img-alpha", "img-beta"};
    store.selection = "Flash";
    const std::string pristine = folder + "/store.pristine";
    ASSERT_TRUE(store_build(kit, store, pristine, &error)) << error;
    ExpectedMenu expected;
    ASSERT_TRUE(expected_menu(pristine, status, "down,ok", &expected, &error)) << error;
    const std::string chosen = expected.entries[1];

    for (int run = 1; run <= 3; run++) {
        const std::string disk = folder + "/store.img";
        ASSERT_EQ(sim_command("cp --sparse=always " + sim_shell_quote(pristine) + " " +
                              sim_shell_quote(disk) + " && echo copied"),
                  "copied\n");
        Machine m;
        ASSERT_TRUE(m.start(kit, folder + "/flash.cpio", disk, false, folder, 150, &error))
            << error;
        ASSERT_TRUE(m.waitSerial("[Framebuffer] available.", 90)) << tail(m.serial());
        ASSERT_EQ(pressKeys(m, expected, {"down", "ok"}), "") << "run " << run;
        ASSERT_TRUE(m.waitSerial("VMREPORT init " + chosen, 60)) << tail(m.serial());
        m.powerCut();
        const double cutAt = m.seconds();
        std::string selection = selectionAfterReplay(disk, &error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(selection, chosen) << "run " << run << ": the power was cut at " << cutAt
                                     << " s, as " << chosen << "'s init started";
    }
}

// A real distribution through the menu and the hand-off: Debian 12 with its
// own sysvinit, chosen with the remote control, reaches runlevel 2 and the
// login prompt in its own root, sees the store and the running system's
// /dev, /proc and /sys, and leaves the flash as it was. Then, as a user
// does, the box build of qvault in that image sets the other image, a
// busybox-init one, for the next boot, and the image's own reboot ends the
// machine. The next power-on pre-selects that image and boots it with no
// key pressed.
TEST_F(VmBoot, ADebianImageSetsTheNextBootAndABusyboxImageFollows)
{
    std::string error;
    const std::string status = packageStatus(kit.release);
    FlashSetup flash;
    ASSERT_NO_FATAL_FAILURE(makeFlash(&flash, [&](FlashSetup &f) {
        f.checkScreen = false;
        f.disk = folder + "/flash.img";
    }));
    StoreSetup store;
    store.uuid = storeUuid;
    store.busyboxImages = {"busy"};
    store.debianImage = "debian";
    store.debianThen = "set busy";
    store.selection = "Flash";
    const std::string disk = folder + "/store.img";
    ASSERT_TRUE(store_build(kit, store, disk, &error)) << error;
    ExpectedMenu listing;
    ASSERT_TRUE(expected_menu(disk, status, "ok", &listing, &error)) << error;
    const std::vector<std::string> keys = keysTo(listing.entries, "debian");
    std::string keyList;
    for (const std::string &k : keys)
        keyList += (keyList.empty() ? "" : ",") + k;
    ExpectedMenu expected;
    ASSERT_TRUE(expected_menu(disk, status, keyList, &expected, &error)) << error;

    {
        Machine m;
        ASSERT_TRUE(
            m.start(kit, folder + "/flash.cpio", disk, false, folder, 600, &error, flash.disk))
            << error;
        ASSERT_TRUE(m.waitSerial("[Framebuffer] available.", 90)) << tail(m.serial());
        ASSERT_EQ(pressKeys(m, expected, keys), "");
        ASSERT_TRUE(m.waitSerial("VMREPORT end", 400)) << tail(m.serial());
        EXPECT_TRUE(m.waitSerial("debian-box login: ", 120))
            << "no login prompt on the serial console:\n"
            << tail(m.serial());
        const std::string serial = m.serial();
        std::vector<InitReport> reports = vm_reports(serial);
        ASSERT_EQ(reports.size(), 1u) << tail(serial);
        const InitReport &r = reports[0];
        EXPECT_EQ(r.name, "debian");
        // Process 1 is Debian's sysvinit, in the image's root and directory.
        EXPECT_EQ(r.exe, "/usr/sbin/init");
        EXPECT_EQ(r.root, "image debian");
        EXPECT_EQ(r.cwd, "/");
        EXPECT_EQ(r.cwdRoot, "image debian");
        EXPECT_EQ(r.runlevel, "N 2");
        EXPECT_EQ(serial.find("getcwd"), std::string::npos) << tail(serial);
        // The store at /media/quillon, the running system's /dev, /proc, /sys.
        EXPECT_EQ(r.selection, "debian");
        for (const char *entry : {".quillon", "busy", "debian"})
            EXPECT_NE(std::find(r.store.begin(), r.store.end(), entry), r.store.end()) << entry;
        std::string mounts;
        for (const std::string &line : r.mounts)
            mounts += line + "\n";
        EXPECT_NE(
            mounts.find(std::string("/dev/disk/by-uuid/") + storeUuid + " /media/quillon ext4 rw"),
            std::string::npos)
            << mounts;
        for (const char *place : {" /dev ", " /proc ", " /sys "})
            EXPECT_NE(mounts.find(place), std::string::npos) << place << "\n" << mounts;

        // The user's "boot into the other image next", and the image's own reboot.
        ASSERT_TRUE(m.sendKey("ret"));
        ASSERT_TRUE(m.waitSerial("VMREPORT qvault", 60)) << tail(m.serial());
        EXPECT_NE(m.serial().find("VMREPORT qvault 0"), std::string::npos) << tail(m.serial());
        ASSERT_TRUE(m.waitExit(180)) << "the image's reboot did not end the machine:\n"
                                     << tail(m.serial());
        EXPECT_FALSE(m.hitLimit());
        sim_write_file(folder + "/serial-debian.log", m.serial());
    }
    // The flash's files as they were built, none added, none changed: all the
    // image's boot did stayed in the image. (The boot's depmod rewrites the
    // module index, as on every boot of the box.)
    std::string after;
    ASSERT_TRUE(flash_disk_files(flash.disk, &after, &error)) << error;
    EXPECT_EQ(withoutModuleIndex(after),
              withoutModuleIndex(sim_slurp(folder + "/flash.cpio.files")));
    EXPECT_GT(withoutModuleIndex(after).size(), 10u);

    // The next power-on: no key, the menu's timeout boots the pre-selection.
    Machine m;
    ASSERT_TRUE(m.start(kit, folder + "/flash.cpio", disk, false, folder, 300, &error, flash.disk))
        << error;
    ASSERT_TRUE(m.waitSerial("VMREPORT end", 200)) << tail(m.serial());
    ASSERT_TRUE(m.waitExit(60)) << "busybox's poweroff did not end the machine:\n"
                                << tail(m.serial());
    std::vector<InitReport> reports = vm_reports(m.serial());
    ASSERT_EQ(reports.size(), 1u) << tail(m.serial());
    const InitReport &r = reports[0];
    EXPECT_EQ(r.name, "busy");
    EXPECT_EQ(r.exe, "/bin/busybox");
    EXPECT_EQ(r.root, "image busy");
    EXPECT_EQ(r.cwd, "/");
    EXPECT_EQ(r.selection, "busy");
    EXPECT_NE(m.serial().find("busy login: "), std::string::npos) << tail(m.serial());
}

// The steps the flash's own init runs at each power-on of a switching test:
// the store tool switches the boot selector on at the first, off at the
// second; the count is kept on the flash.
const char *const switchSteps =
    "n=$(cat /etc/vm-boots 2>/dev/null || echo 0)\n"
    "n=$((n + 1))\n"
    "echo $n > /etc/vm-boots\n"
    "Q=/usr/lib/enigma2/python/Plugins/Extensions/Quillon/contrib/qvault\n"
    "case $n in\n"
    "1) $Q enable; echo \"VMREPORT step enable $?\" ;;\n"
    "2) $Q disable; echo \"VMREPORT step disable $?\" ;;\n"
    "esac\n"
    "sync\n";

// A box whose flash keeps its changes, before the boot selector is its init.
class VmSwitch : public VmBoot
{
  protected:
    // Lays out the flash (with the change given) and a store.
    void lay(const std::function<void(FlashSetup &)> &change = nullptr)
    {
        std::string error;
        status = packageStatus(kit.release);
        flash = FlashSetup();
        ASSERT_NO_FATAL_FAILURE(makeFlash(&flash, [&](FlashSetup &f) {
            f.checkScreen = false;
            f.disk = folder + "/flash.img";
            f.bootinitIsInit = false;
            f.initSteps = switchSteps;
            if (change) change(f);
        }));
        StoreSetup store;
        store.uuid = storeUuid;
        store.images = {"img-alpha"};
        store.selection = "Flash";
        ASSERT_TRUE(store_build(kit, store, folder + "/store.img", &error)) << error;
    }
    // One power-on until the flash's init has reported and powered off; the
    // serial log. menu: the menu is expected, and OK pressed on it.
    std::string powerOn(bool menu)
    {
        std::string error;
        Machine m;
        EXPECT_TRUE(m.start(kit, folder + "/flash.cpio", folder + "/store.img", false, folder, 150,
                            &error, flash.disk))
            << error;
        if (menu) {
            ExpectedMenu expected;
            EXPECT_TRUE(expected_menu(folder + "/store.img", status, "ok", &expected, &error))
                << error;
            EXPECT_TRUE(m.waitSerial("[Framebuffer] available.", 90)) << tail(m.serial());
            EXPECT_EQ(pressKeys(m, expected, {"ok"}), "");
        }
        EXPECT_TRUE(m.waitExit(120)) << tail(m.serial());
        EXPECT_FALSE(m.hitLimit());
        return m.serial();
    }
    FlashSetup flash;
    std::string status;
};

// Switched on, the next power-on shows the menu; switched off, the box's own
// init starts directly again.
TEST_F(VmSwitch, OnShowsTheMenuAndOffGivesTheBoxItsInitBack)
{
    ASSERT_NO_FATAL_FAILURE(lay());
    std::string serial = powerOn(false);
    EXPECT_NE(serial.find("VMREPORT step enable 0"), std::string::npos) << tail(serial);
    EXPECT_NE(serial.find("switched on"), std::string::npos) << tail(serial);
    EXPECT_EQ(serial.find("[Framebuffer] available."), std::string::npos) << tail(serial);

    serial = powerOn(true);
    EXPECT_NE(serial.find("[Framebuffer] available."), std::string::npos) << tail(serial);
    EXPECT_NE(serial.find("VMREPORT step disable 0"), std::string::npos) << tail(serial);
    std::vector<InitReport> reports = vm_reports(serial);
    ASSERT_EQ(reports.size(), 1u) << tail(serial);
    EXPECT_EQ(reports[0].name, "flash");
    EXPECT_EQ(reports[0].pid, "1");

    serial = powerOn(false);
    EXPECT_EQ(serial.find("[Framebuffer] available."), std::string::npos) << tail(serial);
    reports = vm_reports(serial);
    ASSERT_EQ(reports.size(), 1u) << tail(serial);
    EXPECT_EQ(reports[0].name, "flash");
    EXPECT_EQ(reports[0].pid, "1");
}

// Switching on is refused, and changes nothing, where the boot selector, the
// menu or the box's own init could not start: the box still boots its own init.
TEST_F(VmSwitch, RefusedWhereSomethingCannotStartAndTheBoxStillBoots)
{
    const struct {
        const char *what;
        std::function<void(FlashSetup &)> change;
        const char *says;
    } cases[] = {
        {"a library the menu needs is removed",
         [](FlashSetup &f) { f.withoutLibraries = {"libpng16.so.16"}; },
         "libpng16.so.16, which quisel needs, is not found"},
        {"the box's own init is not /sbin/init.sysvinit",
         [](FlashSetup &f) { f.ownInit = "init.box"; }, "/sbin/init.sysvinit is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(lay(c.change));
        std::string serial = powerOn(false);
        EXPECT_NE(serial.find("VMREPORT step enable 1"), std::string::npos) << tail(serial);
        EXPECT_NE(serial.find("not switched on, nothing changed"), std::string::npos)
            << tail(serial);
        EXPECT_NE(serial.find(c.says), std::string::npos) << tail(serial);
        serial = powerOn(false);
        EXPECT_EQ(serial.find("[Framebuffer] available."), std::string::npos) << tail(serial);
        std::vector<InitReport> reports = vm_reports(serial);
        ASSERT_EQ(reports.size(), 1u) << tail(serial);
        EXPECT_EQ(reports[0].name, "flash");
        EXPECT_EQ(reports[0].pid, "1");
    }
}

} // namespace
