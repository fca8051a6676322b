// The whole boot in the simulator: the real bootinit as PID 1 finds the
// store on a real ext4 device, runs the real menu from its fixed path on the
// emulated framebuffer, the keys come from the emulated remote control, and
// the init of the entry chosen takes over.
#include "box.h"
#include "files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// A folder of this machine outside every store, and what it holds: a store
// must never change it.
struct Decoy {
    std::string top;
    std::string state() const
    {
        return sim_command("cd " + top +
                           " && find . -printf '%p %y %s\\n' | sort && "
                           "find . -type f -exec md5sum {} + | sort");
    }
};

Decoy decoy()
{
    char tmpl[] = "/tmp/decoy.XXXXXX";
    Decoy d{mkdtemp(tmpl)};
    for (const char *dir : {"/sbin", "/store/Qvault/x/sbin"})
        std::filesystem::create_directories(d.top + dir);
    std::ofstream(d.top + "/sbin/init.sysvinit") << "this machine's own program";
    std::ofstream(d.top + "/file") << "a file of this machine";
    std::ofstream(d.top + "/store/Qvault/.quillon") << "x";
    std::ofstream(d.top + "/store/Qvault/x/sbin/init.sysvinit") << "another store's init";
    return d;
}

// An ext4 image file of a store folder, made with its links as they are.
std::string imageOf(const std::string &top)
{
    int status = -1;
    run("mkfs.ext4 -q -F -d " + top + " " + top + ".ext4 64M", &status);
    return status == 0 ? top + ".ext4" : "";
}

// Links in a store lead inside it, never to this machine: the stand-in init
// goes where the image's init is found after the change of root, and
// --write writes the way the menu does, into the store it read.
TEST(UserStore, NothingOutsideTheStoreIsWritten)
{
    const Decoy d = decoy();
    const std::string decoyBefore = d.state();
    const bool hostStoreBefore = std::filesystem::exists("/media/quillon/Qvault");
    const struct {
        const char *what;
        std::function<void(const std::string &top)> layout;
        const char *options;
        const char *expect;
    } cases[] = {
        {"sbin a link to a folder of this machine",
         [&](const std::string &top) {
             std::filesystem::remove_all(top + "/Qvault/b/sbin");
             std::filesystem::create_directory_symlink(d.top + "/sbin", top + "/Qvault/b/sbin");
             // Where the link leads after the change of root into b.
             std::filesystem::create_directories(top + "/Qvault/b" + d.top + "/sbin");
             std::ofstream(top + "/Qvault/b" + d.top + "/sbin/init.sysvinit") << "b's own";
         },
         "--keys ok --write", "The image b's /sbin/init.sysvinit took over"},
        {"sbin a link that leads nowhere inside the image",
         [&](const std::string &top) {
             std::filesystem::remove_all(top + "/Qvault/b/sbin");
             std::filesystem::create_directory_symlink(d.top + "/sbin", top + "/Qvault/b/sbin");
         },
         "--keys ok", "The flash's /sbin/init.sysvinit took over"},
        {"the selection file a link to a file of this machine",
         [&](const std::string &top) {
             std::filesystem::remove(top + "/Qvault/.quillon");
             std::filesystem::create_symlink(d.top + "/file", top + "/Qvault/.quillon");
         },
         "--keys down,ok --write", "Your store has no selection file"},
        {"the selection file a link by the box's mount point",
         [&](const std::string &top) {
             std::filesystem::remove(top + "/Qvault/.quillon");
             std::ofstream(top + "/Qvault/chosen") << "b";
             std::filesystem::create_symlink("/media/quillon/Qvault/chosen",
                                             top + "/Qvault/.quillon");
         },
         "--keys up,ok --write", "Written back to "},
    };
    for (const auto &c : cases) {
        const std::string top = userStore();
        c.layout(top);
        for (const std::string &store : {top, imageOf(top)}) {
            int status = -1;
            std::string out =
                run(std::string(BOXSIM_CLI) + " boot --store " + store + " " + c.options, &status);
            EXPECT_EQ(status, 0) << c.what << "\n" << out;
            EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << "\n" << out;
            EXPECT_EQ(d.state(), decoyBefore) << c.what << " (" << store << ")\n" << out;
            EXPECT_EQ(std::filesystem::exists("/media/quillon/Qvault"), hostStoreBefore);
        }
        std::filesystem::remove_all(top);
        std::filesystem::remove(top + ".ext4");
    }
    // A Qvault that is a link out of the store is no store at all.
    const std::string top = userStore();
    std::filesystem::remove_all(top + "/Qvault");
    std::filesystem::create_directory_symlink(d.top + "/store/Qvault", top + "/Qvault");
    for (const std::string &store : {top, imageOf(top)}) {
        int status = -1;
        std::string out =
            run(std::string(BOXSIM_CLI) + " boot --store " + store + " --write --keys ok", &status);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find("holds no Qvault/ folder"), std::string::npos) << out;
        EXPECT_EQ(d.state(), decoyBefore) << out;
    }
    std::filesystem::remove_all(top);
    std::filesystem::remove(top + ".ext4");
    std::filesystem::remove_all(d.top);
}

// The loop devices of this machine whose backing file lies at or below path.
std::string loopsBelow(const std::string &path)
{
    return sim_command("grep -l " + sim_shell_quote(path) +
                       " /sys/block/loop*/loop/backing_file 2>/dev/null");
}

// A FIFO where the selection file belongs holds nothing up; a boot stopped
// by a signal leaves nothing mounted or attached, and no temporary folder.
TEST(UserStore, NothingHangsOrStaysMounted)
{
    const std::string top = userStore();
    std::filesystem::remove(top + "/Qvault/.quillon");
    ASSERT_EQ(mkfifo((top + "/Qvault/.quillon").c_str(), 0644), 0);
    const std::string image = imageOf(top);
    for (const std::string &store : {image, top}) {
        int status = -1;
        // Intended: the bound only turns a hang into a failure.
        std::string out = run("timeout 600 " + std::string(BOXSIM_CLI) + " boot --store " + store +
                                  " --keys ok --write",
                              &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("had something other than a readable file"), std::string::npos) << out;
    }
    // Stopped while its devices are attached: the signal ends it, and all of it goes.
    char tmpl[] = "/tmp/boxsimwork.XXXXXX";
    const std::string work = mkdtemp(tmpl);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string line = "TMPDIR=" + work + " exec " + BOXSIM_CLI + " boot --store " +
                                 image + " --keys down,ok --write >/dev/null 2>&1";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", line.c_str(), (char *)nullptr);
            _exit(127);
        }
        bool attached = false;
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 100000 && !attached && ended == 0; i++)
            if (!(attached = !loopsBelow(work).empty())) ended = waitpid(pid, &status, WNOHANG);
        ASSERT_TRUE(attached) << "the boot ended before its devices were seen";
        kill(pid, sig);
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)
            << "signal " << sig << ": status " << status;
        EXPECT_EQ(loopsBelow(work) + loopsBelow(image), "") << sig;
        EXPECT_EQ(sim_command("grep -c " + sim_shell_quote(work) + " /proc/mounts"), "0\n");
        EXPECT_TRUE(std::filesystem::is_empty(work)) << sig;
    }
    std::filesystem::remove_all(work);
    std::filesystem::remove_all(top);
    std::filesystem::remove(image);
}

// A store is copied into a file system sized to it: large files, many
// images, and a clear message when this machine's disk is too small.
TEST(UserStore, RealStoresFit)
{
    const std::string large = userStore();
    int status = -1;
    for (const char *name : {"/Qvault/b/one", "/Qvault/b/two", "/Qvault/b/three"})
        run("head -c 100M /dev/urandom > " + large + name, &status);
    std::string out =
        run(std::string(BOXSIM_CLI) + " boot --store " + large + " --keys ok", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("The image b's /sbin/init.sysvinit took over"), std::string::npos) << out;
    // On a disk of 64 MB the copy cannot be made, and boxsim says so.
    out =
        run("unshare -m sh -c 'mkdir -p " + large + ".small && mount -t tmpfs -o size=64m tmpfs " +
                large + ".small && TMPDIR=" + large + ".small " + BOXSIM_CLI + " boot --store " +
                large + "'",
            &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("this machine's disk is too small"), std::string::npos) << out;
    std::filesystem::remove_all(large);
    std::filesystem::remove_all(large + ".small");

    const std::string many = userStore();
    for (int i = 0; i < 3000; i++)
        std::filesystem::create_directories(many + "/Qvault/img" + std::to_string(i) + "/sbin");
    out = run(std::string(BOXSIM_CLI) + " boot --store " + many + " --keys ok", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("The image b's /sbin/init.sysvinit took over"), std::string::npos) << out;
    std::filesystem::remove_all(many);
}

// What boxsim says is what the stores hold, and a store it cannot mount is
// named as such.
TEST(UserStore, TheSummaryTellsTheTruth)
{
    const struct {
        const char *what;
        std::function<std::string(const std::string &top)> store; // the PATH from the folder
        const char *options;
        int status;
        std::vector<const char *> expect;
        const char *never;
        const char *selectionAfter; // in the store folder (null: not looked at)
    } cases[] = {
        {"--select writes the name given",
         [](const std::string &top) { return top; },
         "--select a --keys ok --write",
         0,
         {"The menu left the selection file as it was: \"a\"",
          "its selection file had \"b\n\", now \"a\""},
         "still holds",
         "a"},
        {"no selection file",
         [](const std::string &top) {
             std::filesystem::remove(top + "/Qvault/.quillon");
             return top;
         },
         "--keys ok --write",
         0,
         {"Your store has no selection file"},
         "The menu wrote",
         nullptr},
        {"a folder where the selection file belongs",
         [](const std::string &top) {
             std::filesystem::remove(top + "/Qvault/.quillon");
             std::filesystem::create_directory(top + "/Qvault/.quillon");
             return top;
         },
         "--keys ok --write",
         0,
         {"Your store has a folder where the selection file belongs"},
         "The menu wrote",
         nullptr},
        {"a truncated image",
         [](const std::string &top) {
             const std::string image = imageOf(top);
             std::filesystem::resize_file(image, 16 << 20);
             return image;
         },
         "--keys ok",
         2,
         {"cannot be mounted"},
         "Recorded boot",
         nullptr},
        {"an image whose Qvault is a relative link inside it",
         [](const std::string &top) {
             std::filesystem::create_directory(top + "/data");
             std::filesystem::rename(top + "/Qvault", top + "/data/Qvault");
             std::filesystem::create_directory_symlink("data/Qvault", top + "/Qvault");
             return imageOf(top);
         },
         "--keys ok",
         0,
         {"The image b's /sbin/init.sysvinit took over"},
         "holds no Qvault",
         nullptr},
    };
    for (const auto &c : cases) {
        const std::string top = userStore(), store = c.store(top);
        int status = -1;
        std::string out =
            run(std::string(BOXSIM_CLI) + " boot --store " + store + " " + c.options, &status);
        EXPECT_EQ(status, c.status) << c.what << "\n" << out;
        for (const char *text : c.expect)
            EXPECT_NE(out.find(text), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.find(c.never), std::string::npos) << c.what << "\n" << out;
        if (c.selectionAfter) {
            EXPECT_EQ(sim_slurp(top + "/Qvault/.quillon"), c.selectionAfter) << c.what;
        }
        std::filesystem::remove_all(top);
        std::filesystem::remove(top + ".ext4");
    }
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
