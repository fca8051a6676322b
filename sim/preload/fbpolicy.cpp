// The framebuffer's policy: the control folder's file boxctl::fbConf, one
// setting a line:
//
//   initial WxHxB        mode before any mode set (default 720x576x32)
//   mode accept          set what is asked (default)
//   mode refuse          refuse every mode set (EINVAL)
//   mode WxHxB           set this mode whatever is asked
//   pad N                line_length = width x bytes per pixel + N
//   smem_len N           reported memory length (default: size of fb0)
//   frames off           keep no frames at a blit (for measurements)
//   fail WHAT [ERRNO] [from N]
//                        make WHAT fail from its N-th call on (default 1);
//                        WHAT: open, mmap, tty0, FBIOGET_VSCREENINFO,
//                        FBIOPUT_VSCREENINFO, FBIOGET_FSCREENINFO,
//                        FBIOPUTCMAP, UPDATE, BLIT, KDSETMODE
#include "boxctl.h"
#include "fbdev.h"
#include "vdev.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fbemu
{

Policy policy;

namespace
{

const char *const actionNames[actionCount] = {"open",
                                              "mmap",
                                              "tty0",
                                              "FBIOGET_VSCREENINFO",
                                              "FBIOPUT_VSCREENINFO",
                                              "FBIOGET_FSCREENINFO",
                                              "FBIOPUTCMAP",
                                              "UPDATE",
                                              "BLIT",
                                              "KDSETMODE"};

// Calls of each action so far in this process.
long calls[actionCount];

int errnoByName(const char *name)
{
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EINVAL", EINVAL}, {"ENODEV", ENODEV}, {"EIO", EIO},     {"ENOMEM", ENOMEM},
                 {"ENOENT", ENOENT}, {"EPERM", EPERM},   {"EBUSY", EBUSY}, {"ENOTTY", ENOTTY},
                 {"EACCES", EACCES}, {"ENXIO", ENXIO}};
    for (const auto &n : names)
        if (strcmp(n.name, name) == 0) return n.value;
    char *end = nullptr;
    long v = strtol(name, &end, 10);
    return (end && *end == 0 && v > 0) ? (int)v : 0;
}

bool parseMode(const char *text, uint32_t *mode)
{
    unsigned w, h, b;
    if (sscanf(text, "%ux%ux%u", &w, &h, &b) != 3) return false;
    mode[0] = w;
    mode[1] = h;
    mode[2] = b;
    return true;
}

void parseLine(char *line)
{
    char *words[6];
    int n = 0;
    for (char *save = nullptr, *w = strtok_r(line, " \t\r\n", &save); w && n < 6;
         w = strtok_r(nullptr, " \t\r\n", &save))
        words[n++] = w;
    if (n == 0 || words[0][0] == '#') return;
    if (strcmp(words[0], "initial") == 0 && n >= 2) {
        parseMode(words[1], policy.initial);
    } else if (strcmp(words[0], "mode") == 0 && n >= 2) {
        policy.refuse = strcmp(words[1], "refuse") == 0;
        policy.forced = parseMode(words[1], policy.force);
    } else if (strcmp(words[0], "pad") == 0 && n >= 2) {
        policy.pad = (uint32_t)strtoul(words[1], nullptr, 0);
    } else if (strcmp(words[0], "smem_len") == 0 && n >= 2) {
        policy.smemLen = strtoll(words[1], nullptr, 0);
    } else if (strcmp(words[0], "frames") == 0 && n >= 2) {
        policy.frames = strcmp(words[1], "off") != 0;
    } else if (strcmp(words[0], "fail") == 0 && n >= 2) {
        for (int a = 0; a < actionCount; a++) {
            if (strcmp(words[1], actionNames[a]) != 0) continue;
            Failure &f = policy.failures[a];
            f.on = true;
            f.error = a == actOpen ? ENODEV : EINVAL;
            for (int i = 2; i < n; i++) {
                if (strcmp(words[i], "from") == 0 && i + 1 < n)
                    f.from = strtol(words[++i], nullptr, 10);
                else if (errnoByName(words[i]))
                    f.error = errnoByName(words[i]);
            }
        }
    } else {
        boxrec::Line(fbNode).what("%s: unknown setting %s", boxctl::fbConf, words[0]).write();
    }
}

} // namespace

void loadPolicy()
{
    char conf[8192];
    int fd = boxrec::openCtl(boxctl::fbConf, O_RDONLY);
    if (fd < 0) return;
    size_t got = 0;
    for (ssize_t r;
         got < sizeof conf - 1 && (r = sim_real_read(fd, conf + got, sizeof conf - 1 - got)) > 0;)
        got += r;
    sim_real_close(fd);
    conf[got] = 0;
    char *save = nullptr;
    for (char *line = strtok_r(conf, "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
        parseLine(line);
}

bool failing(Action action)
{
    long call = ++calls[action];
    const Failure &f = policy.failures[action];
    if (!f.on || call < f.from) return false;
    errno = f.error;
    return true;
}

} // namespace fbemu
