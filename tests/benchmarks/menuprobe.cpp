// Preloaded before the box's own library into a menu started by menu_bench.
//
// FIRSTFRAME_FD=n: at the first blit request the monotonic time in
// nanoseconds goes to descriptor n and the process ends, so the parent gets
// the time from its start to the first frame.
// MEMORY_FD=n: as the process ends, its resident memory by kind (the lines
// VmHWM, RssAnon, RssFile and RssShmem of its status) goes to descriptor n.
// Every other request goes on to the box's framebuffer.
#include "boxctl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{

int descriptor(const char *name)
{
    const char *value = getenv(name);
    return value ? atoi(value) : -1;
}

__attribute__((destructor)) void memoryAtEnd()
{
    int out = descriptor("MEMORY_FD");
    if (out < 0) return;
    // The box's proc lies in its control folder.
    int in = open(BOXCTL_DIR "/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char text[8192];
    ssize_t n = read(in, text, sizeof text - 1);
    close(in);
    if (n <= 0) return;
    text[n] = 0;
    for (char *line = strtok(text, "\n"); line; line = strtok(nullptr, "\n"))
        if (!strncmp(line, "VmHWM:", 6) || !strncmp(line, "RssAnon:", 8) ||
            !strncmp(line, "RssFile:", 8) || !strncmp(line, "RssShmem:", 9)) {
            ssize_t w = write(out, line, strlen(line));
            w = write(out, "\n", 1);
            (void)w;
        }
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int firstFrame = descriptor("FIRSTFRAME_FD");
    if (request == 0x22 && firstFrame >= 0) { // the box driver's blit request
        struct timespec now;
        // Straight to the kernel: the box may stand in for the clock.
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
        int64_t ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
        ssize_t w = write(firstFrame, &ns, sizeof ns);
        (void)w;
        _exit(0);
    }
    using IoctlFn = int (*)(int, unsigned long, ...);
    static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
