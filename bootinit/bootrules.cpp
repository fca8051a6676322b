/*
 * Builds the boot selector's command lines and checks its names and paths, as plain string work;
 * the only input read is the mount table stream given to ProcIsMounted. Pieces that come from
 * outside, such as devices and image names, go through ShellWord before they enter a command.
 * HandoffTargets lists the same places in an image that HandoffCommands binds onto or recreates,
 * so a check of the targets covers the commands.
 */
#include "bootrules.h"

#include "paths.h"

#include <string.h>

namespace
{

bool isPlainByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/';
}

} // namespace

std::string ShellWord(const std::string &piece)
{
    // An empty piece counts as not plain, so it becomes '' and stays one shell word instead of
    // vanishing.
    bool plain = !piece.empty();
    for (unsigned char c : piece)
        if (!isPlainByte(c)) plain = false;
    if (plain) return piece;
    std::string word = "'";
    // Inside single quotes only the quote itself is special: each one closes the quotes, adds an
    // escaped quote and reopens them, so it's becomes 'it'\''s'.
    for (char c : piece) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

bool LineNamesProc(const char *line)
{
    return strstr(line, paths::procDir) != nullptr;
}

bool ProcIsMounted(FILE *mounts)
{
    char line[lineBufferSize];
    while (fgets(line, sizeof line, mounts))
        if (LineNamesProc(line)) return true;
    return false;
}

bool IsImageName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string ImagePath(const std::string &name)
{
    return paths::store + name;
}

std::vector<std::string> ProcCommands()
{
    const std::string mount = paths::mountTool;
    return {mount + " -t proc proc " + paths::procDir + quiet,
            mount + " -t sysfs sysfs " + paths::sysDir + quiet,
            std::string(paths::depmodTool) + " -Ae" + quiet};
}

std::string UdevCommand()
{
    return std::string(paths::udevScript) + " start" + quiet;
}

std::vector<std::string> ModuleCommands()
{
    return {"modprobe dreambox_keyboard", "modprobe fp", "modprobe bcm7400",
            std::string("cat ") + paths::videoModeSaved + " > " + paths::videoModeProc};
}

std::string LogoCommand(const char *logo)
{
    return std::string(paths::showiframe) + " " + logo + quiet;
}

std::string MountProbeCommand(const std::string &device)
{
    return "mount " + ShellWord(device) + " " + paths::mountPoint + quiet;
}

std::string UmountProbeCommand(const std::string &device)
{
    return "umount " + ShellWord(device) + " " + paths::mountPoint + quiet;
}

std::vector<std::string> HandoffCommands(const std::string &name, bool imageHasUsrLogo,
                                         const bool storeAtPlace[paths::mediaPlaceCount])
{
    // The image path is quoted once and the fixed plain paths are appended right after it; the
    // shell joins a quoted word and the text touching it into one word, so image + dir stays a
    // single argument.
    const std::string image = ShellWord(ImagePath(name));
    const std::string bind = std::string(paths::mountTool) + " -o bind ";
    const std::string store = paths::mountPoint;
    std::vector<std::string> commands;
    commands.push_back(std::string(paths::showiframe) + " " + image +
                       (imageHasUsrLogo ? paths::usrLogo : paths::bootLogo));
    for (const char *dir : {paths::devDir, paths::procDir, paths::sysDir})
        commands.push_back(bind + dir + " " + image + dir);
    // Whatever sits at the image's mount point is removed and a folder is made before the bind;
    // both run quietly and their results are not looked at.
    commands.push_back("rm " + image + store + quiet);
    commands.push_back("mkdir " + image + store + quiet);
    commands.push_back(bind + store + " " + image + store);
    for (int i = 0; i < paths::mediaPlaceCount; i++)
        if (storeAtPlace[i]) commands.push_back(bind + store + " " + image + paths::mediaPlaces[i]);
    return commands;
}

std::vector<std::string> HandoffTargets(const bool storeAtPlace[paths::mediaPlaceCount])
{
    std::vector<std::string> targets = {paths::devDir, paths::procDir, paths::sysDir,
                                        paths::mountPoint};
    for (int i = 0; i < paths::mediaPlaceCount; i++)
        if (storeAtPlace[i]) targets.push_back(paths::mediaPlaces[i]);
    return targets;
}

bool PathWithin(const std::string &path, const std::string &dir, bool orSame)
{
    // The trailing slash keeps a mere prefix out: /a/bc is not within /a/b, because the prefix
    // tried is /a/b/; for the root the prefix stays /.
    if (path == dir) return orSame;
    const std::string prefix = dir == "/" ? dir : dir + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}
