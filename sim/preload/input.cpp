// The box's remote controls: input event devices "/dev/input/eventN".
//
// The nodes are plain files in the box root, so the menu's stat and open
// work for real. Each device follows a script in the control folder,
// "input/eventN.conf" (boxctl::inputScriptFormat), one item a line:
//
//   name TEXT          the name the name request answers (rest of the line)
//   name-fails         the name request fails (EIO)
//   open-fails         opening the node fails (EACCES)
//   record T TYPE CODE VALUE
//                      one event record, handed out once the box's clock is
//                      T seconds past the moment the device was opened
//                      (a Linux evdev device ends every event with the
//                      record "0 0 0", EV_SYN SYN_REPORT; the script holds
//                      those like any other record)
//   short T BYTES [TYPE CODE VALUE]
//                      a read at T that gives only the first BYTES bytes of
//                      a record (all zero but the time without the values)
//   idle real          a read before the next item is due goes to the node
//                      itself (an empty file: it finds nothing) and is not
//                      logged, so a system-call trace sees the program's reads
//
// Items are handed out in script order, one per read, each no earlier than
// its time; a read before the next item is due fails with EAGAIN. Every
// open, name request, read and close is recorded in the remote controls' log
// (boxctl::inputLog) with the box's time in nanoseconds, for the tests to
// read; all but the reads that found nothing go to the box's log as well.
// Both are records of the device's node name ("event0") with its account in
// the field "what".
#include "boxctl.h"
#include "simclock.h"
#include "vdev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

struct Item {
    int64_t atNs;
    int shortBytes; // -1 for a whole record
    int type, code, value;
};

// One open descriptor of a device: its script and how far it has got.
struct Device {
    int number = -1;
    char node[24] = ""; // "eventN"
    std::string name;
    bool nameFails = false;
    bool openFails = false;
    bool idleReal = false;
    std::vector<Item> items;
    size_t next = 0;
    int64_t openedNs = 0;
};

// A record of the remote controls' log, at the box's time ns (nanoseconds
// since the epoch).
boxrec::Line inputRecord(const Device *dev, int64_t ns)
{
    boxrec::Line line(dev->node);
    line.add(boxrec::nsKey, static_cast<long long>(ns));
    return line;
}

// A record of the box's log.
boxrec::Line boxRecord(const Device *dev)
{
    return boxrec::Line(dev->node);
}

// The device number of "/dev/input/eventN", or -1.
int deviceNumber(const char *path)
{
    const char prefix[] = "/dev/input/event";
    if (strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
    const char *digits = path + sizeof prefix - 1;
    if (!*digits) return -1;
    int n = 0;
    for (const char *p = digits; *p; p++) {
        if (*p < '0' || *p > '9' || n > 100000) return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

void readScript(Device *dev)
{
    char file[64];
    snprintf(file, sizeof file, boxctl::inputScriptFormat, dev->number);
    int fd = boxrec::openCtl(file, O_RDONLY);
    if (fd < 0) return;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = sim_real_read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, n);
    sim_real_close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        double at = 0;
        Item item{0, -1, 0, 0, 0};
        if (line.rfind("name ", 0) == 0) {
            dev->name = line.substr(5);
        } else if (line == "name-fails") {
            dev->nameFails = true;
        } else if (line == "open-fails") {
            dev->openFails = true;
        } else if (line == "idle real") {
            dev->idleReal = true;
        } else if (sscanf(line.c_str(), "record %lf %d %d %d", &at, &item.type, &item.code,
                          &item.value) == 4 ||
                   sscanf(line.c_str(), "short %lf %d %d %d %d", &at, &item.shortBytes, &item.type,
                          &item.code, &item.value) >= 2) {
            item.atNs = llround(at * 1e9);
            dev->items.push_back(item);
        } else if (!line.empty() && line[0] != '#') {
            boxRecord(dev).what("script line not understood: %s", line.c_str()).write();
        }
    }
}

bool claims(const char *path)
{
    return deviceNumber(path) >= 0;
}

int opened(int, const char *path, int flags, void **state)
{
    Device *dev = new Device;
    dev->number = deviceNumber(path);
    snprintf(dev->node, sizeof dev->node, "event%d", dev->number);
    readScript(dev);
    if (dev->openFails) {
        inputRecord(dev, sim_clock_now_ns()).what("open fails").write(boxctl::inputLog);
        boxRecord(dev).what("open -> EACCES").write();
        delete dev;
        errno = EACCES;
        return -1;
    }
    dev->openedNs = sim_clock_now_ns();
    *state = dev;
    bool nonblocking = flags & O_NONBLOCK;
    inputRecord(dev, dev->openedNs)
        .what("open%s", nonblocking ? " nonblocking" : "")
        .write(boxctl::inputLog);
    boxRecord(dev).what("open%s", nonblocking ? " O_NONBLOCK" : "").write();
    return 0;
}

int ioctlHook(int, void *state, unsigned long request, void *arg, int *ret)
{
    Device *dev = static_cast<Device *>(state);
    if (_IOC_TYPE(request) != 'E' || _IOC_NR(request) != _IOC_NR(EVIOCGNAME(0)) ||
        _IOC_DIR(request) != _IOC_READ)
        return 0;
    if (dev->nameFails) {
        inputRecord(dev, sim_clock_now_ns()).what("name fails").write(boxctl::inputLog);
        boxRecord(dev).what("EVIOCGNAME -> EIO").write();
        errno = EIO;
        *ret = -1;
        return 1;
    }
    // As the kernel does: copy the name with its zero byte, cut to the
    // buffer's size (then without a zero byte), and answer the count.
    size_t size = _IOC_SIZE(request);
    size_t count = dev->name.size() + 1 < size ? dev->name.size() + 1 : size;
    memcpy(arg, dev->name.c_str(), count);
    inputRecord(dev, sim_clock_now_ns()).what("name %zu", count).write(boxctl::inputLog);
    boxRecord(dev)
        .what("EVIOCGNAME(%zu) -> %zu bytes of \"%s\"", size, count, dev->name.c_str())
        .write();
    *ret = (int)count;
    return 1;
}

int readHook(int, void *state, void *buf, size_t count, ssize_t *ret)
{
    Device *dev = static_cast<Device *>(state);
    int64_t now = sim_clock_now_ns();
    if (dev->next >= dev->items.size() || dev->items[dev->next].atNs + dev->openedNs > now) {
        if (dev->idleReal) return 0;
        inputRecord(dev, now).what("read none").write(boxctl::inputLog);
        errno = EAGAIN;
        *ret = -1;
        return 1;
    }
    const Item &item = dev->items[dev->next++];
    struct input_event ev;
    memset(&ev, 0, sizeof ev);
    ev.input_event_sec = now / 1000000000;
    ev.input_event_usec = (now % 1000000000) / 1000;
    ev.type = (uint16_t)item.type;
    ev.code = (uint16_t)item.code;
    ev.value = item.value;
    size_t bytes = item.shortBytes >= 0 ? (size_t)item.shortBytes : sizeof ev;
    if (bytes > sizeof ev) bytes = sizeof ev;
    if (bytes > count) bytes = count;
    memcpy(buf, &ev, bytes);
    if (item.shortBytes >= 0) {
        inputRecord(dev, now).what("read short %zu", bytes).write(boxctl::inputLog);
        boxRecord(dev).what("read -> %zu bytes only", bytes).write();
    } else {
        inputRecord(dev, now)
            .what("read record %d %d %d", item.type, item.code, item.value)
            .write(boxctl::inputLog);
        boxRecord(dev)
            .what("read -> type %d code %d value %d", item.type, item.code, item.value)
            .write();
    }
    *ret = (ssize_t)bytes;
    return 1;
}

void closedHook(int, void *state)
{
    Device *dev = static_cast<Device *>(state);
    inputRecord(dev, sim_clock_now_ns()).what("close").write(boxctl::inputLog);
    boxRecord(dev).what("close").write();
    delete dev;
}

const VDev remoteControl = {"input", claims, opened, ioctlHook, readHook, nullptr, closedHook};

struct Register {
    Register() { vdev_register(&remoteControl); }
} registerRemoteControl;

} // namespace
