// The boot selector's pure pieces: trimming, the reading rules, the quoting
// and the command lines it hands to the shell.
#include "bootinit.h"
#include "bootrules.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

// A stream over the given bytes (fmemopen works on a copy we keep alive).
struct Stream {
    // The stream reads this copy in place, so it lives as a member until the destructor closes the
    // stream.
    std::string bytes;
    FILE *file;
    explicit Stream(const std::string &text) : bytes(text)
    {
        // Empty text opens /dev/null instead, so the reader still gets a stream at end of file
        // rather than depending on fmemopen with a size of zero.
        file = bytes.empty() ? fopen("/dev/null", "r") : fmemopen(&bytes[0], bytes.size(), "r");
    }
    ~Stream() { fclose(file); }
};

// The cases show that only the first line feed goes, wherever it is (a\nb\n gives ab\n), while
// carriage returns, spaces and tabs stay.
TEST(StrTrim, RemovesOnlyTheFirstLineFeed)
{
    const struct {
        const char *in, *out;
    } cases[] = {{"img1\n", "img1"},     {"img1", "img1"},           {"\n", ""}, {"a\nb\n", "ab\n"},
                 {"img1\r\n", "img1\r"}, {" img 1\t\n", " img 1\t"}, {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(Str_trim(c.in), c.out) << c.in;
}

// Only the first line counts. An empty first line gives Flash even when a second line follows, the
// case of flash is kept, a line without a line feed is taken whole, and 300 characters are cut to
// 255.
TEST(BootSelection, FirstLineWithoutItsLineFeed)
{
    const std::string longName(300, 'x');
    const struct {
        std::string content, selection;
    } cases[] = {
        {"img1\n", "img1"},
        {"img1", "img1"},
        {"img1\nimg2\n", "img1"},
        {"img1\r\n", "img1\r"},
        {"", "Flash"},
        {"\n", "Flash"},
        {"\nimg2\n", "Flash"},
        {"flash\n", "flash"},
        {" spaced name\t\n", " spaced name\t"},
        {longName, longName.substr(0, 255)},
    };
    for (const auto &c : cases) {
        // A fresh stream per case, so each read starts at the first byte.
        Stream s(c.content);
        EXPECT_EQ(ReadBootSelection(s.file), c.selection) << c.content;
    }
    // A null stream falls back to Flash as well.
    EXPECT_EQ(ReadBootSelection(nullptr), "Flash");
}

// The cases show a plain search for /proc anywhere in a line: a mount under /media/x/proc and even
// /procedure count, /pro c does not, and empty text means not mounted.
TEST(ProcTest, AnyLineNamingProc)
{
    const struct {
        const char *mounts;
        bool mounted;
    } cases[] = {
        {"proc /proc proc rw 0 0\n", true},
        {"rootfs / rootfs rw 0 0\nsysfs /sys sysfs rw 0 0\n", false},
        {"rootfs / rootfs rw 0 0\nnone /media/x/proc tmpfs rw 0 0\n", true},
        {"/procedure\n", true},
        {"/pro c\n", false},
        {"", false},
    };
    for (const auto &c : cases) {
        Stream s(c.mounts);
        EXPECT_EQ(ProcIsMounted(s.file), c.mounted) << c.mounts;
    }
}

// Letters, digits, slash, dot, dash and underscore stay bare. Any other byte, even a single $,
// backslash, tab or byte above 0x7f, puts the whole piece in single quotes, with each quote inside
// written as '\'', and an empty piece becomes ''.
TEST(ShellWord, PlainPiecesStayAndOthersAreQuoted)
{
    const struct {
        const char *piece, *word;
    } cases[] = {
        {"img1", "img1"},
        {"/media/quillon/Qvault/My-Image_2.0", "/media/quillon/Qvault/My-Image_2.0"},
        {"-rf", "-rf"},
        {"my img", "'my img'"},
        {"it's", "'it'\\''s'"},
        {"$(touch /x)", "'$(touch /x)'"},
        // Plain but for one byte the shell expands.
        {"img$HOME", "'img$HOME'"},
        {"a\\x20b", "'a\\x20b'"},
        {"tab\there", "'tab\there'"},
        {"\xe4\xf6", "'\xe4\xf6'"},
        {"", "''"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShellWord(c.piece), c.word) << c.piece;
}

// Each piece goes through a real /bin/sh via popen and must come back byte for byte, newlines,
// quotes and bytes above 0x7f included.
TEST(ShellWord, ShellReadsEveryPieceBackLiterally)
{
    std::string hostile = " \t'\"\\$`;&|<>()*?[]~#!-\x80\xff=%{}^";
    for (const std::string &piece :
         {hostile, std::string("-n"), std::string("''"), std::string("a'b'c"), std::string("x\ny"),
          std::string("img$HOME")}) {
        // printf with a %s format writes its argument unchanged, so any difference from the piece
        // comes from how the shell read the word; -n is only an argument here, not the format.
        std::string command = "printf %s " + ShellWord(piece);
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string got;
        char buf[256];
        size_t n;
        // Read until end of file in 256-byte chunks; pclose then waits for the shell.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            got.append(buf, n);
        pclose(p);
        EXPECT_EQ(got, piece) << command;
    }
}

// A valid name is anything that could be one directory entry: leading dots, spaces and Flash are
// fine, while ., .., empty and any name holding a slash are rejected.
TEST(ImageName, OnlyDirectoryEntryNames)
{
    const struct {
        const char *name;
        bool ok;
    } cases[] = {{"img1", true},  {".hidden", true}, {"...", true}, {"my img", true},
                 {"Flash", true}, {".", false},      {"..", false}, {"", false},
                 {"a/b", false},  {"../..", false},  {"/", false}};
    for (const auto &c : cases)
        EXPECT_EQ(IsImageName(c.name), c.ok) << c.name;
}

TEST(CommandLines, BootSequence)
{
    EXPECT_EQ(ProcCommands(),
              (std::vector<std::string>{"/bin/mount -t proc proc /proc > /dev/null 2>&1",
                                        "/bin/mount -t sysfs sysfs /sys > /dev/null 2>&1",
                                        "/sbin/depmod -Ae > /dev/null 2>&1"}));
    EXPECT_EQ(UdevCommand(), "/etc/init.d/udev start > /dev/null 2>&1");
    EXPECT_EQ(ModuleCommands(), (std::vector<std::string>{
                                    "modprobe dreambox_keyboard", "modprobe fp", "modprobe bcm7400",
                                    "cat /etc/videomode > /proc/stb/video/videomode"}));
    EXPECT_EQ(LogoCommand("/usr/share/bootlogo.mvi"),
              "/usr/bin/showiframe /usr/share/bootlogo.mvi > /dev/null 2>&1");
    EXPECT_EQ(MountProbeCommand("/dev/disk/by-uuid/0a1b-C2_d.e"),
              "mount /dev/disk/by-uuid/0a1b-C2_d.e /media/quillon > /dev/null 2>&1");
    EXPECT_EQ(UmountProbeCommand("/dev/disk/by-uuid/0a1b-C2_d.e"),
              "umount /dev/disk/by-uuid/0a1b-C2_d.e /media/quillon > /dev/null 2>&1");
    // A by-uuid name with a backslash escape is quoted whole, as ShellWord does, while the earlier
    // one with dash, dot and underscore stays bare.
    EXPECT_EQ(MountProbeCommand("/dev/disk/by-uuid/a\\x20b"),
              "mount '/dev/disk/by-uuid/a\\x20b' /media/quillon > /dev/null 2>&1");
}

TEST(CommandLines, HandOff)
{
    // One flag per media place, in order; a true flag gets that place a bind of the store in the
    // image.
    const bool none[6] = {false, false, false, false, false, false};
    const bool hddUsb[6] = {false, false, true, true, false, false};
    const std::string img = "/media/quillon/Qvault/img1";
    // Binds every image gets after the logo: the three system folders, then the image's
    // media/quillon removed and remade with errors discarded, then the mount point bound onto it.
    const std::vector<std::string> common = {
        "/bin/mount -o bind /dev " + img + "/dev",
        "/bin/mount -o bind /proc " + img + "/proc",
        "/bin/mount -o bind /sys " + img + "/sys",
        "rm " + img + "/media/quillon > /dev/null 2>&1",
        "mkdir " + img + "/media/quillon > /dev/null 2>&1",
        "/bin/mount -o bind /media/quillon " + img + "/media/quillon",
    };
    // With the second argument true the logo comes from the image's /usr/share; the plain image
    // path is left unquoted.
    std::vector<std::string> expect = {"/usr/bin/showiframe " + img + "/usr/share/bootlogo.mvi"};
    expect.insert(expect.end(), common.begin(), common.end());
    EXPECT_EQ(HandoffCommands("img1", true, none), expect);

    // false switches the logo to /boot, and the flags at indexes 2 and 3 add binds at /media/hdd
    // and /media/usb after the common ones.
    expect[0] = "/usr/bin/showiframe " + img + "/boot/bootlogo.mvi";
    expect.push_back("/bin/mount -o bind /media/quillon " + img + "/media/hdd");
    expect.push_back("/bin/mount -o bind /media/quillon " + img + "/media/usb");
    EXPECT_EQ(HandoffCommands("img1", false, hddUsb), expect);

    const bool all[6] = {true, true, true, true, true, true};
    // Six places give 1 logo line, 6 common binds and 6 place binds, 13 in all. The path with a
    // space is quoted as one piece, and a suffix such as /dev follows the closing quote, which the
    // shell joins into the same word.
    auto quoted = HandoffCommands("a b", false, all);
    ASSERT_EQ(quoted.size(), 13u);
    EXPECT_EQ(quoted[1], "/bin/mount -o bind /dev '/media/quillon/Qvault/a b'/dev");
    EXPECT_EQ(quoted[12],
              "/bin/mount -o bind /media/quillon '/media/quillon/Qvault/a b'/media/usb3");
}

// Within means below dir at a component boundary, so img2 is not within img. A path equal to dir
// counts only with orSame, and / holds /sbin but not itself.
TEST(HandOff, PathWithin)
{
    const struct {
        const char *path, *dir;
        bool orSame, within;
    } cases[] = {
        {"/media/quillon/Qvault/img/dev", "/media/quillon/Qvault/img", false, true},
        {"/media/quillon/Qvault/img", "/media/quillon/Qvault/img", false, false},
        {"/media/quillon/Qvault/img", "/media/quillon/Qvault/img", true, true},
        {"/media/quillon/Qvault/img2/dev", "/media/quillon/Qvault/img", false, false},
        {"/media/quillon/Qvault", "/media/quillon/Qvault/img", true, false},
        {"/sbin", "/media/quillon/Qvault/img", false, false},
        {"/sbin", "/", false, true},
        {"/", "/", false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PathWithin(c.path, c.dir, c.orSame), c.within) << c.path << " in " << c.dir;
}

TEST(HandOff, TargetsAreTheMountPointsAndTheMediaPlacesWithAStore)
{
    // Places 2 and 5 are flagged, so the targets are the three system folders and /media/quillon,
    // then /media/hdd and /media/usb3 in place order.
    bool places[paths::mediaPlaceCount] = {false, false, true, false, false, true};
    EXPECT_EQ(HandoffTargets(places),
              (std::vector<std::string>{"/dev", "/proc", "/sys", "/media/quillon", "/media/hdd",
                                        "/media/usb3"}));
}

// Images in a store folder of their own, with links that stay inside or lead
// out; the store folder stands for the store device's mount point.
TEST(HandOff, StaysInsideOnceLinksAreFollowed)
{
    char tmpl[] = "/tmp/handoff.XXXXXX";
    const std::string store = mkdtemp(tmpl);
    // Unlisted elements are zero, so hdd flags only place 2, /media/hdd.
    bool none[paths::mediaPlaceCount] = {}, hdd[paths::mediaPlaceCount] = {false, false, true};
    const struct {
        const char *what;
        // An empty link path turns the image folder itself into the link.
        std::vector<std::pair<std::string, std::string>> links; // link, target
        const bool *places;
        bool inside;
    } cases[] = {
        {"plain", {}, none, true},
        {"dev to the flash", {{"dev", "/sbin"}}, none, false},
        {"proc up and out", {{"proc", "../../../sbin"}}, none, false},
        {"sys onto the image itself", {{"sys", "."}}, none, false},
        {"dev to a folder inside", {{"dev", "inner"}}, none, true},
        {"dev dangling", {{"dev", "/nonexistent/dev"}}, none, true},
        {"media to the root", {{"media", "/"}}, none, false},
        {"media/quillon dangling, removed and made", {{"media/quillon", "/nowhere"}}, none, true},
        {"media/quillon to the flash", {{"media/quillon", "/tmp"}}, none, false},
        {"media place bound to the flash", {{"media/hdd", "/etc"}}, hdd, false},
        {"media place not bound", {{"media/hdd", "/etc"}}, none, true},
        {"the image is the flash root", {{"", "/"}}, none, false},
        {"the image is another image", {{"", "other"}}, none, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh store: an image with inner, dev, proc, sys and media/hdd
        // folders, and a sibling image named other; img/media/quillon is not made.
        ASSERT_EQ(system(("rm -rf '" + store + "'/* && mkdir -p '" + store + "'/img/inner '" +
                          store + "'/img/dev '" + store + "'/img/proc '" + store + "'/img/sys '" +
                          store + "'/img/media/hdd '" + store + "'/other/dev")
                             .c_str()),
                  0);
        for (const auto &[link, target] : c.links) {
            const std::string path = store + "/img" + (link.empty() ? "" : "/" + link);
            // symlink fails on an existing path, so whatever stands there is removed first.
            ASSERT_EQ(system(("rm -rf '" + path + "'").c_str()), 0);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        // Dangling links, including a dangling media/quillon, count as inside. A link onto the
        // image itself or out of the store does not, and media/hdd pointing to /etc matters only
        // when that place is flagged.
        EXPECT_EQ(HandoffStaysInside(store + "/img", store, c.places), c.inside);
    }
    ASSERT_EQ(system(("rm -rf '" + store + "'").c_str()), 0);
}

TEST(DirectoryTest, OnlyDirectories)
{
    char tmpl[] = "/tmp/dirtest.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/file", link = dir + "/link", dangling = dir + "/dangling";
    fclose(fopen(file.c_str(), "w"));
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", dangling.c_str()), 0);
    // Links are followed, so a link to a folder counts, while a file, a dangling link and a
    // missing path give 0.
    EXPECT_EQ(DirectoryExists(dir.c_str()), 1);
    EXPECT_EQ(DirectoryExists(link.c_str()), 1);
    EXPECT_EQ(DirectoryExists(file.c_str()), 0);
    EXPECT_EQ(DirectoryExists(dangling.c_str()), 0);
    EXPECT_EQ(DirectoryExists((dir + "/missing").c_str()), 0);
    // The entries go first because rmdir only removes an empty folder.
    unlink(file.c_str());
    unlink(link.c_str());
    unlink(dangling.c_str());
    rmdir(dir.c_str());
}

} // namespace

namespace
{

// The store's files by name below the mount point are the fixed paths both
// programs use.
TEST(StoreFiles, NamesBelowTheMountPointAreTheFixedPaths)
{
    // StoreFolderOf gives no trailing slash, while paths::store ends with one.
    EXPECT_EQ(StoreFolderOf(paths::mountPoint) + "/", paths::store);
    EXPECT_EQ(SelectionFileOf(paths::mountPoint), paths::selectionFile);
    EXPECT_EQ(SelectionTempOf(paths::mountPoint), paths::selectionTemp);
    EXPECT_EQ(VersionFileOf(paths::mountPoint), paths::versionFile);
    // Below any other mount point, the selection file is paths::placeSelectionFile appended to it.
    EXPECT_EQ(SelectionFileOf("/media/usb"), std::string("/media/usb") + paths::placeSelectionFile);
}

} // namespace
