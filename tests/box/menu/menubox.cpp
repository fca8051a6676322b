/*
 * Builds the box the menu tests use. The constructor sets the box clock, the menu and the store
 * directory, and images adds directories to the store. entries lists what the menu should offer,
 * read from the host side of the store. run starts the menu program with optional mount hooks and
 * fails the test when the box errors or times out.
 */
#include "menubox.h"

#include "bootinit/paths.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

const char *const MenuBox::selectionPath = paths::selectionFile;

MenuBox::MenuBox() : Box(Box::bare)
{
    clockStartNs(boxStartNs);
    menu();
    dir(paths::store);
}

void MenuBox::images(const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        dir(std::string(paths::store) + name);
}

std::vector<std::string> MenuBox::entries() const
{
    std::vector<std::string> list = {"Flash"};
    std::string store = host(paths::store);
    DIR *dir = opendir(store.c_str());
    // With no store on the host, only the built-in entry is left.
    if (!dir) return list;
    while (dirent *e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // The selection file holds one line: a name with a line end is never offered.
        if (strchr(e->d_name, '\n')) continue;
        struct stat st;
        // stat follows symlinks, so a link to a directory is an entry and a plain file is not.
        if (stat((store + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            list.push_back(e->d_name);
    }
    closedir(dir);
    return list;
}

BoxResult MenuBox::run(const std::function<bool()> &prepare,
                       const std::function<std::string()> &after)
{
    BoxRun how;
    how.argv = {paths::menuProgram};
    how.output = BoxRun::consoleAndErrors;
    if (prepare)
        how.prepare = [prepare]() {
            return prepare() ? std::string()
                             : std::string("the test's mounts failed: ") + strerror(errno);
        };
    how.after = after;
    BoxResult result = Box::run(how);
    EXPECT_TRUE(result.error.empty()) << "the box did not run: " << result.error;
    EXPECT_FALSE(result.timedOut) << "the menu did not end in time";
    return result;
}
