#include "vault.h"

#include "bootinit.h"
#include "bootrules.h"
#include "menurules.h"
#include "paths.h"
#include "store.h"
#include "storefile.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{

const char *const packageLabels[] = {"Linux kernel version", "Dreambox drivers version",
                                     "Dreambox secondstage version"};

// The image's init as the boot selector starts it after the change of root:
// an absolute link there leads to a place inside the image.
bool initExecutable(const std::string &image)
{
    std::string init = image + paths::realInit;
    char target[4096];
    ssize_t n = readlink(init.c_str(), target, sizeof target - 1);
    if (n > 0 && target[0] == '/') init = image + std::string(target, (size_t)n);
    struct stat st;
    return stat(init.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(init.c_str(), X_OK) == 0;
}

// A name printed for a person: as it is when every byte is printable,
// otherwise in double quotes with C escapes.
std::string shown(const std::string &name)
{
    bool plain = !name.empty();
    for (unsigned char c : name)
        plain = plain && c > ' ' && c < 0x7f && c != '"' && c != '\\';
    if (plain) return name;
    std::string out = "\"";
    for (unsigned char c : name) {
        char esc[8];
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + (char)c;
        else if (c < ' ' || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else
            out += (char)c;
    }
    return out + "\"";
}

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 when invalid.
size_t utf8Length(const unsigned char *s, size_t n)
{
    size_t len = s[0] < 0x80             ? 1
                 : (s[0] & 0xe0) == 0xc0 ? 2
                 : (s[0] & 0xf0) == 0xe0 ? 3
                 : (s[0] & 0xf8) == 0xf0 ? 4
                                         : 0;
    if (len == 0 || len > n || (len == 2 && s[0] < 0xc2)) return 0;
    for (size_t i = 1; i < len; i++)
        if ((s[i] & 0xc0) != 0x80) return 0;
    return len;
}

// A JSON string; bytes that are not UTF-8 come out as \u00XX.
std::string json(const std::string &text)
{
    std::string out = "\"";
    const unsigned char *s = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        char esc[8];
        size_t len = utf8Length(s + i, n - i);
        if (c == '"' || c == '\\') {
            out += std::string("\\") + (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < ' ' || len == 0) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.append((const char *)s + i, len);
            i += len;
            continue;
        }
        i++;
    }
    return out + "\"";
}

std::string jsonList(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? ", " : "") + json(items[i]);
    return out + "]";
}

// Reads the selection file once, by both programs' rules (the menu's and the
// boot selector's lines have different lengths), and judges it.
void checkSelection(VaultReport &r, const std::vector<std::string> &names, int *preselected)
{
    const std::string file = r.store + "/.quillon";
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
        r.notes.push_back("the selection file is empty: the menu pre-selects Flash");
    else if (*preselected == 0 && r.selectionName != flashEntry) {
        bool listed = false;
        for (const std::string &n : names)
            listed = listed || n == r.selectionName;
        r.problems.push_back(
            "the selection names " + shown(r.selectionName) +
            (listed ? ", which the menu does not show" : ", which is not an entry") +
            ": the menu pre-selects Flash");
    }
}

void checkWrite(VaultReport &r)
{
    const std::string temp = r.store + "/.quillon.new";
    struct statvfs fs;
    bool readOnly = statvfs(r.store.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY);
    readOnly = readOnly || access(r.store.c_str(), W_OK) != 0;
    bool full = !readOnly && (fs.f_bavail == 0 || fs.f_favail == 0);
    struct stat st;
    bool blocked = lstat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (readOnly) {
        r.writeWay = "not at all";
        r.problems.push_back("the medium is read-only: the menu cannot write the selection, "
                             "and the box boots the same entry every time");
        return;
    }
    if (!full && !blocked) {
        r.writeWay = "temporary file";
        return;
    }
    const std::string why = full ? "the medium is full" : "a folder stands at .quillon.new";
    if (r.selectionFile == "regular" || (r.selectionFile == "missing" && !full)) {
        r.writeWay = "in place";
        r.notes.push_back(why + ": the menu rewrites the selection file in place");
    } else {
        r.writeWay = "not at all";
        r.problems.push_back(why + ", and the selection file cannot be rewritten in place: "
                                   "the menu cannot write the selection");
    }
}

} // namespace

bool VaultReport::troubled() const
{
    if (!problems.empty()) return true;
    for (const VaultEntry &e : entries)
        if (!e.problems.empty()) return true;
    return false;
}

VaultReport vaultRead(const std::string &top, const bool mediaPlaces[])
{
    VaultReport r;
    r.top = top;
    while (r.top.size() > 1 && r.top.back() == '/')
        r.top.pop_back();
    r.store = r.top + "/Qvault";
    struct stat st;
    r.found = stat(r.store.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!r.found) return r;

    std::vector<std::string> names;
    storeList(r.store, &names, &r.leftOut);
    for (const std::string &name : r.leftOut)
        r.problems.push_back(shown(name) + " is never offered: the name holds a line end");

    char slot[infoSlotSize] = {};
    if (FILE *in = OpenStoreFile((r.store + "/.version").c_str())) {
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
        if (i > 0) {
            const std::string image = r.store + "/" + e.name;
            e.hasInit = initExecutable(image);
            e.staysInside = HandoffStaysInside(image, r.top, mediaPlaces);
            // Choosing a folder named "Flash" writes the flash's own name.
            bool named = e.name != flashEntry && IsImageName(e.name);
            e.boots = named && e.hasInit && e.staysInside ? "image" : "flash";
            if (!named) e.problems.push_back("named like the flash: choosing it boots the flash");
            if (!e.staysInside)
                e.problems.push_back("a mount point leads out of the image: the flash boots "
                                     "instead");
            else if (!e.hasInit)
                e.problems.push_back("no executable /sbin/init.sysvinit: the flash's init "
                                     "starts instead");
        }
        if (!e.shown)
            e.problems.push_back("never shown: the menu shows the first " +
                                 std::to_string(shownEntries) + " entries");
        r.entries.push_back(e);
    }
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
    std::string out = "store " + r.store + "\n";
    // The version line keeps the version file's line end, as the menu shows it.
    std::string version = r.version;
    while (!version.empty() && (version.back() == ' ' || version.back() == '\n'))
        version.pop_back();
    if (!version.empty()) out += version + "\n";
    for (int i = 0; i < 3; i++)
        out += std::string(packageLabels[i]) + ": " + r.packages[i] + "\n";
    out += "row  name\n";
    for (const VaultEntry &e : r.entries) {
        char row[16];
        snprintf(row, sizeof row, e.shown ? "%3d" : "  -", e.row);
        out += std::string(row) + (e.preselected ? " * " : "   ") + shown(e.name);
        if (e.preselected) out += "  (pre-selected)";
        if (!e.shown) out += "  (never shown: after the tenth entry)";
        out += "\n";
    }
    for (const std::string &name : r.leftOut)
        out += "  -   " + shown(name) + "  (never offered: the name holds a line end)\n";
    return out;
}

std::string vaultCheckText(const VaultReport &r)
{
    std::string out = "store " + r.store + "\n";
    out += "selection file: " + r.selectionFile;
    if (r.selectionFile == "regular") out += ", names " + shown(r.selectionName);
    out += "\nwriting the selection: " + r.writeWay + "\n";
    for (const VaultEntry &e : r.entries) {
        char row[16];
        snprintf(row, sizeof row, e.shown ? "%3d" : "  -", e.row);
        out += std::string(row) + "  " + shown(e.name) + ": ";
        out += e.row == 0           ? std::string("boots the flash")
               : e.boots == "image" ? std::string("boots as chosen")
                                    : std::string("boots the flash instead");
        out += "\n";
        for (const std::string &p : e.problems)
            out += "       problem: " + p + "\n";
    }
    for (const std::string &n : r.notes)
        out += "note: " + n + "\n";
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
        out += ", \"selection\": {\"file\": " + json(r.selectionFile) +
               ", \"name\": " + json(r.selectionName) + ", \"boots\": " + json(r.bootSelection) +
               "}";
        out += ", \"entries\": [";
        for (size_t i = 0; i < r.entries.size(); i++) {
            const VaultEntry &e = r.entries[i];
            out += std::string(i ? ", " : "") + "{\"row\": " + std::to_string(e.row) +
                   ", \"name\": " + json(e.name) + ", \"shown\": " + (e.shown ? "true" : "false") +
                   ", \"preselected\": " + (e.preselected ? "true" : "false");
            if (check)
                out += std::string(", \"init\": ") + (e.hasInit ? "true" : "false") +
                       ", \"inside\": " + (e.staysInside ? "true" : "false") +
                       ", \"boots\": " + json(e.boots) + ", \"problems\": " + jsonList(e.problems);
            out += "}";
        }
        out += "], \"leftOut\": " + jsonList(r.leftOut);
        if (check)
            out += ", \"write\": " + json(r.writeWay) + ", \"notes\": " + jsonList(r.notes) +
                   ", \"problems\": " + jsonList(r.problems) +
                   ", \"ok\": " + (r.troubled() ? "false" : "true");
    }
    return out + "}\n";
}
