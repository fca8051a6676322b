// Whether an image's init can start after the change of root, on image trees
// laid out the way real images are, with this machine's own program and
// loader as the image's programs.
#include "initcheck.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An image folder and what goes into it.
class Image
{
  public:
    // Each image is a fresh folder under /tmp. The image's programs are copies of the running test
    // program's bytes, and loader is the interpreter path those bytes name, empty when they name
    // none.
    Image()
    {
        char tmpl[] = "/tmp/initcheck.XXXXXX";
        root = mkdtemp(tmpl);
        program = slurp("/proc/self/exe");
        const ElfFacts facts = ElfRead((const uint8_t *)program.data(), program.size());
        loader = facts.interpreter;
    }
    ~Image() { fs::remove_all(root); }
    // Paths are as seen inside the image and are appended to root. Parent folders are made first,
    // and the default mode makes the file executable.
    void file(const std::string &path, const std::string &content, int mode = 0755)
    {
        fs::create_directories(fs::path(root + path).parent_path());
        // The temporary stream is closed at the end of this statement, so the content is written
        // before chmod.
        std::ofstream(root + path, std::ios::binary) << content;
        chmod((root + path).c_str(), mode);
    }
    // The target is stored as given, so an absolute target names a path inside the image only once
    // resolution re-roots it.
    void link(const std::string &target, const std::string &path)
    {
        fs::create_directories(fs::path(root + path).parent_path());
        fs::create_symlink(target, root + path);
    }
    void dir(const std::string &path) { fs::create_directories(root + path); }
    // This machine's program, and its loader where the program looks for it.
    void program_at(const std::string &path, bool withLoader = true)
    {
        file(path, program);
        // The loader is copied to its same absolute path inside the image, where the program's
        // interpreter field looks for it; withLoader false leaves it out.
        if (withLoader && !loader.empty()) file(loader, slurp(loader));
    }
    std::string root, program, loader;
};

struct Layout {
    const char *name;
    std::function<void(Image &)> lay;
    InitStart start;
    const char *says; // a piece of the verdict's words
};

// googletest prints a failing parameter through this function, so failures show the layout's name.
void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

class InitLayouts : public ::testing::TestWithParam<Layout>
{
};

// The running program's facts name the machine the image must match. The verdict's start must
// equal the layout's, and its words must hold says.
TEST_P(InitLayouts, JudgedAsTheKernelWillAfterTheChangeOfRoot)
{
    const Layout &l = GetParam();
    Image image;
    l.lay(image);
    const ElfFacts own = ElfRead((const uint8_t *)image.program.data(), image.program.size());
    const InitVerdict v = JudgeInitStart(image.root, "/sbin/init.sysvinit", own);
    EXPECT_EQ(v.start, l.start) << v.why;
    EXPECT_NE(v.why.find(l.says), std::string::npos) << v.why;
}

const char *const init = "/sbin/init.sysvinit";

INSTANTIATE_TEST_SUITE_P(
    Images, InitLayouts,
    ::testing::Values(
        Layout{"plain_program", [](Image &i) { i.program_at(init); }, initStarts,
               "a program for this machine"},
        Layout{"merged_usr_absolute_sbin_link",
               [](Image &i) {
                   // /sbin is an absolute link to /usr/sbin, which must be followed inside the
                   // image, not on this machine.
                   i.link("/usr/sbin", "/sbin");
                   i.program_at("/usr/sbin/init.sysvinit");
               },
               initStarts, "a program for this machine"},
        Layout{"chain_of_absolute_links",
               [](Image &i) {
                   // init links to /etc/alternatives/init, which links to /usr/lib/sysvinit/init,
                   // both absolute.
                   i.link("/etc/alternatives/init", init);
                   i.link("/usr/lib/sysvinit/init", "/etc/alternatives/init");
                   i.program_at("/usr/lib/sysvinit/init");
               },
               initStarts, "a program for this machine"},
        Layout{"relative_link_climbing_above_the_root",
               [](Image &i) {
                   // Seven .. steps from /sbin climb past the root; each surplus one stays at the
                   // root, so the link lands on /bin/real-init.
                   i.link("../../../../../../../bin/real-init", init);
                   i.program_at("/bin/real-init");
               },
               initStarts, "a program for this machine"},
        Layout{"link_to_a_program_only_the_flash_has",
               [](Image &i) {
                   // The host's /proc/self/exe exists; inside the image it does not.
                   i.link("/proc/self/exe", init);
               },
               initCannotStart, "missing in the image"},
        Layout{"script_without_its_interpreter",
               [](Image &i) { i.file(init, "#!/bin/sh\nexec /sbin/init\n"); }, initCannotStart,
               "its interpreter /bin/sh is missing"},
        Layout{"script_with_its_interpreter_behind_a_link",
               [](Image &i) {
                   // Spaces and a tab come before the interpreter and an argument after it;
                   // /bin/sh is a relative link to busybox in /bin.
                   i.file(init, "#! \t/bin/sh -e\nexec /sbin/init\n");
                   i.link("busybox", "/bin/sh");
                   i.program_at("/bin/busybox");
               },
               initStarts, "a script run by /bin/sh"},
        Layout{"script_run_by_a_script_run_by_a_script_and_so_on",
               [](Image &i) {
                   // init and four scripts each name the next, five interpreters deep before the
                   // program, which the verdict rejects.
                   i.file(init, "#!/bin/a\n");
                   i.file("/bin/a", "#!/bin/b\n");
                   i.file("/bin/b", "#!/bin/c\n");
                   i.file("/bin/c", "#!/bin/d\n");
                   i.file("/bin/d", "#!/bin/e\n");
                   i.program_at("/bin/e");
               },
               initCannotStart, "too many nested interpreters"},
        Layout{"program_without_its_loader", [](Image &i) { i.program_at(init, false); },
               initCannotStart, "its loader"},
        Layout{"program_for_another_machine",
               [](Image &i) {
                   i.program_at(init);
                   std::string other = i.program;
                   // Byte 18 is the low byte of e_machine, after the 16-byte e_ident and the
                   // 2-byte e_type; flipping one bit there keeps the rest, the loader included,
                   // intact.
                   other[18] = (char)(other[18] ^ 0x40); // e_machine
                   i.file(init, other);
               },
               initCannotStart, "another machine"},
        Layout{"no_execute_bit", [](Image &i) { i.file(init, "#!/bin/sh\n", 0644); },
               initCannotStart, "no execute bit"},
        Layout{"folder_at_the_init", [](Image &i) { i.dir(init); }, initCannotStart,
               "not a regular file"},
        Layout{"link_loop",
               [](Image &i) {
                   // Two links naming each other.
                   i.link("/sbin/b", init);
                   i.link("/sbin/init.sysvinit", "/sbin/b");
               },
               initCannotStart, "too many levels"},
        Layout{"unknown_format", [](Image &i) { i.file(init, "not a program\n"); }, initUnknown,
               "neither a program nor a script"},
        Layout{"missing", [](Image &i) { i.dir("/sbin"); }, initCannotStart, "missing"}),
    [](const ::testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

TEST(ResolveInRoot, LinksStayInsideTheRoot)
{
    Image image;
    image.link("/usr/sbin", "/sbin");
    // up climbs three levels from /usr/sbin, and the third .. stays at the root.
    image.link("../../..", "/usr/sbin/up");
    image.file("/etc/passwd", "inside\n");
    std::string host, why;
    // /sbin becomes /usr/sbin, up becomes the root, and the rest gives etc/passwd, returned in
    // host as the path below image.root.
    ASSERT_TRUE(ResolveInRoot(image.root, "/sbin/up/etc/passwd", &host, &why)) << why;
    EXPECT_EQ(host, image.root + "/etc/passwd");
    EXPECT_EQ(slurp(host), "inside\n");
    // Leading .. steps stop at the root, and . is skipped.
    ASSERT_TRUE(ResolveInRoot(image.root, "/../../etc/./passwd", &host, &why)) << why;
    EXPECT_EQ(host, image.root + "/etc/passwd");
    // A file used as a folder.
    EXPECT_FALSE(ResolveInRoot(image.root, "/etc/passwd/x", &host, &why));
    // Resolution fails when a regular file is used as a folder, and why says so.
    EXPECT_NE(why.find("not a folder"), std::string::npos) << why;
}

// After #!, spaces and tabs are skipped and the interpreter ends at the next blank. Arguments are
// dropped, and a line feed is not needed. A missing interpreter, or # without !, gives an empty
// string.
TEST(Shebang, AsTheKernelReadsIt)
{
    const struct {
        std::string text, interp;
    } cases[] = {{"#!/bin/sh\n", "/bin/sh"},
                 {"#! /bin/sh -e\n", "/bin/sh"},
                 {"#!\t/bin/busybox sh", "/bin/busybox"},
                 {"#!\n", ""},
                 {"#!", ""},
                 {"# /bin/sh\n", ""},
                 {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(ShebangInterpreter(c.text.data(), c.text.size()), c.interp) << c.text;
}

TEST(ElfRead, HeadersCutShortAreNotComplete)
{
    const std::string program = slurp("/proc/self/exe");
    // The whole test program reads as a complete ELF file.
    const ElfFacts full = ElfRead((const uint8_t *)program.data(), program.size());
    ASSERT_TRUE(full.elf);
    EXPECT_TRUE(full.complete);
    for (size_t size : {(size_t)0, (size_t)4, (size_t)20, (size_t)60}) {
        // Prefixes of 0, 4, 20 and 60 bytes each stop inside the headers, so none counts as
        // complete.
        const ElfFacts cut = ElfRead((const uint8_t *)program.data(), size);
        EXPECT_FALSE(cut.complete) << size;
    }
}

} // namespace

namespace
{

// This program's linkage against the C library it runs with: it needs
// libc.so.6, and every symbol version it needs from it, that library defines.
TEST(ElfLinkage, ThisProgramAndItsCLibrary)
{
    // needed lists the libraries the program names, and versionsNeeded maps each of them to the
    // symbol versions it requires.
    const std::string program = slurp("/proc/self/exe");
    const ElfLinkage own = ElfLinkageRead((const uint8_t *)program.data(), program.size());
    ASSERT_TRUE(own.read);
    EXPECT_NE(std::find(own.needed.begin(), own.needed.end(), "libc.so.6"), own.needed.end());
    ASSERT_TRUE(own.versionsNeeded.count("libc.so.6"));
    std::string libc;
    // The C library actually loaded is found in /proc/self/maps. Its path is the field starting at
    // the line's first slash, and the first line naming /libc.so.6 is enough.
    std::istringstream maps(slurp("/proc/self/maps"));
    for (std::string line; std::getline(maps, line) && libc.empty();)
        if (line.find("/libc.so.6") != std::string::npos) libc = line.substr(line.find('/'));
    ASSERT_FALSE(libc.empty());
    const std::string data = slurp(libc);
    const ElfLinkage lib = ElfLinkageRead((const uint8_t *)data.data(), data.size());
    ASSERT_TRUE(lib.read);
    for (const std::string &v : own.versionsNeeded.at("libc.so.6")) {
        // rfind with position 0 only matches at the start, so this checks the GLIBC_ prefix.
        EXPECT_EQ(v.rfind("GLIBC_", 0), 0u) << v;
        EXPECT_NE(std::find(lib.versionsDefined.begin(), lib.versionsDefined.end(), v),
                  lib.versionsDefined.end())
            << v;
    }
    // A static program or a cut-short file has none to read.
    EXPECT_FALSE(ElfLinkageRead((const uint8_t *)program.data(), 100).read);
}

} // namespace
