// Running a box: its devices attached on loop devices, the run in a mount
// namespace of its own with the run's hooks, the outcome read back from the
// report, and the box's emulated devices read after it.
#include "box.h"
#include "files.h"
#include "boxparts.h"

#include "boxctl.h"
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

using namespace boxparts;

// Works through the devices in order. It stops at the first stored failure or failed build,
// attaches each image on the first free loop device, checks that the reported path is a block
// device, and remakes that node with the same device number under the box's /dev. Devices attached
// before a failure stay attached, which is why run calls detach on that path.
bool Box::attach(std::string *error)
{
    for (Device &dev : devices) {
        if (!dev.failure.empty()) return *error = dev.failure, false;
        if (!dev.built && !dev.build(error)) return false;
        int status = 0;
        std::string loop = shell("losetup -f --show " + sim_shell_quote(dev.imageFile), &status);
        // losetup --show prints the path followed by a newline; the newline is trimmed so that
        // stat and the node name work.
        while (!loop.empty() && loop.back() == '\n')
            loop.pop_back();
        struct stat st;
        if (status != 0 || stat(loop.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
            *error = "losetup cannot attach a loop device (the box simulator needs root and "
                     "loop devices): " +
                     loop;
            return false;
        }
        dev.loop = loop;
        std::string node = "/dev/" + loop.substr(loop.rfind('/') + 1);
        // The old node from an earlier run is removed first, so that mknod does not fail because
        // the name already exists.
        unlink(host(node).c_str());
        if (mknod(host(node).c_str(), S_IFBLK | 0660, st.st_rdev) != 0) {
            *error = "cannot make " + node + " in the box";
            return false;
        }
        std::string linkPath = "/dev/disk/by-uuid/" + dev.entry;
        struct stat lst;
        // A box that already has a symbolic link for the entry gets link called with a target
        // relative to /dev/disk/by-uuid: for /dev/loop3 that target is ../../loop3.
        if (lstat(host(linkPath).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            link("../.." + node.substr(strlen("/dev")), linkPath);
    }
    return true;
}

void Box::detach()
{
    for (Device &dev : devices) {
        // Clearing loop below makes a second detach do nothing.
        if (dev.loop.empty()) continue;
        shell("losetup -d " + sim_shell_quote(dev.loop));
        // The box's mount namespace may still be going away, in which case
        // the kernel only marks the device to be cleared once the file system
        // is unmounted: wait for that (bounded) so no device outlives the box.
        const std::string name = dev.loop.substr(dev.loop.rfind('/') + 1);
        const std::string backing = "/sys/block/" + name + "/loop/backing_file";
        // 500 tries of 10 ms bound the wait at about five seconds.
        for (int i = 0; i < 500 && access(backing.c_str(), F_OK) == 0; i++)
            usleep(10000);
        unlink(host("/dev/" + name).c_str());
        dev.loop.clear();
    }
}

namespace
{

// Runs the box from a child in a mount namespace of its own, with the run's
// hooks around it; the outcome comes back through the report file.
bool runWithHooks(const SandboxRun &run, const BoxRun &how, const std::string &report,
                  SandboxResult *result, std::string *inside)
{
    // Flushes stdio buffers before fork, so that output buffered earlier is not written twice,
    // once by the parent and once by the child.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        result->error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        std::string why, text;
        SandboxResult inner;
        bool ran = false;
        // Making / recursively private keeps mounts made by the hooks and by the run from
        // propagating back to the host.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = std::string("a mount namespace for the run's hooks: ") + strerror(errno) +
                  " (the box simulator needs root and mount namespaces)";
        else if (how.prepare)
            why = how.prepare();
        // ran becomes true only when sandbox_run succeeds, so the after hook is skipped when
        // setup, prepare or the run failed, or when the run timed out.
        if (why.empty() && !(ran = sandbox_run(run, &inner))) why = inner.error;
        if (ran && !inner.timedOut && how.after) text = how.after();
        // The report is "<waitStatus> <0|1>\n<error>", a NUL, then the after hook's text. The NUL
        // lets both the error and the hook's text contain newlines.
        sim_write_file(report, std::to_string(inner.waitStatus) + " " +
                                   std::to_string(inner.timedOut ? 1 : 0) + "\n" + why +
                                   std::string(1, '\0') + text);
        // _exit skips the atexit handlers and stdio flushing inherited from the parent.
        _exit(0);
    }
    int status = 0;
    // The child's own exit status is ignored; only the report tells the outcome.
    waitpid(child, &status, 0);
    const std::string text = sim_slurp(report);
    unlink(report.c_str());
    size_t lf = text.find('\n'), nul = text.find('\0');
    int timedOut = 0;
    // An empty or missing report, or a NUL before the first newline, is taken to mean the child
    // ended before it could write.
    if (lf == std::string::npos || nul == std::string::npos || nul < lf ||
        sscanf(text.c_str(), "%d %d", &result->waitStatus, &timedOut) != 2) {
        result->error = "the run's namespace child ended without a report";
        return false;
    }
    result->error = text.substr(lf + 1, nul - lf - 1);
    result->timedOut = timedOut != 0;
    *inside = text.substr(nul + 1);
    // The wait status and the timeout flag are filled in even when an error is returned, but run
    // copies only the error in that case.
    return result->error.empty();
}

} // namespace

BoxResult Box::run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   bool asPid1)
{
    BoxRun how;
    how.argv = argv;
    how.env = env;
    how.asPid1 = asPid1;
    return run(how);
}

BoxResult Box::run(const BoxRun &how)
{
    BoxResult result;
    if (!ready()) {
        result.error = setupError;
        return result;
    }
    // The log's size before the run marks where this run's records begin; when there is no log
    // yet, they begin at 0.
    const std::string log = host(boxctl::path(boxctl::logFile));
    const std::string console = baseDir + "/console", errors = baseDir + "/errors";
    // Output files from the previous run are removed, so that a run with inherited output reads
    // back empty console and errors.
    unlink(console.c_str());
    unlink(errors.c_str());
    // The run's records are those it adds to the box's log.
    struct stat st;
    const size_t logStart = stat(log.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
    if (!attach(&result.error)) {
        // attach may have left earlier devices attached before failing.
        detach();
        return result;
    }
    SandboxRun run;
    run.root = rootDir;
    run.env = how.env;
    run.preload = how.preload;
    run.timeoutSeconds = how.timeoutSeconds;
    if (how.output != BoxRun::inherited) {
        run.stdoutPath = console;
        // consoleAndErrors sends stderr to its own file; any other captured mode merges it into
        // console.
        run.stderrPath = how.output == BoxRun::consoleAndErrors ? errors : console;
    }
    if (how.asPid1) {
        run.argv = how.argv;
    } else {
        // The argv becomes the positional parameters of sh, whose $0 is "sh", so it runs
        // unchanged. For example, ls -l runs as /bin/sh -c '"$@"; exit $?' sh ls -l, and the shell
        // hands back the command's exit status.
        run.argv = {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
        run.argv.insert(run.argv.end(), how.argv.begin(), how.argv.end());
    }
    SandboxResult sr;
    // The forked namespace child is used only when a hook is given.
    bool ok = how.prepare || how.after
                  ? runWithHooks(run, how, baseDir + "/report", &sr, &result.inside)
                  : sandbox_run(run, &sr);
    detach();
    if (ok) {
        result.timedOut = sr.timedOut;
        result.waitStatus = sr.waitStatus;
    } else {
        result.error = sr.error;
    }
    std::string added = sim_slurp(log);
    // min guards against a log that has become shorter than logStart.
    added.erase(0, std::min(logStart, added.size()));
    std::istringstream lines(added);
    std::string line;
    while (std::getline(lines, line)) {
        boxrec::Record r;
        // Lines that boxrec::parse rejects are skipped.
        if (boxrec::parse(line, &r)) result.records.push_back(r);
    }
    result.console = sim_slurp(console);
    result.errors = sim_slurp(errors);
    const std::string clock = sim_slurp(host(boxctl::path(boxctl::clockFile)));
    // The clock file's leading bytes are copied raw in the host's byte order; a shorter file
    // leaves endNs as it was.
    if (clock.size() >= sizeof result.endNs)
        memcpy(&result.endNs, clock.data(), sizeof result.endNs);
    return result;
}

BoxResult Box::boot(const std::vector<std::string> &args)
{
    // /sbin/init is put in front of the given arguments.
    std::vector<std::string> argv = {"/sbin/init"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

int Box::frames() const
{
    return screen_frame_count(rootDir);
}

bool Box::frame(int n, ScreenFrame *frame, std::string *error) const
{
    return screen_read_frame(rootDir, n, frame, error);
}

std::vector<uint8_t> Box::screenMemory() const
{
    return screen_memory(rootDir);
}

std::vector<std::string> Box::screenLog(const std::string &start) const
{
    return screen_log_matching(rootDir, start);
}

std::vector<RemoteEvent> Box::remoteLog() const
{
    return remote_log(rootDir);
}

int Box::copyFrames(const std::string &folder) const
{
    if (!sim_make_dirs(folder)) return -1;
    const int count = frames();
    // Frames are numbered from 1 to count. The name's part from its last slash becomes the file's
    // name in folder, and the first failed write gives -1.
    for (int n = 1; n <= count; n++) {
        char name[64];
        snprintf(name, sizeof name, boxctl::frameFormat, n);
        const std::string picture = sim_slurp(boxctl::path(name, rootDir) + ".png");
        if (!sim_write_file(folder + (strrchr(name, '/')) + ".png", picture)) return -1;
    }
    return count;
}
