// The store tool's reading of stores laid out in plain folders, and what it
// prints for people and for scripts.
#include "vault.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace
{

// The header of a static program for the boxes (32-bit little-endian MIPS),
// as the kernel reads it: with no /sbin/init.sysvinit on this machine, that
// is the box's machine the tool judges images by.
std::string boxProgram()
{
    std::string elf(52, '\0');
    elf.replace(0, 4,
                "\x7f"
                "ELF");
    elf[4] = 1;   // 32-bit
    elf[5] = 1;   // little-endian
    elf[6] = 1;   // version
    elf[16] = 2;  // an executable
    elf[18] = 8;  // MIPS
    elf[28] = 52; // program headers right after the header (none of them)
    elf[42] = 32; // their size
    return elf;
}

struct Folder {
    std::string top;
    Folder()
    {
        char tmpl[] = "/tmp/vault.XXXXXX";
        top = mkdtemp(tmpl);
        mkdir((top + "/Qvault").c_str(), 0755);
    }
    ~Folder() { EXPECT_EQ(system(("rm -rf '" + top + "'").c_str()), 0); }
    void file(const std::string &path, const std::string &text, int mode = 0644) const
    {
        std::ofstream(top + path) << text;
        chmod((top + path).c_str(), mode);
    }
    // An image whose init starts: a script and its interpreter, a box program.
    void image(const std::string &name) const
    {
        const std::string dir = top + "/Qvault/" + name;
        for (const char *d : {"", "/sbin", "/bin", "/dev", "/proc", "/sys", "/media"})
            mkdir((dir + d).c_str(), 0755);
        file("/Qvault/" + name + "/sbin/init.sysvinit", "#!/bin/sh\n", 0755);
        file("/Qvault/" + name + "/bin/sh", boxProgram(), 0755);
    }
};

const bool noPlaces[6] = {};

// The last entry of that name (a folder named "Flash" comes after the flash).
const VaultEntry *entry(const VaultReport &r, const std::string &name)
{
    const VaultEntry *found = nullptr;
    for (const VaultEntry &e : r.entries)
        if (e.name == name) found = &e;
    return found;
}

TEST(Vault, EntriesAndTheirBoots)
{
    Folder f;
    f.image("good");
    f.image("noinit");
    unlink((f.top + "/Qvault/noinit/sbin/init.sysvinit").c_str());
    f.image("absolute");
    unlink((f.top + "/Qvault/absolute/sbin/init.sysvinit").c_str());
    f.file("/Qvault/absolute/sbin/real", "#!/bin/sh\n", 0755);
    // Resolved after the change of root: inside the image.
    ASSERT_EQ(symlink("/sbin/real", (f.top + "/Qvault/absolute/sbin/init.sysvinit").c_str()), 0);
    f.image("leaking");
    rmdir((f.top + "/Qvault/leaking/proc").c_str());
    ASSERT_EQ(symlink("../../../../../../../../sbin", (f.top + "/Qvault/leaking/proc").c_str()), 0);
    f.image("Flash");
    f.image("a\nb");
    f.file("/Qvault/notes", "not an image");
    f.file("/Qvault/.quillon", "good\n");

    VaultReport r = vaultRead(f.top, noPlaces);
    ASSERT_TRUE(r.found);
    ASSERT_EQ(r.entries.size(), 6u); // Flash and five folders; not the file, not "a\nb"
    EXPECT_EQ(r.entries[0].name, "Flash");
    EXPECT_EQ(r.leftOut, std::vector<std::string>{"a\nb"});
    const struct {
        const char *name;
        const char *boots, *init;
        bool inside;
        size_t problems;
    } cases[] = {
        {"good", "image", "starts", true, 0},     {"noinit", "flash", "cannot start", true, 1},
        {"absolute", "image", "starts", true, 0}, {"leaking", "flash", "starts", false, 1},
        {"Flash", "flash", "starts", true, 1},
    };
    for (const auto &c : cases) {
        const VaultEntry *e = entry(r, c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->boots, c.boots) << c.name;
        EXPECT_EQ(e->init, c.init) << c.name;
        EXPECT_EQ(e->staysInside, c.inside) << c.name;
        EXPECT_EQ(e->problems.size(), c.problems) << c.name;
        EXPECT_EQ(e->preselected, e->name == "good") << c.name;
    }
    EXPECT_EQ(r.selectionName, "good");
    EXPECT_EQ(r.bootSelection, "good");
    EXPECT_EQ(r.writeWay, "temporary file");
    EXPECT_TRUE(r.troubled());
    EXPECT_EQ(vaultEntryIndex(r, "good"), entry(r, "good")->row);
    EXPECT_EQ(vaultEntryIndex(r, "a\nb"), -1);
    EXPECT_EQ(vaultEntryIndex(r, "notes"), -1);
}

TEST(Vault, SelectionFileStates)
{
    const struct {
        const char *what;
        const char *content; // null: no file; "DIR": a folder
        const char *state;
        const char *boots;
        bool troubled;
    } cases[] = {
        {"names an entry", "img\n", "regular", "img", false},
        {"empty", "", "regular", "Flash", true},
        {"names no entry", "gone\n", "regular", "gone", true},
        {"missing", nullptr, "missing", "Flash", true},
        {"a folder", "DIR", "not a regular file", "Flash", true},
    };
    for (const auto &c : cases) {
        Folder f;
        f.image("img");
        if (c.content && std::string(c.content) == "DIR")
            mkdir((f.top + "/Qvault/.quillon").c_str(), 0755);
        else if (c.content)
            f.file("/Qvault/.quillon", c.content);
        VaultReport r = vaultRead(f.top, noPlaces);
        EXPECT_EQ(r.selectionFile, c.state) << c.what;
        EXPECT_EQ(r.bootSelection, c.boots) << c.what;
        EXPECT_EQ(r.troubled(), c.troubled) << c.what;
    }
}

TEST(Vault, OnlyTheFirstTenAreShownAndSomethingAtTheTemporaryPath)
{
    Folder f;
    for (int i = 0; i < 11; i++)
        f.image("img" + std::to_string(i));
    f.file("/Qvault/.quillon", "img0");
    mkdir((f.top + "/Qvault/.quillon.new").c_str(), 0755);
    VaultReport r = vaultRead(f.top, noPlaces);
    // The folder at the temporary path is listed like any other.
    ASSERT_EQ(r.entries.size(), 13u);
    EXPECT_NE(entry(r, ".quillon.new"), nullptr);
    EXPECT_TRUE(r.entries[9].shown);
    EXPECT_FALSE(r.entries[10].shown);
    EXPECT_FALSE(r.entries[12].shown);
    EXPECT_EQ(vaultEntryIndex(r, r.entries[12].name), -1);
    EXPECT_EQ(r.writeWay, "in place");
    EXPECT_EQ(r.writeWhy, "a folder stands at .quillon.new");
}

TEST(Vault, NoStore)
{
    Folder f;
    rmdir((f.top + "/Qvault").c_str());
    VaultReport r = vaultRead(f.top, noPlaces);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(vaultJson(r, true), "{\"store\": \"" + f.top + "/Qvault\", \"found\": false}\n");
}

TEST(Vault, TextAndJsonKeepOddNamesApart)
{
    Folder f;
    f.image("plain");
    f.image("tab\there \"q\"");
    f.image("bytes\xff\xc3\xa4");
    f.file("/Qvault/.quillon", "plain");
    VaultReport r = vaultRead(f.top, noPlaces);
    const std::string text = vaultListText(r), json = vaultJson(r, true);
    EXPECT_NE(text.find("* plain  (pre-selected)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"tab\\there \\\"q\\\"\""), std::string::npos) << text;
    EXPECT_NE(json.find("\"name\": \"tab\\u0009here \\\"q\\\"\", \"nameBase64\": "
                        "\"dGFiCWhlcmUgInEi\""),
              std::string::npos)
        << json;
    // A name that is not UTF-8 is only its bytes; UTF-8 passes as text.
    EXPECT_NE(json.find("\"name\": null, \"nameBase64\": \"Ynl0ZXP/w6Q=\""), std::string::npos)
        << json;
    EXPECT_NE(vaultCheckText(r).find("every entry boots as chosen"), std::string::npos);
}

// One escape for every name a person reads: nothing a terminal acts on gets
// through, and no two names look the same.
TEST(Vault, NamesForATerminal)
{
    const struct {
        const char *name, *shown;
    } cases[] = {
        {"backup_2026", "backup_2026"},
        {"two words", "\"two words\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"a\nb\tc", "\"a\\nb\\tc\""},
        {"\x1b[31mred", "\"\\x1b[31mred\""},
        {"\x7f", "\"\\x7f\""},
        {"\xc2\x9b"
         "31m",
         "\"\\xc2\\x9b31m\""},                            // U+009B, a C1 control
        {"\xc3\xbf", "\"\xc3\xbf\""},                     // U+00FF passes
        {"\xff", "\"\\xff\""},                            // the byte FF is not U+00FF
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},          // an encoded surrogate
        {"\xc0\xaf", "\"\\xc0\\xaf\""},                   // an overlong form
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""}, // beyond U+10FFFF
        {"\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""}, // a lead byte above F4
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // U+1F600 passes
        {"cut\xe2\x82", "\"cut\\xe2\\x82\""},             // a sequence cut short
    };
    for (const auto &c : cases)
        EXPECT_EQ(vaultShown(c.name), c.shown) << c.shown;
}

} // namespace
