// The framebuffer's state between requests and between the processes of a
// box: the mode and the colour map last set and the update switch, kept in
// the control folder's file boxctl::fbState.
#include "boxctl.h"
#include "fbdev.h"
#include "vdev.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace fbemu
{

State state;

namespace
{

constexpr uint32_t stateMagic = 0x42584642;

} // namespace

void loadState()
{
    State saved;
    int fd = boxrec::openCtl(boxctl::fbState, O_RDONLY);
    if (fd >= 0) {
        size_t got = 0;
        for (ssize_t r; got < sizeof saved &&
                        (r = sim_real_read(fd, (char *)&saved + got, sizeof saved - got)) > 0;)
            got += r;
        sim_real_close(fd);
        if (got == sizeof saved && saved.magic == stateMagic) {
            state = saved;
            return;
        }
    }
    state.magic = stateMagic;
    fb_var_screeninfo &var = state.var;
    var.xres = var.xres_virtual = policy.initial[0];
    var.yres = var.yres_virtual = policy.initial[1];
    var.bits_per_pixel = policy.initial[2];
    var.height = var.width = (uint32_t)-1;
    setColourFields(var);
}

// Written whole under a name of this process's and renamed into place, so
// that another process reads the old state or the new, never a part.
void saveState()
{
    char temp[64];
    snprintf(temp, sizeof temp, "%s.%d", boxctl::fbState, (int)getpid());
    int fd = boxrec::openCtl(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return;
    ssize_t w = write(fd, &state, sizeof state);
    sim_real_close(fd);
    if (w == (ssize_t)sizeof state) boxrec::renameCtl(temp, boxctl::fbState);
}

void setColourFields(fb_var_screeninfo &var)
{
    var.transp = fb_bitfield{0, 0, 0};
    switch (var.bits_per_pixel) {
    case 8:
        var.red = fb_bitfield{0, 8, 0};
        var.green = var.blue = var.red;
        break;
    case 15:
        var.red = fb_bitfield{10, 5, 0};
        var.green = fb_bitfield{5, 5, 0};
        var.blue = fb_bitfield{0, 5, 0};
        break;
    case 16:
        var.red = fb_bitfield{11, 5, 0};
        var.green = fb_bitfield{5, 6, 0};
        var.blue = fb_bitfield{0, 5, 0};
        break;
    default:
        var.red = fb_bitfield{16, 8, 0};
        var.green = fb_bitfield{8, 8, 0};
        var.blue = fb_bitfield{0, 8, 0};
        if (var.bits_per_pixel == 32) var.transp = fb_bitfield{24, 8, 0};
        break;
    }
}

uint32_t lineLength(const fb_var_screeninfo &var)
{
    return (uint32_t)((uint64_t)var.xres_virtual * ((var.bits_per_pixel + 7) / 8)) + policy.pad;
}

const char *modeText(const fb_var_screeninfo &var, char *out, size_t size)
{
    snprintf(out, size, "%ux%ux%u virtual %ux%u offset %u,%u", var.xres, var.yres,
             var.bits_per_pixel, var.xres_virtual, var.yres_virtual, var.xoffset, var.yoffset);
    return out;
}

} // namespace fbemu
