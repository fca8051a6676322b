// The box's framebuffer "/dev/fb0" and virtual terminal "/dev/tty0": the
// pieces of their emulation and what they share.
//
// Both are plain files in the box root; fb0 holds the device memory, so the
// program maps it for real. The emulation answers the screen-information
// requests, the mode set, the colour-map load, the driver's two private
// requests (explicit update, blit), the mapping of the memory and the
// terminal's display mode (fbrequests.cpp), as the policy in the control
// folder says (fbpolicy.cpp). The mode and colour map last set persist for
// later processes of the box (fbstate.cpp). On each blit the visible frame is
// saved in the control folder (fbframes.cpp). Every request is recorded in
// the box's log with its decoded arguments: a record of kind "fb0" or "tty0"
// whose "what" reads as the request and its outcome.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <linux/fb.h>

namespace fbemu
{

// The record kinds of the two nodes.
constexpr const char *fbNode = "fb0";
constexpr const char *ttyNode = "tty0";

// fbpolicy.cpp: the policy (boxctl::fbConf).

// What the policy can make fail.
enum Action {
    actOpen,
    actMmap,
    actTty,
    actGetVar,
    actPutVar,
    actGetFix,
    actPutCmap,
    actUpdate,
    actBlit,
    actKdSetMode,
    actionCount
};

struct Failure {
    bool on = false;
    int error = 0;
    long from = 1;
};

struct Policy {
    uint32_t initial[3] = {720, 576, 32};
    bool refuse = false;
    bool forced = false;
    uint32_t force[3] = {0, 0, 0};
    uint32_t pad = 0;
    long long smemLen = -1;
    bool frames = true;
    Failure failures[actionCount];
};

extern Policy policy;
// Reads the policy from the control folder (the defaults without one).
void loadPolicy();
// True (errno set) when the policy makes this call of the action fail.
bool failing(Action action);

// fbstate.cpp: what the device keeps between requests and between processes
// (boxctl::fbState).

struct State {
    uint32_t magic = 0;
    fb_var_screeninfo var{};
    uint16_t cmap[4][256]{};
    unsigned char update = 0;
};

extern State state;
// The state the box's earlier processes left, else the policy's initial mode.
void loadState();
void saveState();
// The colour fields of the mode's depth, as the box's driver sets them.
void setColourFields(fb_var_screeninfo &var);
// Bytes of one line of the mode in the device memory.
uint32_t lineLength(const fb_var_screeninfo &var);
// "WxHxB virtual WxH offset X,Y"
const char *modeText(const fb_var_screeninfo &var, char *out, size_t size);

// fbframes.cpp: saves the visible frame of the memory behind the descriptor
// in the control folder and records the blit.
void saveFrame(int fd);

} // namespace fbemu
