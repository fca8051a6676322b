#include "store.h"

#include <dirent.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

std::string StoreFolderOf(const std::string &top)
{
    return top + "/" + paths::storeFolderName;
}

std::string SelectionFileOf(const std::string &top)
{
    return StoreFolderOf(top) + "/" + paths::selectionName;
}

std::string SelectionTempOf(const std::string &top)
{
    return StoreFolderOf(top) + "/" + paths::selectionTempName;
}

std::string VersionFileOf(const std::string &top)
{
    return StoreFolderOf(top) + "/" + paths::versionName;
}

std::string LineFeedRemoved(std::string text)
{
    size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(lf, 1);
    return text;
}

std::string ReadBootSelection(FILE *selection)
{
    if (!selection) return flashName;
    char line[lineBufferSize];
    if (!fgets(line, sizeof line, selection)) return flashName;
    std::string name = LineFeedRemoved(line);
    return name.empty() ? flashName : name;
}

std::string selectionRead(FILE *in)
{
    // Intended: the menu reads at most 99 bytes of the line; a longer name is cut there.
    char line[100];
    if (!fgets(line, sizeof line, in)) return std::string();
    return LineFeedRemoved(line);
}

bool storeNameListed(const char *name)
{
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '\n');
}

namespace
{

// Writes all of name to fd and syncs it; false on any failure.
bool writeAndSync(int fd, const std::string &name)
{
    size_t done = 0;
    while (done < name.size()) {
        ssize_t n = write(fd, name.data() + done, name.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return fsync(fd) == 0;
}

} // namespace

// Intended: a failed folder sync is ignored, the choice is written all the same.
void SyncFolderOf(const std::string &file)
{
    size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : file.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int rc = fsync(fd);
    (void)rc;
    close(fd);
}

namespace
{

// Whatever stands at the temporary path goes first: a link there would lead
// the write to a file of the flash.
bool viaTemporary(const std::string &file, const std::string &temp, const std::string &name)
{
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = writeAndSync(fd, name);
    written = close(fd) == 0 && written;
    if (written && rename(temp.c_str(), file.c_str()) == 0) {
        SyncFolderOf(file);
        return true;
    }
    unlink(temp.c_str());
    return false;
}

// Never waits on a FIFO and never follows a link; only a regular file is cut.
bool inPlace(const std::string &file, const std::string &name)
{
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0644);
    if (fd < 0) return false;
    struct stat st;
    bool written = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0 &&
                   writeAndSync(fd, name);
    written = close(fd) == 0 && written;
    if (written) SyncFolderOf(file);
    return written;
}

} // namespace

SelectionBlock selectionTemporaryBlock(const std::string &temp)
{
    struct stat st;
    return lstat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? selectionFolderInWay
                                                                : selectionWayOpen;
}

SelectionBlock selectionInPlaceBlock(const std::string &file)
{
    struct stat st;
    if (lstat(file.c_str(), &st) != 0)
        return errno == ENOENT ? selectionWayOpen : selectionOtherInWay;
    if (S_ISREG(st.st_mode)) return selectionWayOpen;
    if (S_ISLNK(st.st_mode)) return selectionLinkInWay;
    return S_ISDIR(st.st_mode) ? selectionFolderInWay : selectionOtherInWay;
}

// A shut way is not tried: trying it would fail without a trace all the same.
SelectionWritten selectionWrite(const std::string &file, const std::string &temp,
                                const std::string &name)
{
    if (selectionTemporaryBlock(temp) == selectionWayOpen && viaTemporary(file, temp, name))
        return selectionRenamed;
    if (selectionInPlaceBlock(file) == selectionWayOpen && inPlace(file, name))
        return selectionInPlace;
    return selectionNotWritten;
}

void storeList(const std::string &storeDir, std::vector<std::string> *entries,
               std::vector<std::string> *leftOut)
{
    entries->assign(1, flashName);
    DIR *dir = storeDir.empty() ? nullptr : opendir(storeDir.c_str());
    if (!dir) return;
    while (struct dirent *entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        std::string path = storeDir + (storeDir.back() == '/' ? "" : "/") + entry->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (storeNameListed(entry->d_name))
            entries->push_back(entry->d_name);
        else if (leftOut)
            leftOut->push_back(entry->d_name);
    }
    closedir(dir);
}
