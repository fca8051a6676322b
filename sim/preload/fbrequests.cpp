// The framebuffer's and the terminal's requests: what the box's drivers
// answer to open, ioctl, mmap and close on "/dev/fb0" and "/dev/tty0", each
// recorded in the box's log.
#include "boxctl.h"
#include "fbdev.h"
#include "vdev.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <linux/kd.h>

namespace fbemu
{

namespace
{

// The box driver's private requests, as the driver's sources define them:
// the explicit-update switch is _IOW('F', 0x21, __u8), encoded with the
// platform's own macro (a one-byte argument); the blit is the bare number
// 0x22 on every ABI. Any other number, _IO('F', 0x22) among them, is unknown
// to the driver and fails with ENOTTY.
const unsigned long updateRequest = _IOW('F', 0x21, unsigned char);
const unsigned long blitRequest = 0x22;

// The policy and the state are read at the first open of a process.
void load()
{
    // A static flag makes later opens in the same process reuse the policy and state read by the
    // first one.
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    loadPolicy();
    loadState();
}

long long fileSize(int fd)
{
    struct stat64 st;
    // A failed fstat counts as an empty memory, so every mapping is then refused.
    return fstat64(fd, &st) == 0 ? (long long)st.st_size : 0;
}

uint32_t smemLen(int fd)
{
    // A negative policy value, which is the default, reports fb0's real size instead.
    return (uint32_t)(policy.smemLen >= 0 ? policy.smemLen : fileSize(fd));
}

// A failed request of the node: recorded, -1 with errno as it is.
int fail(const char *node, const char *what, int *ret)
{
    // errno is left as failing() set it; like every handler here, this returns 1 and puts the
    // outcome in *ret.
    boxrec::Line(node).what("%s -> failed: %s", what, strerror(errno)).write();
    *ret = -1;
    return 1;
}

int notSupported(const char *node, unsigned long request, int *ret)
{
    boxrec::Line(node).what("ioctl 0x%lx -> not supported", request).write();
    // Any request the node does not know fails with ENOTTY.
    errno = ENOTTY;
    *ret = -1;
    return 1;
}

const char *accessMode(int flags)
{
    // O_RDONLY is 0, so only the two other values can be matched; anything else reads as O_RDONLY.
    return (flags & O_ACCMODE) == O_RDWR     ? "O_RDWR"
           : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                             : "O_RDONLY";
}

// An open of the node, failing when the policy says so.
int openedAs(const char *node, Action action, int flags)
{
    // The policy is loaded before the failure check, so a "fail open" line applies from the very
    // first open.
    load();
    if (failing(action)) {
        boxrec::Line(node)
            .what("open %s -> failed: %s", accessMode(flags), strerror(errno))
            .write();
        return -1;
    }
    boxrec::Line(node).what("open %s", accessMode(flags)).write();
    return 0;
}

void closedAs(const char *node)
{
    boxrec::Line(node).what("close").write();
}

int putVar(void *arg, int *ret)
{
    char text[160], askedText[160];
    fb_var_screeninfo asked;
    // The request is copied first, so the log can show what was asked even after arg is
    // overwritten with the result.
    memcpy(&asked, arg, sizeof asked);
    modeText(asked, askedText, sizeof askedText);
    // The order of checks is failure injection, then refusal, then forcing; a refused mode is
    // never stored.
    if (failing(actPutVar)) {
        boxrec::Line(fbNode)
            .what("FBIOPUT_VSCREENINFO %s size %ux%umm -> failed: %s", askedText, asked.width,
                  asked.height, strerror(errno))
            .write();
        *ret = -1;
        return 1;
    }
    if (policy.refuse) {
        boxrec::Line(fbNode)
            .what("FBIOPUT_VSCREENINFO %s size %ux%umm -> refused", askedText, asked.width,
                  asked.height)
            .write();
        errno = EINVAL;
        *ret = -1;
        return 1;
    }
    fb_var_screeninfo set = asked;
    if (policy.forced) {
        // A forced mode replaces the resolution, the depth and the virtual size. Offsets and the
        // physical size are kept as asked.
        set.xres = set.xres_virtual = policy.force[0];
        set.yres = set.yres_virtual = policy.force[1];
        set.bits_per_pixel = policy.force[2];
    }
    // The virtual size is raised to at least the visible size; 800x600 with virtual 0x0 becomes
    // virtual 800x600.
    if (set.xres_virtual < set.xres) set.xres_virtual = set.xres;
    if (set.yres_virtual < set.yres) set.yres_virtual = set.yres;
    setColourFields(set);
    // The mode is stored and saved so that later processes of the box start with it. It is also
    // written back into the caller's struct, which therefore sees the mode actually set.
    state.var = set;
    saveState();
    memcpy(arg, &set, sizeof set);
    boxrec::Line(fbNode)
        .what("FBIOPUT_VSCREENINFO %s size %ux%umm -> %s", askedText, asked.width, asked.height,
              modeText(set, text, sizeof text))
        .write();
    return 1;
}

int putCmap(void *arg, int *ret)
{
    fb_cmap cmap;
    // Only the header is copied; the colour arrays are read through the caller's pointers.
    memcpy(&cmap, arg, sizeof cmap);
    if (failing(actPutCmap)) return fail(fbNode, "FBIOPUTCMAP", ret);
    // A range must lie within the 256 entries: start 250 with len 10 is rejected because 10 > 6.
    // Red, green and blue are required; transp may be null and is then left unchanged.
    if (cmap.start >= 256 || cmap.len > 256 - cmap.start || !cmap.red || !cmap.green ||
        !cmap.blue) {
        boxrec::Line(fbNode)
            .what("FBIOPUTCMAP start %u len %u -> invalid", cmap.start, cmap.len)
            .write();
        errno = EINVAL;
        *ret = -1;
        return 1;
    }
    uint16_t *parts[4] = {cmap.red, cmap.green, cmap.blue, cmap.transp};
    for (int p = 0; p < 4; p++)
        if (parts[p]) memcpy(&state.cmap[p][cmap.start], parts[p], cmap.len * 2);
    saveState();
    unsigned last = cmap.start + cmap.len - 1;
    boxrec::Line(fbNode)
        .what("FBIOPUTCMAP start %u len %u transp %s last %u,%u,%u", cmap.start, cmap.len,
              cmap.transp ? "yes" : "no", state.cmap[0][last], state.cmap[1][last],
              state.cmap[2][last])
        .write();
    return 1;
}

// fb0

bool fbClaims(const char *path)
{
    return strcmp(path, "/dev/fb0") == 0;
}

int fbOpened(int, const char *, int flags, void **)
{
    return openedAs(fbNode, actOpen, flags);
}

int fbIoctl(int fd, void *, unsigned long request, void *arg, int *ret)
{
    char text[160];
    *ret = 0;
    if (request == FBIOGET_VSCREENINFO) {
        if (failing(actGetVar)) return fail(fbNode, "FBIOGET_VSCREENINFO", ret);
        memcpy(arg, &state.var, sizeof state.var);
        boxrec::Line(fbNode)
            .what("FBIOGET_VSCREENINFO -> %s", modeText(state.var, text, sizeof text))
            .write();
        return 1;
    }
    if (request == FBIOPUT_VSCREENINFO) return putVar(arg, ret);
    if (request == FBIOGET_FSCREENINFO) {
        if (failing(actGetFix)) return fail(fbNode, "FBIOGET_FSCREENINFO", ret);
        fb_fix_screeninfo fix{};
        // Copying at most size-1 bytes keeps id nul-terminated in the zeroed struct.
        strncpy(fix.id, "boxsim", sizeof fix.id - 1);
        fix.smem_len = smemLen(fd);
        fix.type = FB_TYPE_PACKED_PIXELS;
        // 8 bits is reported as pseudocolour because decodeFrame looks those pixels up in the
        // colour map; every other depth is reported as truecolour.
        fix.visual = state.var.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
        fix.line_length = lineLength(state.var);
        memcpy(arg, &fix, sizeof fix);
        boxrec::Line(fbNode)
            .what("FBIOGET_FSCREENINFO -> smem_len %u line_length %u", fix.smem_len,
                  fix.line_length)
            .write();
        return 1;
    }
    if (request == FBIOPUTCMAP) return putCmap(arg, ret);
    if (request == updateRequest) {
        if (failing(actUpdate)) return fail(fbNode, "UPDATE", ret);
        // The argument is read as one byte; a null argument counts as 0.
        unsigned char on = arg ? *(unsigned char *)arg : 0;
        state.update = on;
        saveState();
        boxrec::Line(fbNode).what("UPDATE %u", on).write();
        return 1;
    }
    if (request == blitRequest) {
        if (failing(actBlit)) return fail(fbNode, "BLIT", ret);
        // With frames off the blit still succeeds; it only keeps no frame.
        if (policy.frames)
            saveFrame(fd);
        else
            boxrec::Line(fbNode).what("BLIT -> frames off").write();
        return 1;
    }
    return notSupported(fbNode, request, ret);
}

// The device memory can be mapped only as far as it reaches, as with the
// box's driver: a longer mapping is refused.
int fbMmap(int fd, void *, void *addr, size_t length, int prot, int flags, long long offset,
           void **map)
{
    if (failing(actMmap)) {
        boxrec::Line(fbNode)
            .what("mmap length %zu offset %lld -> failed: %s", length, offset, strerror(errno))
            .write();
        *map = MAP_FAILED;
        return 1;
    }
    long long size = fileSize(fd);
    // Writing the test as length > size - offset avoids overflowing offset + length. With 3317760
    // bytes of memory, offset 4096 allows at most 3313664 bytes.
    if (offset < 0 || (long long)length > size - offset) {
        boxrec::Line(fbNode)
            .what("mmap length %zu offset %lld -> refused: memory is %lld bytes", length, offset,
                  size)
            .write();
        errno = EINVAL;
        *map = MAP_FAILED;
        return 1;
    }
    *map = sim_real_mmap(addr, length, prot, flags, fd, offset);
    boxrec::Line(fbNode)
        .what("mmap length %zu offset %lld%s", length, offset,
              *map == MAP_FAILED ? " -> failed" : "")
        .write();
    return 1;
}

void fbClosed(int, void *)
{
    closedAs(fbNode);
}

// tty0

bool ttyClaims(const char *path)
{
    return strcmp(path, "/dev/tty0") == 0;
}

int ttyOpened(int, const char *, int flags, void **)
{
    return openedAs(ttyNode, actTty, flags);
}

int ttyIoctl(int, void *, unsigned long request, void *arg, int *ret)
{
    *ret = 0;
    if (request == KDSETMODE) {
        // KDSETMODE carries its mode in the argument itself, not behind a pointer.
        long mode = (long)arg;
        // Unknown modes are named "?" but are still accepted.
        const char *name = mode == KD_TEXT ? "KD_TEXT" : mode == KD_GRAPHICS ? "KD_GRAPHICS" : "?";
        if (failing(actKdSetMode)) {
            char what[32];
            snprintf(what, sizeof what, "KDSETMODE %s", name);
            return fail(ttyNode, what, ret);
        }
        boxrec::Line(ttyNode).what("KDSETMODE %s", name).write();
        return 1;
    }
    return notSupported(ttyNode, request, ret);
}

void ttyClosed(int, void *)
{
    closedAs(ttyNode);
}

const VDev fbDevice = {fbNode, fbClaims, fbOpened, fbIoctl, nullptr, fbMmap, fbClosed};
// tty0 has no mmap handler; neither device fills the fifth slot.
const VDev ttyDevice = {ttyNode, ttyClaims, ttyOpened, ttyIoctl, nullptr, nullptr, ttyClosed};

struct Registrar {
    // This constructor runs during static initialisation, so both devices are registered as the
    // library loads.
    Registrar()
    {
        vdev_register(&fbDevice);
        vdev_register(&ttyDevice);
    }
} registrar;

} // namespace

} // namespace fbemu
