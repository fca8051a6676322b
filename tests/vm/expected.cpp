#include "expected.h"

#include "bootinit/paths.h"
#include "box.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

bool expected_menu(const std::string &storeImage, const std::string &packageStatus,
                   const std::string &keys, ExpectedMenu *menu, std::string *error)
{
    Box box(Box::bare);
    // The box's own clock, so that the menu's waits cost no real time.
    box.clockStartNs(boxStartNs);
    box.menu(); // the host build's menu: the machine tests are never in a build for the box
    box.keys(keys, 1.0, 1.0);
    box.dir(paths::mountPoint);
    if (!packageStatus.empty()) box.file(paths::packageStatus, packageStatus);
    if (!box.ready()) {
        *error = box.error();
        return false;
    }

    BoxRun run;
    run.argv = {paths::menuProgram};
    // The store on its mount point, read-only, for the run.
    const std::string mountPoint = box.host(paths::mountPoint);
    run.prepare = [&]() {
        std::string command =
            "mount -o loop,ro,noload '" + storeImage + "' '" + mountPoint + "' 2>&1";
        return system(command.c_str()) == 0
                   ? std::string()
                   : "cannot mount the store image read-only on a loop device: " + command;
    };
    // Its listing: the image folders, each name ended by a zero byte.
    run.after = [&]() {
        std::string names;
        std::string store = box.host(paths::store);
        if (DIR *d = opendir(store.c_str())) {
            while (dirent *e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                struct stat st;
                if (stat((store + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    names += std::string(e->d_name) + '\0';
            }
            closedir(d);
        }
        return names;
    };
    BoxResult result = box.run(run);
    if (!result.error.empty()) {
        *error = "the simulated box did not run: " + result.error;
        return false;
    }
    if (result.timedOut) {
        *error = "the simulated menu did not end";
        return false;
    }
    menu->entries = {"Flash"};
    for (size_t at = 0; at < result.inside.size();) {
        size_t end = result.inside.find('\0', at);
        menu->entries.push_back(result.inside.substr(at, end - at));
        at = end + 1;
    }
    menu->console = result.console;
    int count = box.frames();
    for (int n = 1; n <= count; n++) {
        ScreenFrame frame;
        if (!box.frame(n, &frame, error)) return false;
        menu->frames.push_back(frame);
    }
    if (menu->frames.empty()) {
        *error = "the simulated menu drew nothing: " + menu->console;
        return false;
    }
    return true;
}
