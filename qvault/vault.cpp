#include "vault.h"

#include "bootinit.h"
#include "bootrules.h"
#include "initcheck.h"
#include "menurules.h"
#include "paths.h"
#include "store.h"
#include "storefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

namespace
{

// The UTF-8 character at s (n bytes left): its length, and its code point
// into *code; 0 when the bytes there are not UTF-8 (an overlong form, an
// encoded surrogate, beyond U+10FFFF, a stray or cut-short sequence).
size_t utf8Char(const unsigned char *s, size_t n, unsigned *code)
{
    static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    size_t len = s[0] < 0x80   ? 1
                 : s[0] < 0xc0 ? 0
                 : s[0] < 0xe0 ? 2
                 : s[0] < 0xf0 ? 3
                 : s[0] < 0xf8 ? 4
                               : 0;
    if (len == 0 || len > n) return 0;
    unsigned c = len == 1 ? s[0] : s[0] & (0x7fu >> len);
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        c = c << 6 | (s[i] & 0x3f);
    }
    if (c < least[len] || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return 0;
    *code = c;
    return len;
}

// C0 and C1 controls and DEL: a terminal acts on them (U+009B starts a
// control sequence like ESC [ does).
bool control(unsigned code)
{
    return code < 0x20 || (code >= 0x7f && code < 0xa0);
}

bool isUtf8(const std::string &text)
{
    const unsigned char *s = (const unsigned char *)text.data();
    unsigned code;
    for (size_t i = 0, len; i < text.size(); i += len)
        if ((len = utf8Char(s + i, text.size() - i, &code)) == 0) return false;
    return true;
}

// A JSON string of the text; bytes that are not UTF-8 become U+FFFD, so
// it is for texts nobody feeds back (names go through jsonName).
// Controls are escaped, so the document is safe to print on a terminal.
std::string json(const std::string &text)
{
    std::string out = "\"";
    const unsigned char *s = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned code = 0;
        size_t len = utf8Char(s + i, n - i, &code);
        char esc[8];
        if (len == 0) {
            out += "\xef\xbf\xbd";
            len = 1;
        } else if (code == '"' || code == '\\') {
            out += std::string("\\") + (char)code;
        } else if (code == '\n') {
            out += "\\n";
        } else if (control(code)) {
            snprintf(esc, sizeof esc, "\\u%04x", code);
            out += esc;
        } else {
            out.append((const char *)s + i, len);
        }
        i += len;
    }
    return out + "\"";
}

std::string base64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= (unsigned char)bytes[i + 2];
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// A name as two members: key, the name as text when it is UTF-8 and null
// otherwise, and keyBase64, its exact bytes always. Two names never give the
// same pair, and either member fed back to qvault set chooses this name.
std::string jsonName(const std::string &key, const std::string &name)
{
    return json(key) + ": " + (isUtf8(name) ? json(name) : "null") + ", " + json(key + "Base64") +
           ": \"" + base64(name) + "\"";
}

std::string jsonList(const std::vector<std::string> &items, bool names = false)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? ", " : "") + (names ? "{" + jsonName("name", items[i]) + "}" : json(items[i]));
    return out + "]";
}

// Reads the selection file once, by both programs' rules (the menu's and the
// boot selector's lines have different lengths), and judges it.
void checkSelection(VaultReport &r, const std::vector<std::string> &names, int *preselected)
{
    const std::string file = SelectionFileOf(r.top);
    struct stat st;
    if (lstat(file.c_str(), &st) != 0)
        r.selectionFile = "missing";
    else
        r.selectionFile =
            stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? "regular" : "not a regular file";
    FILE *in = OpenStoreFile(file.c_str());
    r.selectionName = in ? selectionRead(in) : "";
    if (in) rewind(in);
    r.bootSelection = ReadBootSelection(in);
    if (in) fclose(in);
    *preselected = selectionIndex(r.selectionName, names);

    if (r.selectionFile == "missing")
        r.problems.push_back("no selection file: the boot selector does not take this device "
                             "for the store, and the flash boots");
    else if (r.selectionFile != "regular")
        r.problems.push_back("the selection file is not a regular file: both programs ignore it");
    else if (r.selectionName.empty())
        r.problems.push_back("the selection file is empty: the menu pre-selects Flash, and the "
                             "flash boots");
    else if (*preselected == 0 && r.selectionName != flashName) {
        bool listed = false;
        for (const std::string &n : names)
            listed = listed || n == r.selectionName;
        r.problems.push_back(
            "the selection names " + vaultShown(r.selectionName) +
            (listed ? ", which the menu does not show" : ", which is not an entry") +
            ": the menu pre-selects Flash");
    }
}

// What shuts a way of writing, in words.
std::string shutBy(SelectionBlock block, const std::string &what)
{
    switch (block) {
    case selectionWayOpen:
        break;
    case selectionFolderInWay:
        return "a folder stands at " + what;
    case selectionLinkInWay:
        return what + " is a symbolic link, which is never written through";
    case selectionOtherInWay:
        return what + " is not a regular file";
    }
    return "";
}

// The block device a file system is on, found among the device nodes.
std::string deviceOf(dev_t dev)
{
    for (const char *folder : {"/dev/disk/by-uuid/", "/dev/"}) {
        DIR *d = opendir(folder);
        if (!d) continue;
        std::string found;
        while (struct dirent *e = readdir(d)) {
            const std::string path = std::string(folder) + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
                found = path;
                break;
            }
        }
        closedir(d);
        if (!found.empty()) return found;
    }
    return "";
}

// The clusters ext4 keeps back even from root, by the kernel's default (2%
// of the file system, at most 4096; none without extents), from the
// superblock of the device; -1 when it cannot be read.
long long ext4KeptClusters(dev_t dev)
{
    const std::string device = deviceOf(dev);
    int fd = device.empty() ? -1 : open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char sb[1024];
    const bool read = pread(fd, sb, sizeof sb, 1024) == (ssize_t)sizeof sb;
    close(fd);
    auto le = [&](int at, int bytes) {
        unsigned long long v = 0;
        for (int b = 0; b < bytes; b++)
            v |= (unsigned long long)sb[at + b] << (8 * b);
        return v;
    };
    if (!read || le(0x38, 2) != 0xEF53) return -1;
    const unsigned long long incompat = le(0x60, 4);
    if (!(incompat & 0x40)) return 0; // no extents
    unsigned long long blocks = le(0x04, 4);
    if (incompat & 0x80) blocks |= le(0x150, 4) << 32; // 64-bit block numbers
    const unsigned long long clusterBits = le(0x1C, 4) - le(0x18, 4);
    return (long long)std::min<unsigned long long>((blocks >> clusterBits) / 50, 4096);
}

// The blocks root can still write on the store's file system. statvfs
// counts as free the clusters ext4 keeps back even from root: their number
// is in sysfs where it is mounted, else worked out from the superblock.
unsigned long long rootWritableBlocks(const std::string &path, const struct statvfs &fs)
{
    struct statfs sf;
    struct stat st;
    if (statfs(path.c_str(), &sf) != 0 || sf.f_type != 0xEF53 || stat(path.c_str(), &st) != 0)
        return fs.f_bfree;
    long long kept = -1;
    char link[64], device[4096];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    if (realpath(link, device)) {
        const char *name = strrchr(device, '/');
        const std::string known =
            std::string("/sys/fs/ext4/") + (name ? name + 1 : device) + "/reserved_clusters";
        if (FILE *in = fopen(known.c_str(), "r")) {
            if (fscanf(in, "%lld", &kept) != 1) kept = -1;
            fclose(in);
        }
    }
    if (kept < 0) kept = ext4KeptClusters(st.st_dev);
    // Intended: where neither can be read, what root may use counts as all of it.
    if (kept < 0) kept = 0;
    return fs.f_bfree > (unsigned long long)kept ? fs.f_bfree - kept : 0;
}

// The way a write would take, by the write's own gates (selectionTemporaryBlock,
// selectionInPlaceBlock) and the medium's state.
void checkWrite(VaultReport &r)
{
    const std::string file = SelectionFileOf(r.top), temp = SelectionTempOf(r.top);
    struct statvfs fs;
    bool readOnly = statvfs(r.store.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY);
    readOnly = readOnly || access(r.store.c_str(), W_OK) != 0;
    // The menu writes as root, who may use the blocks and inodes kept back for root.
    bool full = !readOnly && (rootWritableBlocks(r.store, fs) == 0 || fs.f_ffree == 0);
    if (readOnly) {
        r.writeWay = "not at all";
        r.writeWhy = "the medium is read-only";
        r.problems.push_back(r.writeWhy + ": the selection cannot be written, and the box boots "
                                          "the same entry every time");
        return;
    }
    SelectionBlock tempBlock = selectionTemporaryBlock(temp);
    if (!full && tempBlock == selectionWayOpen) {
        r.writeWay = "temporary file";
        return;
    }
    const std::string why =
        full ? "the medium is full" : shutBy(tempBlock, paths::selectionTempName);
    std::string shut = shutBy(selectionInPlaceBlock(file), "the selection file");
    // On a full medium only cutting the old file frees the block the name needs.
    if (shut.empty() && full && r.selectionFile == "missing")
        shut = "there is no selection file to cut for room";
    if (shut.empty()) {
        r.writeWay = "in place";
        r.writeWhy = why;
        r.problems.push_back(why + ": the selection is written into the selection file itself, "
                                   "which a power cut during the write can leave empty");
    } else {
        r.writeWay = "not at all";
        r.writeWhy = why + ", and " + shut;
        r.problems.push_back(r.writeWhy + ": the selection cannot be written");
    }
}

} // namespace

std::string vaultShown(const std::string &name)
{
    bool plain = !name.empty();
    for (unsigned char c : name)
        plain = plain && c > ' ' && c < 0x7f && c != '"' && c != '\\';
    if (plain) return name;
    std::string out = "\"";
    const unsigned char *s = (const unsigned char *)name.data();
    for (size_t i = 0; i < name.size();) {
        unsigned code = 0;
        size_t len = utf8Char(s + i, name.size() - i, &code);
        if (len == 0 || control(code)) {
            // Each byte of a control or of what is not UTF-8, so the bytes can be told.
            for (size_t end = i + (len ? len : 1); i < end; i++) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", s[i]);
                out += s[i] == '\n' ? "\\n" : s[i] == '\t' ? "\\t" : esc;
            }
            continue;
        }
        if (code == '"' || code == '\\') out += '\\';
        out.append((const char *)s + i, len);
        i += len;
    }
    return out + "\"";
}

bool VaultReport::troubled() const
{
    if (!problems.empty()) return true;
    for (const VaultEntry &e : entries)
        if (!e.problems.empty()) return true;
    return false;
}

namespace
{

// What booting the entry starts: the boot's own decision, then whether the
// image's init starts once the root has changed, judged as the kernel will
// (the boot itself never looks at that: when the exec fails it starts the
// flash's init).
void predictBoot(const std::string &top, const bool mediaPlaces[], VaultEntry &e)
{
    const BootDecision d = DecideBoot(e.name, top, mediaPlaces);
    e.staysInside = d.inside;
    if (d.target != bootImage) {
        e.boots = "flash";
        e.problems.push_back((e.name == flashName ? std::string("named like the flash") : d.why) +
                             ": choosing it boots the flash");
        return;
    }
    static const ElfFacts machine = BoxMachine();
    const InitVerdict v = JudgeInitStart(d.image, paths::realInit, machine);
    e.initWhy = v.why;
    if (v.start == initStarts) {
        e.boots = "image";
        return;
    }
    e.init = v.start == initCannotStart ? "cannot start" : "unknown";
    e.boots = v.start == initCannotStart ? "flash" : "unknown";
    e.problems.push_back(v.start == initCannotStart
                             ? vaultShown(v.why) + ": the flash's init starts instead"
                             : "whether its init starts cannot be told: " + vaultShown(v.why));
}

} // namespace

VaultReport vaultRead(const std::string &top, const bool mediaPlaces[])
{
    VaultReport r;
    r.top = top;
    while (r.top.size() > 1 && r.top.back() == '/')
        r.top.pop_back();
    r.store = StoreFolderOf(r.top);
    struct stat st;
    r.found = stat(r.store.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!r.found) return r;

    std::vector<std::string> names;
    storeList(r.store, &names, &r.leftOut);
    for (const std::string &name : r.leftOut)
        r.problems.push_back(vaultShown(name) + " is never offered: the name holds a line end");

    char slot[infoSlotSize] = {};
    if (FILE *in = OpenStoreFile(VersionFileOf(r.top).c_str())) {
        versionLineRead(in, slot);
        fclose(in);
    }
    r.version = slot;
    char slots[infoSlotCount][infoSlotSize] = {};
    for (int i = infoKernel; i <= infoSecondStage; i++)
        snprintf(slots[i], infoSlotSize, "[ n/a ]");
    if (FILE *in = fopen(paths::packageStatus, "r")) {
        packageVersionsRead(in, slots);
        fclose(in);
    }
    for (int i = 0; i < 3; i++)
        r.packages[i] = slots[infoKernel + i];

    int preselected = 0;
    checkSelection(r, names, &preselected);
    checkWrite(r);

    for (size_t i = 0; i < names.size(); i++) {
        VaultEntry e;
        e.row = (int)i;
        e.name = names[i];
        e.shown = (int)i < shownEntries;
        e.preselected = (int)i == preselected;
        if (i > 0) predictBoot(r.top, mediaPlaces, e);
        if (!e.shown)
            e.problems.push_back("never shown: the menu shows the first " +
                                 std::to_string(shownEntries) + " entries");
        r.entries.push_back(e);
    }
    if (preselected >= 0 && preselected < (int)r.entries.size())
        r.selectionBoots = r.entries[preselected].boots;
    return r;
}

int vaultEntryIndex(const VaultReport &report, const std::string &name)
{
    for (const VaultEntry &e : report.entries)
        if (e.shown && e.name == name) return e.row;
    return -1;
}

std::string vaultListText(const VaultReport &r)
{
    std::string out = "store " + vaultShown(r.store) + "\n";
    // The version line keeps the version file's line end, as the menu shows it.
    std::string version = r.version;
    while (!version.empty() && (version.back() == ' ' || version.back() == '\n'))
        version.pop_back();
    if (!version.empty()) out += version + "\n";
    for (int i = 0; i < 3; i++)
        out += std::string(infoPackageLabels[i]) + " " + r.packages[i] + "\n";
    out += "row  name\n";
    for (const VaultEntry &e : r.entries) {
        char row[16];
        snprintf(row, sizeof row, e.shown ? "%3d" : "  -", e.row);
        out += std::string(row) + (e.preselected ? " * " : "   ") + vaultShown(e.name);
        if (e.preselected) out += "  (pre-selected)";
        if (!e.shown) out += "  (never shown: after the tenth entry)";
        out += "\n";
    }
    for (const std::string &name : r.leftOut)
        out += "  -   " + vaultShown(name) + "  (never offered: the name holds a line end)\n";
    return out;
}

std::string vaultCheckText(const VaultReport &r)
{
    std::string out = "store " + vaultShown(r.store) + "\n";
    out += "selection file: " + r.selectionFile;
    if (r.selectionFile == "regular") out += ", names " + vaultShown(r.selectionName);
    out += "\nwriting the selection: " + r.writeWay + "\n";
    for (const VaultEntry &e : r.entries)
        if (e.preselected && e.row > 0)
            out += "next boot without a key: " + vaultShown(e.name) + ", " +
                   (e.boots == "image"     ? std::string("which boots as chosen")
                    : e.boots == "unknown" ? std::string("whose init may not start")
                                           : std::string("which boots the flash instead")) +
                   "\n";
    for (const VaultEntry &e : r.entries) {
        char row[16];
        snprintf(row, sizeof row, e.shown ? "%3d" : "  -", e.row);
        out += std::string(row) + "  " + vaultShown(e.name) + ": ";
        out += e.row == 0             ? std::string("boots the flash")
               : e.boots == "image"   ? std::string("boots as chosen")
               : e.boots == "unknown" ? std::string("boots as chosen or the flash, unknown")
                                      : std::string("boots the flash instead");
        out += "\n";
        for (const std::string &p : e.problems)
            out += "       problem: " + p + "\n";
    }
    for (const std::string &p : r.problems)
        out += "problem: " + p + "\n";
    out += r.troubled() ? "problems found\n" : "every entry boots as chosen\n";
    return out;
}

std::string vaultJson(const VaultReport &r, bool check)
{
    std::string out =
        "{\"store\": " + json(r.store) + ", \"found\": " + (r.found ? "true" : "false");
    if (r.found) {
        out += ", \"version\": " + json(r.version) +
               ", \"packages\": " + jsonList({r.packages[0], r.packages[1], r.packages[2]});
        out += ", \"selection\": {\"file\": " + json(r.selectionFile) + ", " +
               jsonName("name", r.selectionName) + ", " + jsonName("boots", r.bootSelection) +
               ", \"nextBoot\": " + json(r.selectionBoots) + "}";
        out += ", \"entries\": [";
        for (size_t i = 0; i < r.entries.size(); i++) {
            const VaultEntry &e = r.entries[i];
            out += std::string(i ? ", " : "") + "{\"row\": " + std::to_string(e.row) + ", " +
                   jsonName("name", e.name) + ", \"shown\": " + (e.shown ? "true" : "false") +
                   ", \"preselected\": " + (e.preselected ? "true" : "false");
            if (check)
                out += std::string(", \"init\": ") + json(e.init) +
                       ", \"initWhy\": " + json(e.initWhy) +
                       ", \"inside\": " + (e.staysInside ? "true" : "false") +
                       ", \"boots\": " + json(e.boots) + ", \"problems\": " + jsonList(e.problems);
            out += "}";
        }
        out += "], \"leftOut\": " + jsonList(r.leftOut, true);
        if (check)
            out += ", \"write\": " + json(r.writeWay) + ", \"problems\": " + jsonList(r.problems) +
                   ", \"ok\": " + (r.troubled() ? "false" : "true");
    }
    return out + "}\n";
}
