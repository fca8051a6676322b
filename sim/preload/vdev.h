// The box simulator's preloaded library: emulated devices of the box.
//
// The library is preloaded into the programs that run inside a simulated box
// (LD_PRELOAD). Device nodes such as /dev/fb0 or /dev/input/event0 are plain
// files in the box root, so open, stat and mmap work for real. The core
// (core.cpp) keeps the one descriptor table: for each descriptor opened on an
// emulated device, the device and that device's state for the descriptor.
// It hands the descriptor's ioctl, read, mmap and close calls to the device.
//
// A device records what it is asked in the box's log with boxrec::Line (see
// boxctl.h), one record of the device's node name with the field "what".
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct VDev {
    const char *name;
    // True when this device stands behind the path the program opened.
    bool (*claims)(const char *path);
    // Called after the real open succeeded. Return 0 to keep the descriptor,
    // storing the device's state for it in *state (it stays null when the
    // device keeps none), or -1 with errno set to make the open fail (the
    // core closes the descriptor).
    int (*opened)(int fd, const char *path, int flags, void **state);
    // Return 1 when handled (the result stored in *ret, errno set on -1),
    // 0 to pass the call on to the real ioctl.
    int (*ioctl)(int fd, void *state, unsigned long request, void *arg, int *ret);
    // Return 1 when handled (result in *ret), 0 to pass on to the real read.
    int (*read)(int fd, void *state, void *buf, size_t count, ssize_t *ret);
    // Return 1 when handled (the mapping, or MAP_FAILED with errno set, in
    // *map), 0 to pass on to the real mmap. A device that maps its node for
    // real does so with sim_real_mmap.
    int (*mmap)(int fd, void *state, void *addr, size_t length, int prot, int flags,
                long long offset, void **map);
    // The descriptor is being closed: the device lets go of its state.
    void (*closed)(int fd, void *state);
};

// Registers a device; call from a static initialiser of the device's file.
void vdev_register(const VDev *dev);

// The real functions behind the interposed ones.
int sim_real_open(const char *path, int flags, mode_t mode);
int sim_real_close(int fd);
ssize_t sim_real_read(int fd, void *buf, size_t count);
int sim_real_ioctl(int fd, unsigned long request, void *arg);
void *sim_real_mmap(void *addr, size_t length, int prot, int flags, int fd, long long offset);
