// vmboot: boots a store image file on the emulated box, a real MIPS kernel
// under emulation, with the box build of bootinit and the menu in the
// flash, and presses the given keys on its remote control. Leaves the
// menu's screenshots, the serial log and the qemu command line in a folder.
// The store's images run their own inits: what the chosen one did shows in
// the serial log. The store file is copied first, so it is never changed.
//
//   vmboot --store IMAGE [--keys LIST] [--out DIR] [--seconds N]
#include "sim/api/backdrop.h"
#include "sim/api/menu.h"
#include "vmbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

const char usage[] = "usage: vmboot --store IMAGE [--keys LIST] [--out DIR] [--seconds N]\n"
                     "  IMAGE    a store device's image file (ext4), copied into DIR\n"
                     "  LIST     keys pressed once the menu is up, about a second apart:\n"
                     "           up, down, ok (for example down,down,ok); none: its timeout\n"
                     "  DIR      where the screenshots, serial.log and qemu.cmd go\n"
                     "           (default: a new /tmp/vmboot.XXXXXX)\n"
                     "  N        how long the machine may run in all (default 120)\n";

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
    std::string store, out, keyList;
    int seconds = 120;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--store" && i + 1 < argc)
            store = argv[++i];
        else if (a == "--keys" && i + 1 < argc)
            keyList = argv[++i];
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            seconds = atoi(argv[++i]);
        else if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (store.empty() || seconds <= 0) {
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
        keys.push_back(key);
        at = comma + 1;
    }
    struct stat st;
    if (stat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("cannot read the store image " + store);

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
    std::filesystem::copy_file(store, out + "/store.img",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + store + " into " + out + ": " + ec.message());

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
        fprintf(stderr, "vmboot: the menu never started; the serial log's end:\n%s\n",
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
    bool ended = m.waitExit(seconds);
    printf("vmboot: %s after %.0f s\n",
           ended && !m.hitLimit() ? "the machine powered off" : "the machine was stopped",
           m.seconds());
    // What the kernel and the inits printed after the menu.
    const std::string serial = m.serial();
    size_t from = serial.find("[Framebuffer] available.");
    printf("--- serial log from the menu on ---\n%s", serial.substr(from).c_str());
    return 0;
}
