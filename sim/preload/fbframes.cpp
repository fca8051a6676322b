// The frames the framebuffer shows: on each blit the visible frame is saved
// in the control folder's frames folder as "NNNN.png" (what a person sees),
// "NNNN.raw" (the bytes of the visible lines) and "NNNN.txt" ("width height
// bits_per_pixel line_length"); see boxctl::frameFormat.
#include "boxctl.h"
#include "fbdev.h"
#include "rgbpng.h"
#include "vdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace fbemu
{

namespace
{

// The visible frame decoded into 8-bit RGB, the way the screen shows it.
void decodeFrame(const unsigned char *raw, const fb_var_screeninfo &var, uint32_t line,
                 unsigned char *rgb)
{
    // The depth picks the decoding below; a depth other than 8, 15, 16, 24 or 32 matches no branch
    // and leaves every pixel black.
    uint32_t bpp = var.bits_per_pixel;
    for (uint32_t y = 0; y < var.yres; y++) {
        // Rows start line bytes apart, so any padding after the visible pixels of a row is
        // skipped.
        const unsigned char *src = raw + (size_t)y * line;
        for (uint32_t x = 0; x < var.xres; x++, rgb += 3) {
            uint32_t r = 0, g = 0, b = 0;
            if (bpp == 8) {
                unsigned i = src[x];
                // At 8 bits the byte indexes the colour map, whose entries are 16-bit; keeping the
                // high byte turns 0xFFFF into 0xFF.
                r = state.cmap[0][i] >> 8;
                g = state.cmap[1][i] >> 8;
                b = state.cmap[2][i] >> 8;
            } else if (bpp == 15 || bpp == 16) {
                uint16_t v;
                memcpy(&v, src + x * 2, 2);
                unsigned gbits = bpp == 16 ? 6 : 5;
                unsigned rs = bpp == 16 ? 11 : 10;
                // At 16 bits the layout is 5-6-5 with red at bit 11; at 15 bits it is 5-5-5 with
                // red at bit 10. Blue is the low 5 bits in both.
                r = (v >> rs) & 0x1F;
                g = (v >> 5) & ((1u << gbits) - 1);
                b = v & 0x1F;
                // Each channel is widened to 8 bits by repeating its top bits in the gap, so full
                // scale stays full: 5-bit 31 gives 248|7 = 255 and 6-bit 63 gives 252|3 = 255.
                r = (r << 3) | (r >> 2);
                g = gbits == 6 ? ((g << 2) | (g >> 4)) : ((g << 3) | (g >> 2));
                b = (b << 3) | (b >> 2);
            } else if (bpp == 24) {
                const unsigned char *p = src + x * 3;
                // At 24 bits a pixel is stored blue first.
                b = p[0];
                g = p[1];
                r = p[2];
            } else if (bpp == 32) {
                uint32_t v;
                // At 32 bits the pixel is read as one native-order word with red in bits 16 to 23;
                // the top byte is not used.
                memcpy(&v, src + x * 4, 4);
                r = (v >> 16) & 0xFF;
                g = (v >> 8) & 0xFF;
                b = v & 0xFF;
            }
            rgb[0] = (unsigned char)r;
            rgb[1] = (unsigned char)g;
            rgb[2] = (unsigned char)b;
        }
    }
}

bool writePng(const char *name, const unsigned char *rgb, uint32_t width, uint32_t height)
{
    int fd = boxrec::openCtl(name, O_WRONLY | O_CREAT | O_TRUNC);
    FILE *file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        // When fdopen fails the descriptor is still open, so it is closed here.
        if (fd >= 0) sim_real_close(fd);
        return false;
    }
    return sim_png_write_rgb(file, rgb, width, height);
}

// One past the highest frame number in the frames folder.
int nextFrameNumber()
{
    int highest = 0;
    int fd = boxrec::openCtl(boxctl::framesDir, O_RDONLY | O_DIRECTORY);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) sim_real_close(fd);
        return 1;
    }
    // The 64-bit listing: a 32-bit program's plain readdir fails on
    // directory cookies that do not fit 32 bits.
    while (dirent64 *e = readdir64(d)) {
        // atoi yields 0 for "." and ".." and for names that are not numeric, so they never raise
        // the highest number. "0007.png" counts as 7, and an empty or missing folder gives 1.
        int n = atoi(e->d_name);
        if (n > highest) highest = n;
    }
    closedir(d);
    return highest + 1;
}

void writeCtlFile(const char *name, const void *data, size_t size)
{
    int out = boxrec::openCtl(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0) return;
    // A failed or short write is ignored; the frame's other files are still written.
    ssize_t w = write(out, data, size);
    (void)w;
    sim_real_close(out);
}

} // namespace

void saveFrame(int fd)
{
    const fb_var_screeninfo &var = state.var;
    uint32_t line = lineLength(var);
    size_t size = (size_t)line * var.yres;
    // Both buffers start zeroed, and their sizes are kept above zero even for an empty mode, so
    // that calloc never gets a zero size.
    unsigned char *raw = (unsigned char *)calloc(size ? size : 1, 1);
    unsigned char *rgb = (unsigned char *)calloc((size_t)var.xres * var.yres * 3 + 1, 1);
    if (!raw || !rgb) {
        free(raw);
        free(rgb);
        boxrec::Line(fbNode).what("BLIT -> no memory for the frame").write();
        return;
    }
    // The visible frame starts yoffset lines in, plus xoffset pixels at whole bytes per pixel (15
    // bits count as 2). For example, yoffset 576 with a 2880-byte line starts at byte 1658880.
    off_t start = (off_t)var.yoffset * line + (off_t)var.xoffset * ((var.bits_per_pixel + 7) / 8);
    // A short or failed read is not checked; whatever is not read stays zero and decodes as black.
    ssize_t got = pread(fd, raw, size, start);
    (void)got;
    decodeFrame(raw, var, line, rgb);

    // The folder is made before it is listed, so the first frame of a box gets number 1.
    boxrec::mkdirCtl(boxctl::framesDir);
    int number = nextFrameNumber();
    char stem[64], name[80];
    snprintf(stem, sizeof stem, boxctl::frameFormat, number);
    snprintf(name, sizeof name, "%s.raw", stem);
    // The raw file keeps the lines exactly as read, padding included, and the txt file gives the
    // line length needed to walk them.
    writeCtlFile(name, raw, size);
    char info[128];
    int n =
        snprintf(info, sizeof info, "%u %u %u %u\n", var.xres, var.yres, var.bits_per_pixel, line);
    snprintf(name, sizeof name, "%s.txt", stem);
    // n is the formatted length, so the txt file holds no terminating nul.
    writeCtlFile(name, info, n);
    snprintf(name, sizeof name, "%s.png", stem);
    bool ok = writePng(name, rgb, var.xres, var.yres);
    // The blit is recorded even when the PNG could not be written.
    boxrec::Line(fbNode)
        .what("BLIT -> %s %ux%ux%u line %u%s", stem, var.xres, var.yres, var.bits_per_pixel, line,
              ok ? "" : " (png not written)")
        .write();
    free(raw);
    free(rgb);
}

} // namespace fbemu
