// The whole boot in the simulator: the real bootinit as PID 1 finds the
// store on a real ext4 device, runs the real menu from its fixed path on the
// emulated framebuffer, the keys come from the emulated remote control, and
// the init of the entry chosen takes over.
#include "box.h"
#include "files.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

struct BootCase {
    const char *what;
    const char *selection; // in the selection file before the boot
    const char *keys;
    const char *written; // the selection afterwards
    const char *init;    // the root whose init took over
};

void PrintTo(const BootCase &c, std::ostream *os)
{
    *os << c.what;
}

class WholeBoot : public ::testing::TestWithParam<BootCase>
{
};

TEST_P(WholeBoot, KeysInTheChosenImagesInitOut)
{
    const BootCase &c = GetParam();
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    Device &disk = box.device("6a7b8c9d-0000-4000-8000-00000000000a");
    disk.store(c.selection);
    disk.image("img-one");
    box.menu();
    box.keys(c.keys, 1.0, 0.8);
    ASSERT_TRUE(box.ready()) << box.error();
    BoxResult r = box.boot();
    ASSERT_TRUE(r.ran()) << r.error;
    EXPECT_EQ(disk.readAfterRun("/Qvault/.quillon"), c.written);
    ASSERT_NE(r.init(), nullptr) << r.trace();
    EXPECT_EQ(r.init()->get("root"), c.init);
    // The menu ran from its fixed path, drew on the framebuffer, blanked it.
    EXPECT_NE(r.console.find("[Framebuffer] available."), std::string::npos) << r.console;
    EXPECT_GE(box.frames(), 2);
}

INSTANTIATE_TEST_SUITE_P(Boot, WholeBoot,
                         ::testing::Values(BootCase{"down from Flash boots the image", "Flash",
                                                    "down,ok", "img-one", "image img-one"},
                                           BootCase{"down twice wraps to Flash", "Flash",
                                                    "down,down,ok", "Flash", "flash"},
                                           BootCase{"up from the image boots the flash", "img-one",
                                                    "up,ok", "Flash", "flash"},
                                           BootCase{"no key: the timeout boots the pre-selection",
                                                    "img-one", "", "img-one", "image img-one"}),
                         [](const ::testing::TestParamInfo<BootCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// Output and exit status of a command.
std::string run(const std::string &command, int *status)
{
    return sim_command(command + " 2>&1", status);
}

// A user's store in a folder: images a (without an init) and b, the
// selection naming b; inits that no box simulator could run.
std::string userStore()
{
    char tmpl[] = "/tmp/userstore.XXXXXX";
    std::string top = mkdtemp(tmpl);
    for (const char *d : {"/Qvault/a/sbin", "/Qvault/a/dev", "/Qvault/b/sbin", "/Qvault/b/dev"})
        std::filesystem::create_directories(top + d);
    std::ofstream(top + "/Qvault/.quillon") << "b\n";
    std::ofstream(top + "/Qvault/b/sbin/init.sysvinit") << "a MIPS program";
    return top;
}

// The user's own store, as a folder and as an ext4 image file: the box works
// on a copy and tells which image's init took over; --write brings the
// menu's selection back.
TEST(UserStore, FolderAndImageFile)
{
    const std::string top = userStore(), image = top + ".ext4";
    int status = -1;
    run("mkfs.ext4 -q -F -d " + top + " " + image + " 16M", &status);
    ASSERT_EQ(status, 0);
    const std::string imageBefore = sim_slurp(image);
    const struct {
        const char *what;
        std::string options;
        const char *expect;
    } cases[] = {
        {"folder, OK at once", "--store " + top + " --keys ok",
         "The image b's /sbin/init.sysvinit took over"},
        {"image file, OK at once", "--store " + image + " --keys ok",
         "The image b's /sbin/init.sysvinit took over"},
        {"the image without an init boots the flash's", "--store " + top + " --select a --keys ok",
         "The flash's /sbin/init.sysvinit took over"},
        {"arguments: no menu", "--store " + top + " --args 3",
         "The menu did not run: bootinit started with arguments"},
    };
    for (const auto &c : cases) {
        std::string out = run(std::string(BOXSIM_CLI) + " boot " + c.options, &status);
        EXPECT_EQ(status, 0) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << "\n" << out;
    }
    // Nothing of the user's store changed.
    EXPECT_EQ(sim_slurp(top + "/Qvault/.quillon"), "b\n");
    EXPECT_EQ(sim_slurp(top + "/Qvault/b/sbin/init.sysvinit"), "a MIPS program");
    EXPECT_TRUE(sim_slurp(image) == imageBefore) << "the image file changed";

    // Up from b: the menu's choice reaches the store with --write.
    for (const std::string &store : {top, image}) {
        std::string out = run(
            std::string(BOXSIM_CLI) + " boot --store " + store + " --write --keys up,ok", &status);
        EXPECT_EQ(status, 0) << out;
        size_t wrote = out.find("The menu wrote the selection \"");
        ASSERT_NE(wrote, std::string::npos) << out;
        std::string chosen = out.substr(wrote + 30, out.find('"', wrote + 30) - wrote - 30);
        EXPECT_NE(chosen, "b");
        EXPECT_NE(out.find("Written back to " + store), std::string::npos) << out;
        std::string back =
            store == top
                ? sim_slurp(top + "/Qvault/.quillon")
                : run("(debugfs -R 'cat /Qvault/.quillon' " + image + " 2>/dev/null)", &status);
        EXPECT_EQ(back, chosen);
    }
    std::filesystem::remove_all(top);
    std::filesystem::remove(image);
}

TEST(UserStore, ClearErrors)
{
    const std::string top = userStore();
    std::filesystem::remove_all(top + "/Qvault");
    std::ofstream(top + "/notes.txt") << "no file system";
    int made = -1;
    run("mkfs.ext4 -q -F " + top + "/empty.ext4 8M", &made);
    ASSERT_EQ(made, 0);
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {top, "holds no Qvault/ folder"},
        {top + "/missing", "cannot read"},
        {top + "/notes.txt", "neither a folder nor a file-system image"},
        {top + "/empty.ext4", "holds no Qvault/ folder at its top"},
    };
    for (const auto &c : cases) {
        int status = -1;
        std::string out = run(std::string(BOXSIM_CLI) + " boot --store " + c.path, &status);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    std::filesystem::remove_all(top);
}

// The command line of the README: the example box, keys from the command
// line, the recorded boot, the init that took over and the screens left.
TEST(ExampleBoot, KeysFromTheCommandLine)
{
    const char *tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/examplescreens.XXXXXX";
    std::vector<char> tmpl(folder.c_str(), folder.c_str() + folder.size() + 1);
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::string screens = std::string(tmpl.data()) + "/screens";
    std::string command = std::string(BOXSIM_CLI) +
                          " boot --example --select Flash --keys down,ok" + " --screens " +
                          screens + " 2>&1";
    int status = -1;
    const std::string out = sim_command(command, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("shell   /usr/lib/enigma2/python/Plugins/Extensions/Quillon/contrib/quisel"),
              std::string::npos)
        << out;
    // Down from Flash highlights the first image in listing order, whose
    // init then takes over.
    size_t wrote = out.find("The menu wrote the selection \"");
    ASSERT_NE(wrote, std::string::npos) << out;
    std::string chosen = out.substr(wrote + 30, out.find('"', wrote + 30) - wrote - 30);
    EXPECT_NE(chosen, "Flash");
    EXPECT_NE(out.find("The image " + chosen + "'s /sbin/init.sysvinit took over"),
              std::string::npos)
        << out;
    // A first drawing, the one after the move, and the blank one at the end.
    for (const char *frame : {"0001.png", "0002.png", "0003.png"})
        EXPECT_TRUE(std::filesystem::exists(screens + "/" + frame)) << frame;
    std::filesystem::remove_all(tmpl.data());
}

} // namespace
