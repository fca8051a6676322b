// The box's control folder and its record log: the one contract between the
// simulated box (the preloaded library, the firmware stand-ins, the sandbox)
// and the test side that lays a box out and reads back what happened in it.
//
// The control folder is "/.boxsim" inside a box root. Its files are named
// below, relative to the folder; a test on the host finds them under
// root + boxctl::dir + "/" + name (see boxctl::path).
//
// The record log: one line per event, written with boxrec::Line by every
// emulated device, the clock, the shell-command recorder and the stand-ins,
// read back with boxrec::parse. A line is "[pid] kind" followed by
// tab-separated "key=value" fields. Values are escaped so that a line never
// holds a tab, a line-feed or a byte outside printable ASCII: "\\", "\t",
// "\n" and "\xHH". The kinds and their fields are listed in boxrec below.
//
// The sandbox keeps the control folder, the box's real proc and the console
// open at fixed descriptors. They are inherited through exec and survive a
// change of root, so a program started inside an image still reaches them.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

// The folder's path in the box, as a literal for the few strings that must
// be built at compile time (the sanitizer runtimes' options).
#define BOXCTL_DIR "/.boxsim"

namespace boxctl
{

// The control folder, relative to the box root.
constexpr const char *dir = BOXCTL_DIR;
// Environment of a box program: the control folder's path in the box.
constexpr const char *dirEnv = "BOXSIM_CTL";
// Environment of a box program: set when the descriptors below are open.
constexpr const char *fdEnv = "BOXSIM_CTL_FD";
constexpr int ctlFd = 250;     // the control folder
constexpr int procFd = 251;    // the box's real proc
constexpr int consoleFd = 252; // the box's console (its standard output at start)

// The box's record log (boxrec records, in the order things happened).
constexpr const char *logFile = "log";
// The shared simulated clock: one int64 of nanoseconds since the epoch.
constexpr const char *clockFile = "clock";
// The framebuffer's policy, one setting a line (see fbpolicy.cpp).
constexpr const char *fbConf = "fb.conf";
// The framebuffer's mode and colour map, kept between processes of a box.
constexpr const char *fbState = "fb.state";
// Folder of the frames saved at each blit: NNNN.png, NNNN.raw, NNNN.txt.
constexpr const char *framesDir = "frames";
// printf format of a frame in the control folder, from its number; its
// files add ".png" (what a person sees), ".raw" (the bytes of the visible
// lines) and ".txt" ("width height bits_per_pixel line_length").
constexpr const char *frameFormat = "frames/%04d";
// Folder of the remote controls' scripts.
constexpr const char *inputDir = "input";
// printf format of the script of /dev/input/eventN, from N.
constexpr const char *inputScriptFormat = "input/event%d.conf";
// The remote controls' log (boxrec records with the box's time), apart from
// the box's log since it holds every read that found nothing.
constexpr const char *inputLog = "input.log";
// The firmware stand-in program (a copy; installed under each tool's name).
constexpr const char *boxtool = "boxtool";
// The preloaded library, bound into the folder by the sandbox.
constexpr const char *preload = "libboxsim.so";
// The preloaded library's place for a box that runs mipsel programs: the
// loader expands $LIB to lib/<triplet>, so one entry serves both kinds.
constexpr const char *preloadByLib = "$LIB/libboxsim.so";
constexpr const char *hostPreload = "lib/x86_64-linux-gnu/libboxsim.so";
constexpr const char *targetPreload = "lib/mipsel-linux-gnu/libboxsim.so";
// The mipsel libraries of a box that runs mipsel programs.
constexpr const char *targetSysroot = "mipsel-sysroot";
// The choice the boot menu stand-in writes as the selection.
constexpr const char *menuChoice = "menu-choice";
// The box's real process file system (the box's /proc is a plain folder).
constexpr const char *procDir = "proc";
// The sanitizer runtimes' reports: "sanitizer.PID" files (their log_path).
#define BOXCTL_SANITIZER "sanitizer"
// Every file of the folder whose name starts so is a sanitizer report.
constexpr const char *sanitizerPrefix = BOXCTL_SANITIZER ".";
// The summary line of each sanitizer report (boxrec records).
constexpr const char *sanitizerSummary = BOXCTL_SANITIZER ".summary";

// Files the measurements leave in the folder of a menu box.
constexpr const char *menuOut = "menu.out";         // the menu's output
constexpr const char *callgrindOut = "cg.out";      // callgrind's dumps (cg.out.N)
constexpr const char *valgrindErr = "valgrind.err"; // valgrind's own messages
constexpr const char *idleTrace = "idle.trace";     // the idle menu's system calls

// A file in the root of every bootable root (the flash, each image, a
// store): which root it is ("flash", "image NAME", "store").
constexpr const char *rootMark = "/.boxsim-root";

// A file of the control folder as seen from the box ("/.boxsim/NAME"), or
// from the host when root is the box root.
inline std::string path(const std::string &name, const std::string &root = "")
{
    return root + dir + "/" + name;
}

} // namespace boxctl

namespace boxrec
{

// The kinds of record and their fields.
//
//   exec    a stand-in ran: tool, path, arg (each), cwd, out, err, then
//           result (each) or choice and written (the boot menu)
//   init    the image's (or the flash's) init took over: the exec fields,
//           root, stray (/&1 present or absent), mount (each line)
//   system  a command line handed to the shell: cmd
//   sleep   the simulated clock moved on: call, ns, now
//   fb0, tty0, eventN
//           a request to an emulated device: what (its account, e.g.
//           "FBIOPUT_VSCREENINFO 720x576x32 ... -> 1280x720x32 ...")
//   eventN  in the remote controls' log: ns (the box's time), what ("open",
//           "open nonblocking", "open fails", "name N", "name fails",
//           "read none", "read record TYPE CODE VALUE", "read short N",
//           "close")
//   sanitizer
//           in the sanitizer summary file: summary
constexpr const char *kindExec = "exec";
constexpr const char *kindInit = "init";
constexpr const char *kindSystem = "system";
constexpr const char *kindSleep = "sleep";
constexpr const char *kindSanitizer = "sanitizer";
// The account of a device request.
constexpr const char *whatKey = "what";
// The box's time of a remote control's record.
constexpr const char *nsKey = "ns";
// The summary line of a sanitizer report.
constexpr const char *summaryKey = "summary";

// One byte as a record writes it (at most 4 bytes to out); the count written.
inline size_t escapeByte(unsigned char c, char *out)
{
    const char *pair = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : nullptr;
    if (pair) {
        memcpy(out, pair, 2);
        return 2;
    }
    if (c < 0x20 || c >= 0x7f) {
        snprintf(out, 5, "\\x%02x", c);
        return 4;
    }
    out[0] = static_cast<char>(c);
    return 1;
}

inline std::string escape(const std::string &value)
{
    std::string out;
    char bytes[5];
    for (unsigned char c : value)
        out.append(bytes, escapeByte(c, bytes));
    return out;
}

inline std::string unescape(const std::string &value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        if (value[i] != '\\' || i + 1 >= value.size()) {
            out += value[i];
            continue;
        }
        char c = value[++i];
        if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < value.size()) {
            out += static_cast<char>(strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The control folder's files from inside a box: through the descriptor the
// sandbox keeps open when there is one, otherwise by the folder's path. A
// program that closed the inherited descriptor still finds the folder by its
// path (as long as it has not changed its root).
inline int inheritedCtlFd()
{
    const char *fd = getenv(boxctl::fdEnv);
    return fd && *fd ? atoi(fd) : -1;
}

// The path of a file of the control folder in the box (BOXSIM_CTL, else
// boxctl::dir).
inline const char *ctlPath(const char *name, char *out, size_t size)
{
    const char *dir = getenv(boxctl::dirEnv);
    snprintf(out, size, "%s/%s", dir && *dir ? dir : boxctl::dir, name);
    return out;
}

// Opens a file of the control folder.
inline int openCtl(const char *name, int flags, mode_t mode = 0644)
{
    int at = inheritedCtlFd();
    if (at >= 0) {
        int opened = openat(at, name, flags | O_CLOEXEC, mode);
        if (opened >= 0 || errno != EBADF) return opened;
    }
    char path[512];
    return openat(AT_FDCWD, ctlPath(name, path, sizeof path), flags | O_CLOEXEC, mode);
}

// Makes a folder in the control folder.
inline int mkdirCtl(const char *name, mode_t mode = 0755)
{
    int at = inheritedCtlFd();
    if (at >= 0) {
        int done = mkdirat(at, name, mode);
        if (done == 0 || errno != EBADF) return done;
    }
    char path[512];
    return mkdirat(AT_FDCWD, ctlPath(name, path, sizeof path), mode);
}

// Renames a file of the control folder within it.
inline int renameCtl(const char *from, const char *to)
{
    int at = inheritedCtlFd();
    if (at >= 0) {
        int done = renameat(at, from, at, to);
        if (done == 0 || errno != EBADF) return done;
    }
    char fromPath[512], toPath[512];
    return renameat(AT_FDCWD, ctlPath(from, fromPath, sizeof fromPath), AT_FDCWD,
                    ctlPath(to, toPath, sizeof toPath));
}

// One record, built field by field and appended to a log in one write. A
// short record is built in place, without the heap, so that writing one is
// safe from inside any interposed function (and from a sanitizer runtime's
// report); a long one moves to the heap.
class Line
{
  public:
    explicit Line(const char *kind)
    {
        char head[32];
        int n = snprintf(head, sizeof head, "[%d] ", static_cast<int>(getpid()));
        append(head, static_cast<size_t>(n));
        append(kind, strlen(kind));
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    Line(Line &&other) noexcept : used(other.used), heap(std::move(other.heap))
    {
        memcpy(inPlace, other.inPlace, used < sizeof inPlace ? used : sizeof inPlace);
    }

    Line &add(const char *key, const char *value)
    {
        append("\t", 1);
        append(key, strlen(key));
        append("=", 1);
        appendEscaped(value, strlen(value));
        return *this;
    }
    Line &add(const char *key, const std::string &value)
    {
        append("\t", 1);
        append(key, strlen(key));
        append("=", 1);
        appendEscaped(value.data(), value.size());
        return *this;
    }
    Line &add(const char *key, long long value)
    {
        char text[32];
        snprintf(text, sizeof text, "%lld", value);
        return add(key, static_cast<const char *>(text));
    }
    // Adds the account of a device request, printf-style.
    Line &what(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        return add(whatKey, static_cast<const char *>(text));
    }

    // Appends the record to a file of the control folder (the box's log
    // unless named).
    void write(const char *file = boxctl::logFile) const
    {
        int fd = openCtl(file, O_WRONLY | O_APPEND | O_CREAT);
        if (fd < 0) return;
        char end[] = "\n";
        struct iovec parts[2] = {
            {const_cast<char *>(used <= sizeof inPlace ? inPlace : heap.data()), used}, {end, 1}};
        ssize_t w = writev(fd, parts, 2);
        (void)w;
        close(fd);
    }

  private:
    void append(const char *text, size_t size)
    {
        if (used + size <= sizeof inPlace) {
            memcpy(inPlace + used, text, size);
        } else {
            if (used <= sizeof inPlace) heap.assign(inPlace, used);
            heap.append(text, size);
        }
        used += size;
    }
    void appendEscaped(const char *value, size_t size)
    {
        char bytes[5];
        for (size_t i = 0; i < size; i++)
            append(bytes, escapeByte(static_cast<unsigned char>(value[i]), bytes));
    }

    char inPlace[2048];
    size_t used = 0;  // bytes of the line so far; beyond inPlace, all are in heap
    std::string heap; // the whole line once it is too long for inPlace
};

// A record read back from a log.
struct Record {
    int pid = 0;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;

    // The first value of the key, or "" when there is none.
    std::string get(const std::string &key) const
    {
        for (const auto &f : fields)
            if (f.first == key) return f.second;
        return "";
    }
    std::vector<std::string> all(const std::string &key) const
    {
        std::vector<std::string> values;
        for (const auto &f : fields)
            if (f.first == key) values.push_back(f.second);
        return values;
    }
};

// Parses one log line; false when it is not a record.
inline bool parse(const std::string &line, Record *record)
{
    if (line.size() < 4 || line[0] != '[') return false;
    size_t close = line.find("] ");
    if (close == std::string::npos) return false;
    *record = Record();
    record->pid = atoi(line.substr(1, close - 1).c_str());
    size_t pos = close + 2;
    size_t tab = line.find('\t', pos);
    record->kind = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
    while (tab != std::string::npos) {
        pos = tab + 1;
        tab = line.find('\t', pos);
        std::string field =
            line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
        size_t eq = field.find('=');
        if (eq == std::string::npos) {
            record->fields.emplace_back(field, "");
        } else {
            record->fields.emplace_back(field.substr(0, eq), unescape(field.substr(eq + 1)));
        }
    }
    return true;
}

} // namespace boxrec
