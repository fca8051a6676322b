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

// Splits command output at newlines, dropping each newline; a final newline adds no empty entry,
// and a last line without one is still kept.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// The folder holding the menu program, used as the folder of all three packed programs.
std::string contribDir()
{
    std::string menu = paths::menuProgram;
    // Cuts at the last slash, so the program's name goes and the leading slash stays; with no
    // slash, rfind gives npos and the whole path comes back.
    return menu.substr(0, menu.rfind('/'));
}

// True when the ELF file is a 32-bit little-endian MIPS program without a
// symbol table (stripped); why not in *why.
bool strippedMipsel(const std::string &path, std::string *why)
{
    // The whole file is read into memory; every header is copied out with memcpy rather than cast
    // in place, so alignment does not matter.
    const std::string bytes = sim_slurp(path);
    Elf32_Ehdr h;
    // The comma operator sets the reason and then returns false, a pattern every check below
    // repeats.
    if (bytes.size() < sizeof h) return *why = "too short", false;
    memcpy(&h, bytes.data(), sizeof h);
    if (memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS32 ||
        h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != EM_MIPS)
        return *why = "not a 32-bit little-endian MIPS ELF file", false;
    // The section header table must lie wholly inside the file, and the section-name table's index
    // must name one of its sections, before either is read; the count is widened to size_t before
    // multiplying.
    if (h.e_shoff + (size_t)h.e_shnum * sizeof(Elf32_Shdr) > bytes.size() ||
        h.e_shstrndx >= h.e_shnum)
        return *why = "section headers out of the file", false;
    std::vector<Elf32_Shdr> sections(h.e_shnum);
    memcpy(sections.data(), bytes.data() + h.e_shoff, h.e_shnum * sizeof(Elf32_Shdr));
    const Elf32_Shdr &names = sections[h.e_shstrndx];
    for (const Elf32_Shdr &s : sections) {
        // A name offset past the end is skipped; reading through c_str stops at the string's
        // terminating null at the latest, so a name never runs beyond the buffer.
        if (names.sh_offset + s.sh_name >= bytes.size()) continue;
        std::string name = bytes.c_str() + names.sh_offset + s.sh_name;
        // Either a symbol table or any section whose name starts with ".debug" counts as
        // unstripped.
        if (name == ".symtab" || name.rfind(".debug", 0) == 0)
            return *why = "has " + name + ": not stripped", false;
    }
    return true;
}

// The symbol versions a program needs of each shared library, read from its
// version needs section (.gnu.version_r, which strip keeps): the dynamic
// linker refuses to start the program when a library lacks one of them.
std::map<std::string, std::set<std::string>> neededVersions(const std::string &path,
                                                            std::string *why)
{
    // Maps each library's file name to the version names needed of it; on a failure the entries
    // gathered so far come back along with the reason.
    std::map<std::string, std::set<std::string>> needs;
    const std::string bytes = sim_slurp(path);
    Elf32_Ehdr h;
    if (bytes.size() < sizeof h) return *why = "too short", needs;
    memcpy(&h, bytes.data(), sizeof h);
    if (h.e_shoff + (size_t)h.e_shnum * sizeof(Elf32_Shdr) > bytes.size())
        return *why = "section headers out of the file", needs;
    std::vector<Elf32_Shdr> sections(h.e_shnum);
    memcpy(sections.data(), bytes.data() + h.e_shoff, h.e_shnum * sizeof(Elf32_Shdr));
    for (const Elf32_Shdr &s : sections) {
        // Only GNU version-need sections are read; a program without one leaves the map empty.
        if (s.sh_type != SHT_GNU_verneed) continue;
        // sh_link names the string table that holds the library and version names, and the section
        // itself must end inside the file.
        if (s.sh_link >= sections.size() || s.sh_offset + (size_t)s.sh_size > bytes.size())
            return *why = "version needs out of the file", needs;
        const Elf32_Shdr &strings = sections[s.sh_link];
        // Looks up a string at an offset in the linked table; an offset beyond the table or the
        // file gives an empty name rather than reading past the buffer.
        auto text = [&](Elf32_Word at) {
            size_t start = strings.sh_offset + (size_t)at;
            if (at >= strings.sh_size || start >= bytes.size()) return std::string();
            return std::string(bytes.c_str() + start);
        };
        // The needs form a chain inside the section: sh_info counts the entries, and each entry's
        // vn_next is the byte distance to the next one.
        size_t entry = s.sh_offset;
        const size_t end = s.sh_offset + s.sh_size;
        for (Elf32_Word i = 0; i < s.sh_info; i++) {
            Elf32_Verneed need;
            if (entry + sizeof need > end) return *why = "version need out of the section", needs;
            memcpy(&need, bytes.data() + entry, sizeof need);
            std::set<std::string> &versions = needs[text(need.vn_file)];
            // vn_aux is measured from the start of its own entry, and each version's vna_next from
            // that version, so aux walks the chain of vn_cnt versions.
            size_t aux = entry + need.vn_aux;
            for (Elf32_Half j = 0; j < need.vn_cnt; j++) {
                Elf32_Vernaux version;
                if (aux + sizeof version > end)
                    return *why = "needed version out of the section", needs;
                memcpy(&version, bytes.data() + aux, sizeof version);
                versions.insert(text(version.vna_name));
                aux += version.vna_next;
            }
            // A zero vn_next marks the last entry, even when sh_info counts more.
            if (need.vn_next == 0) break;
            entry += need.vn_next;
        }
    }
    // The caller asserts that the reason is empty, so a program with no version needs fails rather
    // than passing with nothing to check.
    if (needs.empty()) *why = "no version needs section";
    return needs;
}

// Numbers of a dotted version ("2.34" is {2, 34}); a missing number counts
// as 0, so 11 and 11.0 are the same.
int compareVersions(const std::string &a, const std::string &b)
{
    // Compares number by number: "2.34" against "2.4" finds 2 equal, then 34 above 4, and gives 1;
    // "11" against "11.0" pairs the missing part with "0", both read as 0, and gives 0 once both
    // run out.
    std::istringstream x(a), y(b);
    for (;;) {
        std::string p, q;
        bool inA = (bool)std::getline(x, p, '.');
        bool inB = (bool)std::getline(y, q, '.');
        if (!inA && !inB) return 0;
        unsigned long m = p.empty() ? 0 : std::stoul(p), n = q.empty() ? 0 : std::stoul(q);
        if (m != n) return m < n ? -1 : 1;
    }
}

// The GCC release whose libstdc++ first has each symbol version (the
// libstdc++ manual's ABI history); the box feeds version libstdc++6 by it.
const std::map<std::string, std::string> libstdcxxReleases = {
    {"GLIBCXX_3.4", "3.4"},      {"GLIBCXX_3.4.1", "3.4.1"},  {"GLIBCXX_3.4.2", "3.4.2"},
    {"GLIBCXX_3.4.3", "3.4.3"},  {"GLIBCXX_3.4.4", "4.0"},    {"GLIBCXX_3.4.5", "4.0.1"},
    {"GLIBCXX_3.4.6", "4.0.2"},  {"GLIBCXX_3.4.7", "4.0.3"},  {"GLIBCXX_3.4.8", "4.1.1"},
    {"GLIBCXX_3.4.9", "4.2"},    {"GLIBCXX_3.4.10", "4.3"},   {"GLIBCXX_3.4.11", "4.4"},
    {"GLIBCXX_3.4.12", "4.4.1"}, {"GLIBCXX_3.4.13", "4.4.2"}, {"GLIBCXX_3.4.14", "4.5"},
    {"GLIBCXX_3.4.15", "4.6"},   {"GLIBCXX_3.4.16", "4.6.1"}, {"GLIBCXX_3.4.17", "4.7"},
    {"GLIBCXX_3.4.18", "4.8"},   {"GLIBCXX_3.4.19", "4.8.3"}, {"GLIBCXX_3.4.20", "4.9"},
    {"GLIBCXX_3.4.21", "5.1"},   {"GLIBCXX_3.4.22", "6.1"},   {"GLIBCXX_3.4.23", "7.1"},
    {"GLIBCXX_3.4.24", "7.2"},   {"GLIBCXX_3.4.25", "8.1"},   {"GLIBCXX_3.4.26", "9.1"},
    {"GLIBCXX_3.4.27", "9.2"},   {"GLIBCXX_3.4.28", "9.3"},   {"GLIBCXX_3.4.29", "11.1"},
    {"GLIBCXX_3.4.30", "12.1"},  {"GLIBCXX_3.4.31", "13.1"},  {"GLIBCXX_3.4.32", "13.2"},
    {"GLIBCXX_3.4.33", "14.1"},  {"CXXABI_1.3", "3.4"},       {"CXXABI_1.3.1", "4.0"},
    {"CXXABI_1.3.2", "4.3"},     {"CXXABI_1.3.3", "4.4"},     {"CXXABI_1.3.4", "4.5"},
    {"CXXABI_1.3.5", "4.6"},     {"CXXABI_1.3.6", "4.7"},     {"CXXABI_1.3.7", "4.8"},
    {"CXXABI_1.3.8", "4.9"},     {"CXXABI_1.3.9", "5.1"},     {"CXXABI_1.3.10", "6.1"},
    {"CXXABI_1.3.11", "7.1"},    {"CXXABI_1.3.12", "9.1"},    {"CXXABI_1.3.13", "11.1"},
    {"CXXABI_1.3.14", "13.1"},   {"CXXABI_1.3.15", "14.1"},
};

// One package build is shared by all tests of the suite; each test unpacks into its own subfolder
// of the shared folder.
class Package : public ::testing::Test
{
  protected:
    // Set once in SetUpTestSuite and read by every test; defined below the class.
    static std::string dir, ipk, packError;

    static void SetUpTestSuite()
    {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp replaces the trailing XXXXXX in place, which is why the template lives in a
        // writable string; an unset or empty TMPDIR falls back to /tmp.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/package-test.XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            packError = "no temporary folder";
            return;
        }
        dir = tmpl;
        int status = -1;
        // Standard error is folded into the captured output, so a failing script's messages reach
        // packError.
        std::string out = sim_command(
            "QUILLON_IPK_PREBUILT=1 BUILD_MIPSEL=" + sim_shell_quote(TARGET_BUILD) + " sh " +
                sim_shell_quote(PACKAGE_SCRIPT) + " " + sim_shell_quote(dir) + " 2>&1",
            &status);
        // The build is not retried per test; SetUp asserts packError is empty, so a failed build
        // makes every test fail with this message instead of testing a missing file.
        if (status != 0) packError = "scripts/package-ipk.sh failed: " + out;
        // The version text is a string literal joined at compile time, so the name matches what
        // the script writes only when both use the same version.
        ipk = dir + "/quillon-boot_" PROJECT_VERSION_TEXT "_mipsel.ipk";
    }
    static void TearDownTestSuite()
    {
        int status;
        // Skipped when mkdtemp failed, so nothing is removed without a folder made here.
        if (!dir.empty()) sim_command("rm -rf " + sim_shell_quote(dir), &status);
    }
    void SetUp() override { ASSERT_EQ(packError, ""); }

    // Output of a command run in the package's folder; fails the test on error.
    std::string run(const std::string &command)
    {
        int status = -1;
        // EXPECT rather than ASSERT: a failing command is reported but its output is still
        // returned and the test goes on.
        std::string out = sim_command("cd " + sim_shell_quote(dir) + " && " + command, &status);
        EXPECT_EQ(status, 0) << command << ": " << out;
        return out;
    }
    std::string member(const std::string &name)
    {
        // ar p writes the member's bytes to standard output, for piping into tar.
        return "ar p " + sim_shell_quote(ipk) + " " + name;
    }
};

std::string Package::dir, Package::ipk, Package::packError;

TEST_F(Package, IsAnArArchiveOfTheThreeMembersInOrder)
{
    // Member order is checked exactly, since the debian-binary member comes first.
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
        // A line beginning with a space continues the previous field; it is appended with its
        // newline, so a multi-line Description contains '\n'.
        if (!line.empty() && line[0] == ' ') {
            fields[last] += "\n" + line;
            continue;
        }
        size_t colon = line.find(": ");
        // Every other line must be "Name: value"; ASSERT inside the loop ends the test at the
        // first malformed line.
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
    const std::string maintainer = fields["Maintainer"];
    const size_t open = maintainer.find(" <");
    // The " <" must not start the field, an '@' must follow it, and the field must end in '>'.
    EXPECT_TRUE(open != std::string::npos && open > 0 &&
                maintainer.find('@', open) != std::string::npos && maintainer.back() == '>')
        << "a feed names whom to ask, as \"Name <address>\": Maintainer: " << maintainer;
    EXPECT_TRUE(!fields["Source"].empty() || !fields["Homepage"].empty())
        << "where the package comes from: no Source or Homepage";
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
    // Wrapping the list as ", a, b (>= 1)," puts a space before and a comma or " (" after every
    // package name, so the search below cannot match one name inside a longer one.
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
            // 17 is the length of "Shared library: [", and the name runs up to the next ']'.
            std::string soname = line.substr(at + 17, line.find(']', at) - at - 17);
            libraries++;
            auto package = feedPackages.find(soname);
            // A library missing from feedPackages stops the test, since no feed package could be
            // required for it.
            ASSERT_NE(package, feedPackages.end()) << program << " needs " << soname;
            // The package alone or with a version: "libc6," or "libc6 (>= 2.34),".
            EXPECT_TRUE(depends.find(" " + package->second + ",") != std::string::npos ||
                        depends.find(" " + package->second + " (") != std::string::npos)
                << program << " needs " << soname << " of " << package->second
                << "; Depends:" << depends;
        }
    }
    // Counts the needed libraries of all three programs together, guarding against readelf output
    // that no longer matches the pattern.
    EXPECT_GE(libraries, 5u) << "readelf found no libraries";
}

// A box whose C or C++ library is older than the programs need must refuse
// the package: installed, the programs would not start (bootinit as init
// would leave the box unbootable). The lowest versions are read here from
// the packed programs themselves.
TEST_F(Package, DependsStatesTheLowestLibraryVersionsTheProgramsNeed)
{
    std::map<std::string, std::string> constraints;
    for (const std::string &line : lines(run(member("control.tar.gz") + " | tar xzOf - ./control")))
        if (line.rfind("Depends: ", 0) == 0) {
            // Each comma-separated entry is trimmed of leading spaces, then split at its first
            // space: "libc6 (>= 2.34)" gives "libc6" with "(>= 2.34)", and a bare name gives an
            // empty constraint.
            std::istringstream entries(line.substr(9));
            for (std::string entry; std::getline(entries, entry, ',');) {
                entry.erase(0, entry.find_first_not_of(' '));
                size_t space = entry.find(' ');
                constraints[entry.substr(0, space)] =
                    space == std::string::npos ? "" : entry.substr(space + 1);
            }
        }
    ASSERT_FALSE(constraints.empty()) << "no Depends field";

    run("mkdir -p versions && " + member("data.tar.gz") + " | tar xzf - -C versions");
    std::map<std::string, std::string> lowest; // feed package -> version
    // Keeps the highest version seen per package: the library must offer every needed version, so
    // the newest one needed is the lowest it may be.
    auto need = [&](const std::string &package, const std::string &version) {
        std::string &known = lowest[package];
        if (known.empty() || compareVersions(version, known) > 0) known = version;
    };
    for (const char *program : {"bootinit", "quisel", "qvault"}) {
        std::string why;
        const auto needs = neededVersions(dir + "/versions" + contribDir() + "/" + program, &why);
        ASSERT_EQ(why, "") << program;
        for (const auto &library : needs)
            for (const std::string &version : library.second) {
                // All three C library files belong to libc6, and their versions must be GLIBC_
                // ones; "GLIBC_2.34" becomes "2.34".
                if (library.first == "libc.so.6" || library.first == "libm.so.6" ||
                    library.first == "ld.so.1") {
                    ASSERT_EQ(version.rfind("GLIBC_", 0), 0u) << program << ": " << version;
                    need("libc6", version.substr(6));
                } else if (library.first == "libstdc++.so.6") {
                    // libstdc++ symbol versions do not follow GCC release numbers, so each one
                    // goes through the table, e.g. "GLIBCXX_3.4.29" becomes "11.1".
                    auto release = libstdcxxReleases.find(version);
                    ASSERT_NE(release, libstdcxxReleases.end())
                        << program << " needs " << version << ": which GCC release has it?";
                    need("libstdc++6", release->second);
                } else if (library.first == "libgcc_s.so.1" && version.rfind("GCC_", 0) == 0) {
                    need("libgcc1", version.substr(4));
                }
            }
    }
    ASSERT_NE(lowest["libc6"], "") << "no C library versions read from the programs";
    ASSERT_NE(lowest["libstdc++6"], "") << "no C++ library versions read from the programs";
    // Every libgcc_s.so.1 has GCC_3.0; a need above it must be stated too.
    if (compareVersions(lowest["libgcc1"], "3.0") <= 0) lowest.erase("libgcc1");

    for (const auto &package : lowest) {
        // Each package with a needed version must appear in Depends exactly once under that name.
        ASSERT_EQ(constraints.count(package.first), 1u) << "Depends lacks " << package.first;
        const std::string &stated = constraints[package.first];
        ASSERT_EQ(stated.rfind("(>= ", 0), 0u)
            << package.first << " without a lowest version; the programs need " << package.second
            << ": " << stated;
        // Strips the 4-character "(>= " and the closing parenthesis: "(>= 2.34)" gives "2.34".
        const std::string version = stated.substr(4, stated.size() - 5);
        // This check and the next together require the stated version to equal the one read from
        // the programs, neither lower nor higher.
        EXPECT_GE(compareVersions(version, package.second), 0)
            << package.first << " (>= " << version << ") lets a box with " << package.first
            << " older than " << package.second << " install programs that cannot start";
        EXPECT_LE(compareVersions(version, package.second), 0)
            << package.first << " (>= " << version << ") refuses boxes with " << package.second
            << " that run the programs";
    }
}

TEST_F(Package, DataHoldsTheStrippedProgramsBesideEachOther)
{
    std::set<std::string> files;
    for (const std::string &line : lines(run(member("data.tar.gz") + " | tar tvzf -"))) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        // Reads tar's verbose listing as mode, owner/group, size, date, time and name, split at
        // whitespace.
        fields >> mode >> owner >> size >> date >> time >> name;
        EXPECT_EQ(owner, "0/0") << line;
        // Directories must be drwxr-xr-x and every regular file -rwxr-xr-x, owned 0/0.
        EXPECT_EQ(mode, mode[0] == 'd' ? "drwxr-xr-x" : "-rwxr-xr-x") << line;
        if (mode[0] != 'd') files.insert(name);
    }
    const std::string contrib = "." + contribDir();
    // The regular files must be exactly the three programs in the program folder, nothing more or
    // less.
    EXPECT_EQ(files, (std::set<std::string>{contrib + "/bootinit", contrib + "/quisel",
                                            contrib + "/qvault"}))
        << "nothing where the kernel looks for init";
    // Extracts into a folder of its own, apart from those the other tests unpack into.
    run("mkdir data && " + member("data.tar.gz") + " | tar xzf - -C data");
    for (const char *program : {"bootinit", "quisel", "qvault"}) {
        std::string why;
        EXPECT_TRUE(strippedMipsel(dir + "/data" + contribDir() + "/" + program, &why))
            << program << ": " << why;
    }
}

} // namespace
