// vmboot: boots a store image file on the emulated box, a real MIPS kernel
// under emulation, with the box build of bootinit and the menu in the
// flash, and presses the given keys on its remote control. Leaves the
// menu's screenshots, the serial log and the qemu command line in a folder.
// The store's images run their own inits: what the chosen one did shows in
// the serial log. The store file is copied first, so it is never changed.
// With --debian the store is made here instead: the real Debian image of
// scripts/vm-debian.sh, pre-selected, beside a busybox-init image.
//
//   vmboot --store IMAGE | --debian [--keys LIST] [--until TEXT] [--out DIR] [--seconds N]
#include "sim/api/backdrop.h"
#include "sim/api/files.h"
#include "sim/api/menu.h"
#include "vmbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

const char usage[] =
    "usage: vmboot --store IMAGE | --debian [--keys LIST] [--until TEXT] [--out DIR] [--seconds "
    "N]\n"
    "  IMAGE    a store device's image file (ext4 or FAT), copied into DIR\n"
    "  --debian a store made in DIR: the Debian 12 image (pre-selected) and a\n"
    "           busybox one (scripts/vm-debian.sh makes the Debian image)\n"
    "  TEXT     the machine is stopped once the serial log shows it (with\n"
    "           --debian, default \"login: \": the chosen image's login prompt)\n"
    "  LIST     keys pressed once the menu is up, about a second apart:\n"
    "           up, down, ok (for example down,down,ok); none: its timeout\n"
    "  DIR      where the screenshots, serial.log and qemu.cmd go\n"
    "           (default: a new /tmp/vmboot.XXXXXX)\n"
    "  N        how long the machine may run in all (default 120; 600 with --debian)\n"
    "Exit status: 0 the machine ran (powered off, or stopped at TEXT or the\n"
    "time limit), 1 it never showed the menu, 2 a wrong call or a store image\n"
    "the box cannot take (no ext4 file system, no Qvault/.quillon).\n";

int fail(const std::string &message)
{
    fprintf(stderr, "vmboot: %s\n", message.c_str());
    return 2;
}

// A screenshot once qemu shows the menu's mode (now and then it hands back
// its 640x480 placeholder instead).
bool shoot(Machine &m, const std::string &path)
{
    for (int tries = 0; tries < 10; tries++) {
        Picture shot;
        std::string error;
        if (m.screendump(&shot, &error) && shot.width == 720 && shot.height == 576)
            return picture_write_png(path, shot);
        vm_pause(0.3);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    std::string store, out, keyList, until;
    bool debian = false;
    int seconds = 120;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--store" && i + 1 < argc)
            store = argv[++i];
        else if (a == "--debian")
            debian = true;
        else if (a == "--until" && i + 1 < argc)
            until = argv[++i];
        else if (a == "--keys" && i + 1 < argc)
            keyList = argv[++i];
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) {
            char *end = nullptr;
            const char *value = argv[++i];
            long n = strtol(value, &end, 10);
            if (!*value || *end || n <= 0 || n > 86400)
                return fail(std::string("--seconds takes a whole number of seconds from 1 to "
                                        "86400, not '") +
                            value + "'");
            seconds = (int)n;
        } else if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (debian && until.empty()) until = "login: ";
    if (debian && seconds == 120) seconds = 600;
    if (store.empty() == !debian || seconds <= 0) {
        fputs(usage, stderr);
        return 2;
    }
    std::vector<std::string> keys;
    for (size_t at = 0; at < keyList.size();) {
        size_t comma = keyList.find(',', at);
        if (comma == std::string::npos) comma = keyList.size();
        std::string key = keyList.substr(at, comma - at);
        if (key != "up" && key != "down" && key != "ok")
            return fail("unknown key " + key + ": up, down or ok");
        if (!keys.empty() && keys.back() == "ok")
            return fail("keys after ok are never pressed: the menu ends at ok");
        keys.push_back(key);
        at = comma + 1;
    }
    struct stat st;
    if (!debian && (stat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        return fail("cannot read the store image " + store);
    if (!debian) {
        // What the box would make of it, said before a machine runs for nothing.
        std::string head(4096, '\0');
        std::ifstream in(store, std::ios::binary);
        in.read(&head[0], (std::streamsize)head.size());
        head.resize((size_t)in.gcount());
        const std::vector<uint8_t> bytes(head.begin(), head.end());
        const bool ext4 = !ext4_uuid(bytes).empty();
        if (!ext4 && vfat_uuid(bytes).empty())
            return fail(store + " holds neither an ext4 nor a FAT file system: the emulated "
                                "box's udev finds no store on it");
        // Read without a mount: debugfs for ext4, mtools for FAT.
        int status = -1;
        const std::string q = sim_shell_quote(store);
        const std::string said =
            ext4 ? sim_command("debugfs -R 'stat /Qvault/.quillon' " + q + " 2>&1", &status)
                 : sim_command("mdir -i " + q +
                                   " ::/Qvault/.quillon > /dev/null 2>&1 && "
                                   "echo Inode:",
                               &status);
        if (status != 0 || said.find("Inode:") == std::string::npos)
            return fail(store + " holds no Qvault/.quillon: bootinit would not take it as the "
                                "store, and the flash would boot");
    }

    std::string error;
    VmKit kit;
    const char *env = getenv("QUILLON_VM_ENV");
    if (!vm_kit_load(env && *env ? env : QUILLON_VM_ENV, &kit, &error))
        return fail(error + " (run scripts/vm-prepare.sh first)");
    if (out.empty()) {
        char tmpl[] = "/tmp/vmboot.XXXXXX";
        if (!mkdtemp(tmpl)) return fail("no temporary folder");
        out = tmpl;
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (debian) {
        StoreSetup setup;
        setup.uuid = "5e1f0c2a-7d3b-4c1e-9a8f-0b6d2e4c8a1f";
        setup.busyboxImages = {"busybox"};
        setup.debianImage = "debian";
        setup.probes = false;
        setup.selection = "debian";
        setup.version = "debian-12\n";
        if (!store_build(kit, setup, out + "/store.img", &error)) return fail(error);
        printf("vmboot: the store image %s/store.img holds the images debian and busybox\n",
               out.c_str());
    } else {
        // A sparse copy: a store image is mostly free space.
        int status = -1;
        const std::string said =
            sim_command("cp --sparse=always -- " + sim_shell_quote(store) + " " +
                            sim_shell_quote(out + "/store.img") + " 2>&1",
                        &status);
        if (status != 0) return fail("cannot copy " + store + " into " + out + ": " + said);
    }

    // Our flash: its init reports on the console and powers the machine off.
    FlashSetup flash;
    flash.font = menuHostFont;
    flash.picture = out + "/quimenu.png";
    flash.packageStatus = "Package: kernel-image\nVersion: " + kit.release + "\n";
    flash.checkScreen = false;
    if (!backdrop_write(flash.picture, 720, 576)) return fail("cannot write " + flash.picture);
    if (!flash_build(kit, flash, out + "/flash.cpio", &error)) return fail(error);

    Machine m;
    if (!m.start(kit, out + "/flash.cpio", out + "/store.img", false, out, seconds, &error))
        return fail(error);
    printf("vmboot: the machine runs; serial log: %s/serial.log\n", out.c_str());
    fflush(stdout);
    if (!m.waitSerial("[Framebuffer] available.", seconds)) {
        const bool ranOut = m.hitLimit() || m.seconds() >= seconds;
        fprintf(stderr, "vmboot: %s; the serial log's end:\n%s\n",
                ranOut ? ("the time limit of " + std::to_string(seconds) +
                          " s (--seconds) ran out before the menu started")
                             .c_str()
                       : "the machine ended before the menu started",
                m.serial().substr(m.serial().size() > 2000 ? m.serial().size() - 2000 : 0).c_str());
        return 1;
    }
    int shots = 0;
    vm_pause(1.5);
    char name[64];
    snprintf(name, sizeof name, "/menu-%02d.png", ++shots);
    if (shoot(m, out + name)) printf("vmboot: screen %s%s\n", out.c_str(), name);
    for (const std::string &key : keys) {
        m.sendKey(key == "ok" ? "ret" : key);
        if (key == "ok") break;
        vm_pause(1.2);
        snprintf(name, sizeof name, "/menu-%02d.png", ++shots);
        if (shoot(m, out + name))
            printf("vmboot: screen %s%s after %s\n", out.c_str(), name, key.c_str());
    }
    bool ended = false;
    if (!until.empty() && m.waitSerial(until, seconds)) {
        m.powerCut();
        printf("vmboot: the serial log shows \"%s\" after %.0f s; the machine was stopped\n",
               until.c_str(), m.seconds());
    } else {
        ended = m.waitExit(seconds);
        if (ended && !m.hitLimit())
            printf("vmboot: the machine powered off after %.0f s\n", m.seconds());
        else
            printf("vmboot: the time limit of %d s (--seconds) ran out; the machine was stopped\n",
                   seconds);
    }
    // What the kernel and the inits printed after the menu.
    const std::string serial = m.serial();
    size_t from = serial.find("[Framebuffer] available.");
    // Written whole: a console's log can hold zero bytes.
    const std::string shown = serial.substr(from);
    printf("--- serial log from the menu on ---\n");
    fwrite(shown.data(), 1, shown.size(), stdout);
    return 0;
}
