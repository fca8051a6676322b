// The framebuffer device on its own: opening and mapping it, the video
// mode, the box driver's explicit update and blit requests, temporary
// mappings for a copy, the colour map, and the console's display mode. It
// knows nothing of what is drawn; the device and console paths are its
// caller's.
#pragma once

#include <linux/fb.h>
#include <stddef.h>
#include <stdint.h>

// The box driver's private requests: the explicit-update switch (a one-byte
// argument, 1 = show a frame only on request) and the blit request.
extern const unsigned long fbUpdateSwitchRequest;
extern const unsigned long fbBlitRequest;

class FbDevice
{
  public:
    FbDevice() = default;
    ~FbDevice();
    FbDevice(const FbDevice &) = delete;
    FbDevice &operator=(const FbDevice &) = delete;

    // Opens the device, reads its mode and maps its memory. Null on
    // success; otherwise the tag for perror of the step that failed (errno
    // still as that step left it), and the device maps nothing.
    const char *open(const char *path);

    // Asks for the mode, reads back what the driver set and clears the
    // visible lines. 0, or -1 when the driver refused it or gave no line
    // length (then nothing can be drawn until the next mode).
    int applyMode(unsigned int x, unsigned int y, unsigned int bpp);
    // Switches the driver to explicit update: a frame shows on blit only.
    void explicitUpdate();
    // The blit request; -1 without a mapping.
    int blit();

    // A temporary mapping of length bytes of the device for one copy, filled
    // in by the kernel at once when prefault; null (after perror "mmap")
    // when it cannot be made.
    unsigned char *mapForCopy(uint64_t length, bool prefault);
    void unmap(unsigned char *map, uint64_t length);

    // The colour map: the 3-3-2 levels into the arrays, and the arrays as
    // they stand into the device (its answer).
    void make332();
    int loadColourMap();

    // The console's display mode (text or graphics); a failure is reported.
    static void consoleMode(const char *console, bool text);

    unsigned char *map() const { return screenMap; }
    uint32_t mapLength() const { return length; }
    const fb_var_screeninfo &mode() const { return modeInfo; }
    int descriptor() const { return fd; }
    uint32_t width() const { return screenWidth; }
    uint32_t height() const { return screenHeight; }
    uint32_t lineLength() const { return lineBytes; }
    uint32_t bitsPerPixel() const { return depth; }
    uint32_t linePixels() const { return lineWidth; }

  private:
    int fd = -1;
    uint32_t length = 0;
    unsigned char *screenMap = nullptr;
    fb_var_screeninfo modeInfo{};
    fb_var_screeninfo savedModeInfo{};
    uint32_t screenWidth = 0;
    uint32_t screenHeight = 0;
    uint32_t lineBytes = 0;
    uint32_t depth = 0;
    uint32_t lineWidth = 0;
    uint16_t cmapRed[256]{};
    uint16_t cmapGreen[256]{};
    uint16_t cmapBlue[256]{};
    uint16_t cmapTransp[256]{};
};
