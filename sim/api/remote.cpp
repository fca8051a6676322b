/*
 * Builds the test side of emulated remote controls. Key names become Linux key codes, and key
 * lists become timed press, auto-repeat and release records. remote_script writes a device's
 * settings and records as text lines, and remote_install lays out an empty event node and that
 * script under the box root. remote_log parses the control folder's input log back into per-device
 * events.
 */
#include "remote.h"
#include "files.h"

#include "boxctl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace
{

// Searched linearly by remote_key_code, so the first entry with a given name wins.
const struct {
    const char *name;
    int code;
} keyNames[] = {
    {"1", 2},
    {"2", 3},
    {"3", 4},
    {"4", 5},
    {"5", 6},
    {"6", 7},
    {"7", 8},
    {"8", 9},
    {"9", 10},
    {"0", 11},
    {"esc", 1},
    {"up", 103},
    {"left", 105},
    {"right", 106},
    {"down", 108},
    {"mute", 113},
    {"volumedown", 114},
    {"volumeup", 115},
    {"power", 116},
    {"help", 138},
    {"menu", 139},
    {"exit", 174},
    {"ok", 352},
    {"red", 398},
    {"green", 399},
    {"yellow", 400},
    {"blue", 401},
};

} // namespace

int remote_key_code(const std::string &name)
{
    for (const auto &k : keyNames)
        if (name == k.name) return k.code;
    // A name such as "code30" parses "30"; anything left after the digits ("code30x") or a value
    // outside 0 to 0xffff falls through to -1, and a bare "code" is rejected by the length test.
    if (name.rfind("code", 0) == 0 && name.size() > 4) {
        char *end = nullptr;
        long code = strtol(name.c_str() + 4, &end, 10);
        if (*end == 0 && code >= 0 && code <= 0xffff) return (int)code;
    }
    return -1;
}

namespace
{

// "NAME" or "NAME*N": the key's code and its count of auto-repeat records.
bool parseKey(const std::string &item, int *code, int *repeats)
{
    // Without a star, substr(0, npos) below takes the whole item as the name.
    size_t star = item.find('*');
    *repeats = 0;
    if (star != std::string::npos) {
        std::string count = item.substr(star + 1);
        char *end = nullptr;
        long n = strtol(count.c_str(), &end, 10);
        // The first-digit test rejects "", "-1" and "+3", which strtol would accept; an
        // overflowing count comes back clamped above 1000 and is rejected too.
        if (count.empty() || count[0] < '0' || count[0] > '9' || *end != 0 || n > 1000)
            return false;
        *repeats = (int)n;
    }
    *code = remote_key_code(item.substr(0, star));
    return *code >= 0;
}

} // namespace

// shortBytes stays -1, so remote_script writes this as a whole record.
RemoteRecord remote_record(double at, int code, int value, int type)
{
    RemoteRecord r;
    r.at = at;
    r.type = type;
    r.code = code;
    r.value = value;
    return r;
}

// type, code and value keep their defaults (1, 0, 0) and are still written on the script's short
// line.
RemoteRecord remote_short_read(double at, int bytes)
{
    RemoteRecord r;
    r.at = at;
    r.shortBytes = bytes;
    return r;
}

bool remote_key_records(const std::string &keys, double start, double step,
                        std::vector<RemoteRecord> *records)
{
    std::stringstream in(keys);
    std::string item;
    double at = start;
    // Records pushed before a bad item stay in *records when false is returned; an empty item (as
    // in ",ok") fails because "" has no code.
    while (std::getline(in, item, ',')) {
        int code, repeats;
        if (!parseKey(item, &code, &repeats)) return false;
        RemoteRecord r = remote_record(at, code, 1);
        records->push_back(r);
        for (int i = 1; i <= repeats; i++) {
            // With start 0 and step 1, "up*2" gives a press at 0, repeats at 0.25 and 0.5, a
            // release at (2+2)/4 = 1.0, and the next press at 1.5; a plain "ok" gives 0, 0.5 and
            // the next press at 1.
            r.at = at + i * step / 4;
            r.value = 2;
            records->push_back(r);
        }
        r.at = at + (repeats + 2) * step / 4;
        r.value = 0;
        records->push_back(r);
        at += step + repeats * step / 4;
    }
    return true;
}

std::string remote_script(const RemoteDevice &dev)
{
    std::ostringstream script;
    // Ten significant digits keep quarter-step times such as 1.25 exact in the text.
    script.precision(10);
    if (dev.nameFails)
        script << "name-fails\n";
    else
        script << "name " << dev.name << "\n";
    if (dev.openFails) script << "open-fails\n";
    if (dev.idleReal) script << "idle real\n";
    for (const RemoteRecord &r : dev.records) {
        // A short read carries the whole record's fields but is never followed by a SYN_REPORT
        // line.
        if (r.shortBytes >= 0) {
            script << "short " << r.at << " " << r.shortBytes << " " << r.type << " " << r.code
                   << " " << r.value << "\n";
            continue;
        }
        script << "record " << r.at << " " << r.type << " " << r.code << " " << r.value << "\n";
        if (dev.syncReports) script << "record " << r.at << " 0 0 0\n";
    }
    return script.str();
}

bool remote_install(const std::string &root, int number, const RemoteDevice &dev)
{
    std::string node = root + "/dev/input/event" + std::to_string(number);
    char scriptName[64];
    snprintf(scriptName, sizeof scriptName, boxctl::inputScriptFormat, number);
    if (!sim_make_dirs(root + "/dev/input") || !sim_make_dirs(boxctl::path(boxctl::inputDir, root)))
        return false;
    // Creates or empties the node; its failure is not checked, only the script stream decides the
    // result.
    std::ofstream(node).flush();
    std::ofstream script(boxctl::path(scriptName, root), std::ios::trunc);
    script << remote_script(dev);
    script.flush();
    return (bool)script;
}

std::vector<RemoteEvent> remote_log(const std::string &root)
{
    std::vector<RemoteEvent> events;
    std::ifstream in(boxctl::path(boxctl::inputLog, root));
    std::string line;
    boxrec::Record r;
    while (std::getline(in, line)) {
        if (!boxrec::parse(line, &r)) continue;
        RemoteEvent e;
        e.atNs = atoll(r.get(boxrec::nsKey).c_str());
        // "event3" gives device 3; any other kind leaves -1, and a missing ns field gives 0.
        if (r.kind.rfind("event", 0) == 0) e.device = atoi(r.kind.c_str() + 5);
        e.what = r.get(boxrec::whatKey);
        events.push_back(e);
    }
    return events;
}
