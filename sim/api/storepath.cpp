/*
 * Resolves paths inside a store or an image one component at a time through a look-up function, so
 * links never lead outside the top; absolute targets restart at the top, with the store's mount
 * point counted as the top too. Host look-ups come from lstat and readlink, and an image's look-up
 * routes the mount point to the store and marks the box's own /dev, /proc and /sys. storeReadFile
 * and storeFolder resolve first and only then touch the resulting host path. storeMeasure walks a
 * folder without following links, and deviceSizeFor turns that measure into an ext4 size and inode
 * count.
 */
#include "storepath.h"

#include "bootinit/storefile.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

const char *const storeMountPoint = "/media/quillon";

namespace
{

// The kernel's own limit on links followed in one path.
const int maxLinks = 40;

// Empty parts and "." are dropped and ".." is kept for storeResolve: "/a//b/./c" gives a, b, c,
// and "" gives nothing.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

// No leading slash; an empty list gives "", the top itself.
std::string joined(const std::vector<std::string> &parts)
{
    std::string path;
    for (const std::string &p : parts)
        path += (path.empty() ? "" : "/") + p;
    return path;
}

bool startsWithFolder(const std::string &path, const std::string &folder)
{
    // "/media/quillon" matches itself and "/media/quillon/x" but not "/media/quillonx".
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

StoreEntry lookUp(const std::string &host)
{
    StoreEntry entry;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return entry;
    if (S_ISDIR(st.st_mode))
        entry.kind = StoreKind::folder;
    else if (S_ISREG(st.st_mode))
        entry.kind = StoreKind::regular;
    else if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(host.c_str(), target, sizeof target);
        // readlink does not terminate the text, so it is taken by length; an empty or
        // buffer-filling target leaves kind missing.
        if (n <= 0 || n >= (ssize_t)sizeof target) return entry;
        entry.kind = StoreKind::link;
        entry.target.assign(target, n);
    } else
        entry.kind = StoreKind::other;
    return entry;
}

std::string below(const std::string &top, const std::string &rel)
{
    // An empty rel is the top itself, with no trailing slash.
    return rel.empty() ? top : top + "/" + rel;
}

} // namespace

StoreResolved storeResolve(const std::string &path, bool followLast, const StoreLookup &lookup,
                           const std::string &topAlias)
{
    StoreResolved out;
    std::vector<std::string> done;
    std::deque<std::string> todo;
    for (const std::string &part : components(path))
        todo.push_back(part);
    StoreKind kind = StoreKind::folder;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.front();
        todo.pop_front();
        if (part == "..") {
            // ".." never climbs above the top: at the top it is dropped.
            if (!done.empty()) done.pop_back();
            kind = StoreKind::folder;
            continue;
        }
        done.push_back(part);
        const std::string rel = joined(done);
        StoreEntry entry = lookup(rel);
        const bool last = todo.empty();
        if (entry.kind == StoreKind::link && (!last || followLast)) {
            // A relative target is walked from the link's folder, since the link's own name is
            // popped first.
            done.pop_back();
            if (++links > maxLinks || entry.target.empty()) {
                // An empty target ends resolution as kind missing; loop is set only when more than
                // 40 links were followed.
                out.loop = links > maxLinks;
                out.rel = rel;
                return out;
            }
            std::string target = entry.target;
            if (target[0] == '/') {
                done.clear();
                // A target such as "/media/quillon/d" becomes "/d" and so resolves to d below the
                // top.
                if (!topAlias.empty() && startsWithFolder(target, topAlias))
                    target.erase(0, topAlias.size());
            }
            std::vector<std::string> parts = components(target);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            kind = StoreKind::folder;
            continue;
        }
        // A missing or non-folder component with more to come ends as kind missing, with rel
        // naming that component; a missing last component also gives missing, with rel the whole
        // path.
        if (!last && entry.kind != StoreKind::folder) {
            out.rel = rel;
            return out;
        }
        kind = entry.kind;
    }
    out.kind = kind;
    out.rel = joined(done);
    return out;
}

StoreLookup storeLookup(const std::string &top)
{
    return [top](const std::string &rel) { return lookUp(below(top, rel)); };
}

std::string imageHostPath(const std::string &storeTop, const std::string &imageTop,
                          const std::string &rel)
{
    // The leading slash is dropped to compare against slash-less rel paths: "media/quillon/x" maps
    // to storeTop + "/x".
    const std::string mounted = std::string(storeMountPoint).substr(1);
    if (startsWithFolder(rel, mounted)) return storeTop + rel.substr(mounted.size());
    for (const char *boxOwn : {"dev", "proc", "sys"})
        if (startsWithFolder(rel, boxOwn)) return "";
    return below(imageTop, rel);
}

StoreLookup imageLookup(const std::string &storeTop, const std::string &imageTop)
{
    return [storeTop, imageTop](const std::string &rel) {
        const std::string host = imageHostPath(storeTop, imageTop, rel);
        if (host.empty()) {
            StoreEntry boxOwn;
            // Kind other stops resolution at a box folder that still has components after it,
            // since only folders may be walked through.
            boxOwn.kind = StoreKind::other;
            return boxOwn;
        }
        return lookUp(host);
    };
}

StoreFileState storeReadFile(const std::string &top, const std::string &path)
{
    StoreFileState state;
    const StoreResolved at = storeResolve(path, true, storeLookup(top), storeMountPoint);
    state.kind = at.kind;
    // Only a regular file is opened; folders, missing entries and anything else are reported by
    // kind with empty text.
    if (at.kind != StoreKind::regular) return state;
    FILE *in = OpenStoreFile(below(top, at.rel).c_str());
    if (!in) {
        state.kind = StoreKind::other;
        return state;
    }
    char buffer[4096];
    size_t n;
    // Intended: a selection file is a name; beyond this it is not read.
    while (state.text.size() < (1u << 20) && (n = fread(buffer, 1, sizeof buffer, in)) > 0)
        state.text.append(buffer, n);
    fclose(in);
    return state;
}

std::string storeFolder(const std::string &top, const std::string &path)
{
    const StoreResolved at = storeResolve(path, true, storeLookup(top), storeMountPoint);
    return at.kind == StoreKind::folder ? below(top, at.rel) : "";
}

std::string storeFileWords(const StoreFileState &state)
{
    switch (state.kind) {
    case StoreKind::regular:
        // The text goes in quotes unescaped, as it was read.
        return "\"" + state.text + "\"";
    case StoreKind::missing:
        return "no selection file";
    case StoreKind::folder:
        return "a folder where the selection file belongs";
    default:
        return "something other than a readable file (a FIFO, a device, or a file it cannot read) "
               "where the selection file belongs";
    }
}

namespace
{

const uint64_t blockBytes = 4096;

void measureInto(const std::string &path, StoreMeasure *m)
{
    struct stat st;
    // lstat, so a link is counted as an entry of its own and never followed; an entry lstat cannot
    // see adds nothing.
    if (lstat(path.c_str(), &st) != 0) return;
    m->entries++;
    m->onDisk += (uint64_t)st.st_blocks * 512;
    const uint64_t size = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? (uint64_t)st.st_size : 0;
    // A size of 0 (links, special files, empty files) takes one block; 5000 bytes round up to
    // 8192, and 4096 stays 4096.
    m->bytes += size == 0 ? blockBytes : (size + blockBytes - 1) / blockBytes * blockBytes;
    if (!S_ISDIR(st.st_mode)) return;
    DIR *dir = opendir(path.c_str());
    // A folder that cannot be opened is counted, but its contents are not.
    if (!dir) return;
    while (struct dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            measureInto(path + "/" + e->d_name, m);
    closedir(dir);
}

} // namespace

StoreMeasure storeMeasure(const std::string &folder)
{
    StoreMeasure m;
    measureInto(folder, &m);
    return m;
}

DeviceSize deviceSizeFor(const StoreMeasure &content, uint64_t minimumBytes)
{
    const uint64_t mib = 1 << 20;
    DeviceSize size;
    // A quarter more inodes than entries, and some for what the box adds.
    const uint64_t inodes = content.entries + content.entries / 4 + 1024;
    // 256 bytes of inode table per inode.
    const uint64_t inodeTables = inodes * 256;
    const uint64_t need = content.bytes + inodeTables;
    // The journal mkfs.ext4 makes is up to an eighth of a file system of a
    // few hundred megabytes; group descriptors, bitmaps and the blocks kept
    // for root take some percent more.
    uint64_t bytes = need + need / 2 + 16 * mib;
    bytes = (bytes + mib - 1) / mib * mib;
    size.bytes = bytes < minimumBytes ? minimumBytes : bytes;
    // mkfs.ext4 gives at least one inode per 16 KiB of a file system.
    if (inodes > size.bytes / 16384) size.inodes = inodes;
    return size;
}
