// The box's simulated clock.
//
// Every program of a box shares one clock: int64 nanoseconds since the epoch
// in the control folder's clock file (boxctl::clockFile), read and written
// under a lock. Sleeps advance it at once and are recorded in the box's log in
// their place; the time queries read it (simclock.h). Without a clock file
// the real clock is used.
//
// glibc's sleep and usleep reach the kernel through an internal nanosleep
// that a preloaded library cannot catch, so each call is replaced by name.
//
// Where the C library's plain time_t has 32 bits (the box), a program built
// with 64-bit time (_TIME_BITS=64) calls other names: __time64,
// __gettimeofday64, __clock_gettime64, __nanosleep64 and
// __clock_nanosleep_time64, on structures with 64-bit seconds. Each is the
// same code as its plain twin, on the other layout. The plain calls answer as
// the C library does once the time no longer fits their time_t
// (2038-01-19): -1 with EOVERFLOW.
#include "boxctl.h"
#include "simclock.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if __TIMESIZE == 32
// The C library's structures for 64-bit time on a 32-bit ABI (what
// struct timespec and struct timeval are in a program built with
// _TIME_BITS=64): 64-bit seconds, the nanoseconds in 32 bits padded to 8
// bytes, 64-bit microseconds.
struct Timespec64 {
    int64_t tv_sec;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    int32_t pad;
    int32_t tv_nsec;
#else
    int32_t tv_nsec;
    int32_t pad;
#endif
};
struct Timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};
static_assert(sizeof(Timespec64) == 16 && sizeof(Timeval64) == 16, "64-bit time layouts");
#endif

namespace
{

constexpr int64_t nsPerSecond = 1000000000;

template <typename T> T realFn(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

// Opens the clock file, or -1 when the box has none.
int openClock()
{
    return boxrec::openCtl(boxctl::clockFile, O_RDWR);
}

bool readClock(int fd, int64_t *now)
{
    return pread(fd, now, sizeof *now, 0) == sizeof *now;
}

// Reads the clock; false when there is no simulated clock.
bool clockNow(int64_t *now)
{
    return sim_clock_read(now);
}

// Moves the clock on by ns (or to at least `until` when until > 0) and
// records the sleep. False when there is no simulated clock.
bool clockSleep(const char *call, int64_t ns, int64_t until = 0)
{
    int fd = openClock();
    if (fd < 0) return false;
    flock(fd, LOCK_EX);
    int64_t now = 0;
    bool ok = readClock(fd, &now);
    if (ok) {
        int64_t next = until > 0 ? (until > now ? until : now) : now + (ns > 0 ? ns : 0);
        ok = pwrite(fd, &next, sizeof next, 0) == sizeof next;
        if (ok)
            boxrec::Line(boxrec::kindSleep)
                .add("call", call)
                .add("ns", static_cast<long long>(next - now))
                .add("now", static_cast<long long>(next))
                .write();
    }
    flock(fd, LOCK_UN);
    close(fd);
    return ok;
}

// True when the seconds fit the seconds field (of a 32-bit time_t or not);
// else errno is EOVERFLOW.
template <typename Seconds> bool fits(int64_t seconds)
{
    if (static_cast<int64_t>(static_cast<Seconds>(seconds)) == seconds) return true;
    errno = EOVERFLOW;
    return false;
}

template <typename Timespec> int64_t toNs(const Timespec *ts)
{
    return ts ? static_cast<int64_t>(ts->tv_sec) * nsPerSecond + ts->tv_nsec : 0;
}

template <typename Timespec> bool validRequest(const Timespec *req)
{
    return req && req->tv_nsec >= 0 && req->tv_nsec < nsPerSecond;
}

// False (EOVERFLOW) when the time does not fit the structure.
template <typename Timespec> bool fromNs(int64_t ns, Timespec *ts)
{
    if (!fits<decltype(ts->tv_sec)>(ns / nsPerSecond)) return false;
    *ts = Timespec();
    ts->tv_sec = ns / nsPerSecond;
    ts->tv_nsec = ns % nsPerSecond;
    return true;
}

bool simulatedClockId(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_MONOTONIC || id == CLOCK_REALTIME_COARSE ||
           id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW || id == CLOCK_BOOTTIME;
}

// The calls, each on its time type or structures and with the C library's
// function it stands for.

template <typename Timespec>
int sleepFor(const Timespec *req, Timespec *rem, int (*real)(const Timespec *, Timespec *))
{
    if (!validRequest(req)) {
        errno = EINVAL;
        return -1;
    }
    if (clockSleep("nanosleep", toNs(req))) {
        if (rem) *rem = Timespec();
        return 0;
    }
    return real(req, rem);
}

template <typename Timespec>
int clockSleepFor(clockid_t id, int flags, const Timespec *req, Timespec *rem,
                  int (*real)(clockid_t, int, const Timespec *, Timespec *))
{
    if (!validRequest(req)) return EINVAL;
    if (simulatedClockId(id)) {
        bool done = (flags & TIMER_ABSTIME) ? clockSleep("clock_nanosleep", 0, toNs(req))
                                            : clockSleep("clock_nanosleep", toNs(req));
        if (done) {
            if (rem && !(flags & TIMER_ABSTIME)) *rem = Timespec();
            return 0;
        }
    }
    return real(id, flags, req, rem);
}

template <typename Time> Time timeNow(Time *out, Time (*real)(Time *))
{
    int64_t now;
    if (!clockNow(&now)) return real(out);
    if (!fits<Time>(now / nsPerSecond)) return -1;
    Time t = static_cast<Time>(now / nsPerSecond);
    if (out) *out = t;
    return t;
}

template <typename Timeval> int timeOfDay(Timeval *tv, void *tz, int (*real)(Timeval *, void *))
{
    int64_t now;
    if (!clockNow(&now)) return real(tv, tz);
    if (!fits<decltype(tv->tv_sec)>(now / nsPerSecond)) return -1;
    tv->tv_sec = now / nsPerSecond;
    tv->tv_usec = (now % nsPerSecond) / 1000;
    return 0;
}

template <typename Timespec>
int clockTime(clockid_t id, Timespec *ts, int (*real)(clockid_t, Timespec *))
{
    int64_t now;
    if (!simulatedClockId(id) || !clockNow(&now)) return real(id, ts);
    return fromNs(now, ts) ? 0 : -1;
}

} // namespace

extern "C" {

unsigned int sleep(unsigned int seconds)
{
    if (clockSleep("sleep", static_cast<int64_t>(seconds) * nsPerSecond)) return 0;
    static auto fn = realFn<unsigned int (*)(unsigned int)>("sleep");
    return fn(seconds);
}

int usleep(useconds_t usec)
{
    if (clockSleep("usleep", static_cast<int64_t>(usec) * 1000)) return 0;
    static auto fn = realFn<int (*)(useconds_t)>("usleep");
    return fn(usec);
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    static auto real = realFn<int (*)(const timespec *, timespec *)>("nanosleep");
    return sleepFor(req, rem, real);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem)
{
    static auto real =
        realFn<int (*)(clockid_t, int, const timespec *, timespec *)>("clock_nanosleep");
    return clockSleepFor(id, flags, req, rem, real);
}

time_t time(time_t *out)
{
    static auto real = realFn<time_t (*)(time_t *)>("time");
    return timeNow(out, real);
}

int gettimeofday(struct timeval *tv, void *tz)
{
    static auto real = realFn<int (*)(timeval *, void *)>("gettimeofday");
    return timeOfDay(tv, tz, real);
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    static auto real = realFn<int (*)(clockid_t, timespec *)>("clock_gettime");
    return clockTime(id, ts, real);
}

#if __TIMESIZE == 32

int __nanosleep64(const Timespec64 *req, Timespec64 *rem)
{
    static auto real = realFn<int (*)(const Timespec64 *, Timespec64 *)>("__nanosleep64");
    return sleepFor(req, rem, real);
}

int __clock_nanosleep_time64(clockid_t id, int flags, const Timespec64 *req, Timespec64 *rem)
{
    static auto real = realFn<int (*)(clockid_t, int, const Timespec64 *, Timespec64 *)>(
        "__clock_nanosleep_time64");
    return clockSleepFor(id, flags, req, rem, real);
}

int64_t __time64(int64_t *out)
{
    static auto real = realFn<int64_t (*)(int64_t *)>("__time64");
    return timeNow(out, real);
}

int __gettimeofday64(Timeval64 *tv, void *tz)
{
    static auto real = realFn<int (*)(Timeval64 *, void *)>("__gettimeofday64");
    return timeOfDay(tv, tz, real);
}

int __clock_gettime64(clockid_t id, Timespec64 *ts)
{
    static auto real = realFn<int (*)(clockid_t, Timespec64 *)>("__clock_gettime64");
    return clockTime(id, ts, real);
}

#endif

} // extern "C"
