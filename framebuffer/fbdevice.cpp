#include "fbdevice.h"

#include "draw.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/kd.h>

// The box drivers define the explicit-update switch as an encoded request
// (_IOW('F', 0x21, __u8): 0x80014621 on the boxes) but the blit request as
// the bare number 0x22 on every ABI. _IO('F', 0x22) would be another request,
// which the drivers do not answer: no frame would ever be shown.
const unsigned long fbUpdateSwitchRequest = _IOW('F', 0x21, unsigned char);
const unsigned long fbBlitRequest = 0x22;

FbDevice::~FbDevice()
{
    if (screenMap) munmap(screenMap, length);
    if (fd >= 0) close(fd);
}

const char *FbDevice::open(const char *path)
{
    length = 0;
    fd = ::open(path, O_RDWR);
    if (fd < 0) return path;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &modeInfo) < 0) return "FBIOGET_VSCREENINFO";
    savedModeInfo = modeInfo;
    fb_fix_screeninfo fix{};
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0) return "[Framebuffer] <FBIOGET_FSCREENINFO>";
    length = fix.smem_len;
    void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return "mmap";
    screenMap = (unsigned char *)mapped;
    return nullptr;
}

int FbDevice::applyMode(unsigned int x, unsigned int y, unsigned int bpp)
{
    modeInfo.xres = x;
    modeInfo.xres_virtual = x;
    modeInfo.yres = y;
    modeInfo.yres_virtual = y;
    modeInfo.xoffset = 0;
    modeInfo.yoffset = 0;
    modeInfo.bits_per_pixel = bpp;
    modeInfo.height = 0;
    modeInfo.width = 0;
    if (ioctl(fd, FBIOPUT_VSCREENINFO, &modeInfo) < 0) {
        perror("[FB-SET] <FBIOPUT_VSCREENINFO>");
        return -1;
    }
    // Intended: only a mode that differs in all three is reported; the menu
    // draws in whatever mode the driver set.
    if (modeInfo.xres != x && modeInfo.yres != y && modeInfo.bits_per_pixel != bpp)
        printf("[FB-SET] <SetMode failed: wanted: %dx%dx%d, got %dx%dx%d>\n", (int)x, (int)y,
               (int)bpp, (int)modeInfo.xres, (int)modeInfo.yres, (int)modeInfo.bits_per_pixel);
    screenWidth = modeInfo.xres;
    screenHeight = modeInfo.yres;
    depth = modeInfo.bits_per_pixel;

    fb_fix_screeninfo fix{};
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0) {
        perror("[FB-SET] <FBIOGET_FSCREENINFO>");
        // No line length is known for this mode: draw nothing until the
        // next mode change that can read one.
        lineBytes = 0;
        lineWidth = 0;
        return -1;
    }
    lineBytes = fix.line_length;
    lineWidth = depth ? (uint32_t)(((uint64_t)lineBytes * 8) / depth) : 0;
    memset(screenMap, 0, fbClearLength(lineBytes, screenHeight, length));
    return 0;
}

void FbDevice::explicitUpdate()
{
    unsigned char on = 1;
    ioctl(fd, fbUpdateSwitchRequest, &on);
}

int FbDevice::blit()
{
    if (!screenMap) return -1;
    return ioctl(fd, fbBlitRequest);
}

unsigned char *FbDevice::mapForCopy(uint64_t bytes, bool prefault)
{
    int flags = MAP_SHARED | (prefault ? MAP_POPULATE : 0);
    void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (mapped == MAP_FAILED) {
        perror("mmap");
        return nullptr;
    }
    return (unsigned char *)mapped;
}

void FbDevice::unmap(unsigned char *mapped, uint64_t bytes)
{
    munmap(mapped, bytes);
}

void FbDevice::make332()
{
    fbMake332(cmapRed, cmapGreen, cmapBlue);
}

int FbDevice::loadColourMap()
{
    fb_cmap cmap{};
    cmap.start = 0;
    cmap.len = 256;
    cmap.red = cmapRed;
    cmap.green = cmapGreen;
    cmap.blue = cmapBlue;
    cmap.transp = cmapTransp;
    return ioctl(fd, FBIOPUTCMAP, &cmap);
}

void FbDevice::consoleMode(const char *console, bool text)
{
    int tty = ::open(console, O_RDWR);
    if (tty < 0) return;
    if (ioctl(tty, KDSETMODE, text ? KD_TEXT : KD_GRAPHICS) < 0)
        perror("[CONSOLE] <setting /dev/tty0 status failed>");
    close(tty);
}
