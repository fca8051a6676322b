// The device model's core: the one descriptor table, and the interposed
// open, close, ioctl, read and mmap that dispatch to the emulated devices.
#include "vdev.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <time.h> // __TIMESIZE: the bits of the plain time_t
#include <unistd.h>

namespace
{

constexpr int maxDevices = 16;
constexpr int maxFds = 4096;

const VDev *devices[maxDevices];
int deviceCount = 0;

// What stands behind a descriptor opened on an emulated device.
struct Descriptor {
    const VDev *dev = nullptr; // null: not an emulated device's
    void *state = nullptr;     // the device's own, for this descriptor
};
Descriptor descriptors[maxFds];

template <typename T> T realFn(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

const VDev *claimant(const char *path)
{
    if (!path) return nullptr;
    for (int i = 0; i < deviceCount; i++)
        if (devices[i]->claims(path)) return devices[i];
    return nullptr;
}

// The entry of a descriptor of an emulated device, else null.
Descriptor *entry(int fd)
{
    if (fd < 0 || fd >= maxFds || !descriptors[fd].dev) return nullptr;
    return &descriptors[fd];
}

int track(int fd, const char *path, int flags)
{
    if (fd < 0 || fd >= maxFds) return fd;
    descriptors[fd] = Descriptor();
    const VDev *dev = claimant(path);
    if (!dev) return fd;
    void *state = nullptr;
    if (dev->opened && dev->opened(fd, path, flags, &state) < 0) {
        int saved = errno;
        sim_real_close(fd);
        errno = saved;
        return -1;
    }
    descriptors[fd].dev = dev;
    descriptors[fd].state = state;
    return fd;
}

// The emulated device's answer to a request on one of its descriptors, else
// the real function's.
int deviceIoctl(int fd, unsigned long request, void *arg, int (*real)(int, unsigned long, void *))
{
    const Descriptor *d = entry(fd);
    int ret = 0;
    if (d && d->dev->ioctl && d->dev->ioctl(fd, d->state, request, arg, &ret)) return ret;
    return real(fd, request, arg);
}

// The emulated device's mapping of one of its descriptors, else the real one.
// The real function is looked up without a guarded static: the C library may
// map memory while the lookup itself runs.
template <typename Offset>
void *deviceMmap(const char *realName, void *addr, size_t length, int prot, int flags, int fd,
                 Offset offset)
{
    const Descriptor *d = entry(fd);
    void *map = MAP_FAILED;
    if (d && d->dev->mmap && d->dev->mmap(fd, d->state, addr, length, prot, flags, offset, &map))
        return map;
    using MmapFn = void *(*)(void *, size_t, int, int, int, Offset);
    MmapFn real = realFn<MmapFn>(realName);
    return real(addr, length, prot, flags, fd, offset);
}

} // namespace

void vdev_register(const VDev *dev)
{
    if (deviceCount < maxDevices) devices[deviceCount++] = dev;
}

int sim_real_open(const char *path, int flags, mode_t mode)
{
    static auto fn = realFn<int (*)(const char *, int, ...)>("open");
    return fn(path, flags, mode);
}

int sim_real_close(int fd)
{
    static auto fn = realFn<int (*)(int)>("close");
    return fn(fd);
}

ssize_t sim_real_read(int fd, void *buf, size_t count)
{
    static auto fn = realFn<ssize_t (*)(int, void *, size_t)>("read");
    return fn(fd, buf, count);
}

int sim_real_ioctl(int fd, unsigned long request, void *arg)
{
    static auto fn = realFn<int (*)(int, unsigned long, ...)>("ioctl");
    return fn(fd, request, arg);
}

void *sim_real_mmap(void *addr, size_t length, int prot, int flags, int fd, long long offset)
{
    auto fn = realFn<void *(*)(void *, size_t, int, int, int, off64_t)>("mmap64");
    return fn(addr, length, prot, flags, fd, offset);
}

extern "C" {

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return track(sim_real_open(path, flags, mode), path, flags);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    static auto fn = realFn<int (*)(const char *, int, ...)>("open64");
    return track(fn(path, flags, mode), path, flags);
}

int close(int fd)
{
    if (Descriptor *d = entry(fd)) {
        Descriptor closing = *d;
        *d = Descriptor();
        if (closing.dev->closed) closing.dev->closed(fd, closing.state);
    }
    return sim_real_close(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return deviceIoctl(fd, request, arg, sim_real_ioctl);
}

#if __TIMESIZE == 32
// What a program built with 64-bit time calls where the plain time_t has 32
// bits: the same requests, passed on to the C library's function of the name.
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return deviceIoctl(fd, request, arg, [](int fd, unsigned long request, void *arg) {
        static auto fn = realFn<int (*)(int, unsigned long, ...)>("__ioctl_time64");
        return fn(fd, request, arg);
    });
}
#endif

ssize_t read(int fd, void *buf, size_t count)
{
    const Descriptor *d = entry(fd);
    ssize_t ret = 0;
    if (d && d->dev->read && d->dev->read(fd, d->state, buf, count, &ret)) return ret;
    return sim_real_read(fd, buf, count);
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return deviceMmap<off_t>("mmap", addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    return deviceMmap<off64_t>("mmap64", addr, length, prot, flags, fd, offset);
}

} // extern "C"
