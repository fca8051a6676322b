// The box package: packed from the box build by scripts/package-ipk.sh,
// unpacked here with ar and tar. It holds the stripped mipsel programs at
// the plug-in's fixed paths, with their modes, its control fields, and no
// maintainer scripts, so installing it does not activate bootinit.
#include "bootinit/paths.h"
#include "files.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

std::string contribDir()
{
    std::string menu = paths::menuProgram;
    return menu.substr(0, menu.rfind('/'));
}

// True when the ELF file is a 32-bit little-endian MIPS program without a
// symbol table (stripped); why not in *why.
bool strippedMipsel(const std::string &path, std::string *why)
{
    const std::string bytes = sim_slurp(path);
    Elf32_Ehdr h;
    if (bytes.size() < sizeof h) return *why = "too short", false;
    memcpy(&h, bytes.data(), sizeof h);
    if (memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS32 ||
        h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != EM_MIPS)
        return *why = "not a 32-bit little-endian MIPS ELF file", false;
    if (h.e_shoff + (size_t)h.e_shnum * sizeof(Elf32_Shdr) > bytes.size() ||
        h.e_shstrndx >= h.e_shnum)
        return *why = "section headers out of the file", false;
    std::vector<Elf32_Shdr> sections(h.e_shnum);
    memcpy(sections.data(), bytes.data() + h.e_shoff, h.e_shnum * sizeof(Elf32_Shdr));
    const Elf32_Shdr &names = sections[h.e_shstrndx];
    for (const Elf32_Shdr &s : sections) {
        if (names.sh_offset + s.sh_name >= bytes.size()) continue;
        std::string name = bytes.c_str() + names.sh_offset + s.sh_name;
        if (name == ".symtab" || name.rfind(".debug", 0) == 0)
            return *why = "has " + name + ": not stripped", false;
    }
    return true;
}

class Package : public ::testing::Test
{
  protected:
    static std::string dir, ipk, packError;

    static void SetUpTestSuite()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/package-test.XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            packError = "no temporary folder";
            return;
        }
        dir = tmpl;
        int status = -1;
        std::string out = sim_command(
            "QUILLON_IPK_PREBUILT=1 BUILD_MIPSEL=" + sim_shell_quote(TARGET_BUILD) + " sh " +
                sim_shell_quote(PACKAGE_SCRIPT) + " " + sim_shell_quote(dir) + " 2>&1",
            &status);
        if (status != 0) packError = "scripts/package-ipk.sh failed: " + out;
        ipk = dir + "/quillon-boot_" PROJECT_VERSION_TEXT "_mipsel.ipk";
    }
    static void TearDownTestSuite()
    {
        int status;
        if (!dir.empty()) sim_command("rm -rf " + sim_shell_quote(dir), &status);
    }
    void SetUp() override { ASSERT_EQ(packError, ""); }

    // Output of a command run in the package's folder; fails the test on error.
    std::string run(const std::string &command)
    {
        int status = -1;
        std::string out = sim_command("cd " + sim_shell_quote(dir) + " && " + command, &status);
        EXPECT_EQ(status, 0) << command << ": " << out;
        return out;
    }
    std::string member(const std::string &name)
    {
        return "ar p " + sim_shell_quote(ipk) + " " + name;
    }
};

std::string Package::dir, Package::ipk, Package::packError;

TEST_F(Package, IsAnArArchiveOfTheThreeMembersInOrder)
{
    EXPECT_EQ(run("ar t " + sim_shell_quote(ipk)), "debian-binary\ncontrol.tar.gz\ndata.tar.gz\n");
    EXPECT_EQ(run(member("debian-binary")), "2.0\n");
}

TEST_F(Package, ControlFields)
{
    EXPECT_EQ(run(member("control.tar.gz") + " | tar tzf -"), "./\n./control\n")
        << "the control archive holds the control file alone: no maintainer scripts";
    std::map<std::string, std::string> fields;
    std::string last;
    for (const std::string &line :
         lines(run(member("control.tar.gz") + " | tar xzOf - ./control"))) {
        if (!line.empty() && line[0] == ' ') {
            fields[last] += "\n" + line;
            continue;
        }
        size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        last = line.substr(0, colon);
        fields[last] = line.substr(colon + 2);
    }
    const std::pair<const char *, const char *> expected[] = {
        {"Package", "quillon-boot"},
        {"Version", PROJECT_VERSION_TEXT},
        {"Architecture", "mipsel"},
    };
    for (const auto &field : expected)
        EXPECT_EQ(fields[field.first], field.second) << field.first;
    EXPECT_NE(fields["Description"].find('\n'), std::string::npos)
        << "a summary line and a longer text: " << fields["Description"];
}

// The box feeds' package of each shared library a program may need.
const std::map<std::string, std::string> feedPackages = {
    {"libc.so.6", "libc6"},
    {"libm.so.6", "libc6"},
    {"ld.so.1", "libc6"},
    {"libgcc_s.so.1", "libgcc1"},
    {"libstdc++.so.6", "libstdc++6"},
    {"libfreetype.so.6", "libfreetype6"},
    {"libpng16.so.16", "libpng16-16"},
    {"libz.so.1", "libz1"},
};

TEST_F(Package, DependsCoversEveryLibraryTheProgramsNeed)
{
    std::string depends;
    for (const std::string &line : lines(run(member("control.tar.gz") + " | tar xzOf - ./control")))
        if (line.rfind("Depends: ", 0) == 0) depends = ", " + line.substr(9) + ",";
    ASSERT_NE(depends, "") << "no Depends field";
    run("mkdir -p needed && " + member("data.tar.gz") + " | tar xzf - -C needed");
    size_t libraries = 0;
    for (const char *program : {"bootinit", "quisel", "qvault"}) {
        const std::string path = "needed" + contribDir() + "/" + program;
        for (const std::string &line : lines(run("readelf -d " + sim_shell_quote(path)))) {
            size_t at = line.find("Shared library: [");
            if (at == std::string::npos) continue;
            std::string soname = line.substr(at + 17, line.find(']', at) - at - 17);
            libraries++;
            auto package = feedPackages.find(soname);
            ASSERT_NE(package, feedPackages.end()) << program << " needs " << soname;
            EXPECT_NE(depends.find(" " + package->second + ","), std::string::npos)
                << program << " needs " << soname << " of " << package->second
                << "; Depends:" << depends;
        }
    }
    EXPECT_GE(libraries, 5u) << "readelf found no libraries";
}

TEST_F(Package, DataHoldsTheStrippedProgramsBesideEachOther)
{
    std::set<std::string> files;
    for (const std::string &line : lines(run(member("data.tar.gz") + " | tar tvzf -"))) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        fields >> mode >> owner >> size >> date >> time >> name;
        EXPECT_EQ(owner, "0/0") << line;
        EXPECT_EQ(mode, mode[0] == 'd' ? "drwxr-xr-x" : "-rwxr-xr-x") << line;
        if (mode[0] != 'd') files.insert(name);
    }
    const std::string contrib = "." + contribDir();
    EXPECT_EQ(files, (std::set<std::string>{contrib + "/bootinit", contrib + "/quisel",
                                            contrib + "/qvault"}))
        << "nothing where the kernel looks for init";
    run("mkdir data && " + member("data.tar.gz") + " | tar xzf - -C data");
    for (const char *program : {"bootinit", "quisel", "qvault"}) {
        std::string why;
        EXPECT_TRUE(strippedMipsel(dir + "/data" + contribDir() + "/" + program, &why))
            << program << ": " << why;
    }
}

} // namespace
