/*
 * Predicts what the kernel's exec will do with a path inside an image's root, without running
 * anything. ResolveInRoot follows each component's links inside the root, FileStart reads the
 * file's first bytes, and ShebangInterpreter and ElfRead pick out a script's interpreter or an ELF
 * program's class, byte order, machine, type and loader. judge chains these, recursing into a
 * script's interpreter and a program's loader. BoxMachine gives the machine to compare with, taken
 * from the system's own init. ElfLinkageRead reads a program's dynamic section on its own and is
 * not used by judge.
 */
#include "initcheck.h"

#include "paths.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace
{

// Assembles an unsigned value of 1 to 8 bytes: byte i of the value comes from p[i] when little,
// else from the mirrored position, so the bytes 34 12 give 0x1234 little-endian and 0x3412
// big-endian.
uint64_t field(const uint8_t *p, int bytes, bool little)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint64_t)p[little ? i : bytes - 1 - i] << (8 * i);
    return v;
}

// Splits on slashes and drops empty pieces, so "/a//b/" gives a and b and "/" gives nothing; at
// runs one past the end so that the last piece is taken too.
std::deque<std::string> components(const std::string &path)
{
    std::deque<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Empty parts give root itself; with an empty root the result is the path as seen inside the
// image.
std::string joined(const std::string &root, const std::vector<std::string> &parts)
{
    std::string path = root;
    for (const std::string &p : parts)
        path += "/" + p;
    return path;
}

// How the kernel's limit on nested interpreters (a script run by a script...)
// is counted: the program itself and four interpreters.
constexpr int maxNesting = 5;

// what names the file for the verdict's words; a loader must be a program
// itself, with no loader of its own looked at.
InitVerdict judge(const std::string &root, const std::string &path, const ElfFacts &own, int depth,
                  const std::string &what, bool loader = false)
{
    const std::string named = what + " " + path;
    auto verdict = [&](InitStart start, const std::string &why) {
        return InitVerdict{start, named + why};
    };
    // depth grows by one only per script interpreter; a program's loader is judged at the same
    // depth.
    if (depth >= maxNesting)
        return verdict(initCannotStart, " is run by too many nested interpreters");
    std::string host, why;
    // Everything below is checked on the host path that ResolveInRoot gives, so links in the image
    // are followed inside the image and never on the host.
    if (!ResolveInRoot(root, path, &host, &why)) return verdict(initCannotStart, ": " + why);
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return verdict(initCannotStart, " is missing in the image");
    if (!S_ISREG(st.st_mode)) return verdict(initCannotStart, " is not a regular file");
    // Any one of the three execute bits passes; the file's owner and who runs it are not looked
    // at.
    if ((st.st_mode & 0111) == 0) return verdict(initCannotStart, " has no execute bit");
    std::vector<uint8_t> head;
    // 64 KiB is read so that program headers placed after the ELF header still fall inside the
    // buffer; a shorter file gives a shorter buffer.
    if (!FileStart(host, 65536, &head))
        return verdict(initUnknown, std::string(" cannot be read: ") + strerror(errno));
    // A loader is never taken as a script, so a loader starting with "#!" falls through to the ELF
    // test and is judged not a program.
    if (!loader && head.size() >= 2 && head[0] == '#' && head[1] == '!') {
        const std::string interp = ShebangInterpreter((const char *)head.data(), head.size());
        if (interp.empty())
            return verdict(initCannotStart, " is a script that names no interpreter");
        // The interpreter is judged as a full start of its own, so it may be a script again; its
        // words are kept, with the script's name put in front.
        InitVerdict inner = judge(root, interp, own, depth + 1, "its interpreter");
        inner.why = named + (inner.start == initStarts ? " is a script run by " + interp
                                                       : " is a script: " + inner.why);
        return inner;
    }
    const ElfFacts facts = ElfRead(head.data(), head.size());
    if (!facts.elf)
        return loader ? verdict(initCannotStart, " is not a program")
                      : verdict(initUnknown,
                                " is neither a program nor a script the kernel is known to start");
    if (!SameMachine(facts, own))
        return verdict(initCannotStart, " is a program for another machine");
    if (facts.type != 2 && facts.type != 3)
        return verdict(initCannotStart, " is not an executable program");
    // complete is false when the program headers or the PT_INTERP bytes lay outside the buffer, so
    // the loader cannot be known.
    if (!facts.complete) return verdict(initUnknown, " has program headers that could not be read");
    if (!loader && !facts.interpreter.empty()) {
        // A loader that fails decides the verdict, prefixed with this file's name; a loader that
        // starts leaves this program's own verdict.
        InitVerdict found = judge(root, facts.interpreter, own, depth, "its loader", true);
        if (found.start != initStarts) {
            found.why = named + ": " + found.why;
            return found;
        }
    }
    return verdict(initStarts, " is a program for this machine" +
                                   (loader || facts.interpreter.empty()
                                        ? std::string()
                                        : ", its loader " + facts.interpreter + " is there"));
}

} // namespace

bool SameMachine(const ElfFacts &a, const ElfFacts &b)
{
    return a.elfClass == b.elfClass && a.byteOrder == b.byteOrder && a.machine == b.machine;
}

bool FileStart(const std::string &path, size_t limit, std::vector<uint8_t> *data)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, and the fstat right after it refuses
    // anything but a regular file before a read could wait.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // The buffer is sized to the smaller of limit and the file's size, then cut to what was read;
    // a read error stops the loop but still returns true with the bytes that came in.
    data->assign(std::min(limit, (size_t)st.st_size), 0);
    size_t done = 0;
    while (done < data->size()) {
        ssize_t n = read(fd, data->data() + done, data->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    data->resize(done);
    return true;
}

namespace
{

// One program header: what it is (PT_LOAD 1, PT_DYNAMIC 2, PT_INTERP 3) and
// where its bytes lie in the file and in memory.
struct Segment {
    uint64_t type, offset, vaddr, filesz;
};

// The ELF header's fields into f and the program headers into segments;
// f->complete when every program header lay inside the buffer.
void readHeaders(const uint8_t *data, size_t size, ElfFacts *f, std::vector<Segment> *segments)
{
    // A missing magic returns with elf false; after it, an unknown class or byte order or a short
    // header returns with elf true but complete false and no segments.
    if (size < 16 || memcmp(data,
                            "\x7f"
                            "ELF",
                            4) != 0)
        return;
    f->elf = true;
    f->elfClass = data[4];
    f->byteOrder = data[5];
    const bool wide = f->elfClass == 2, little = f->byteOrder == 1;
    const int word = wide ? 8 : 4;
    if ((f->elfClass != 1 && !wide) || (f->byteOrder != 1 && f->byteOrder != 2)) return;
    if (size < (wide ? 64u : 52u)) return;
    f->type = (int)field(data + 16, 2, little);
    f->machine = (int)field(data + 18, 2, little);
    const uint64_t phoff = field(data + (wide ? 32 : 28), word, little);
    const uint64_t phentsize = field(data + (wide ? 54 : 42), 2, little);
    const uint64_t phnum = field(data + (wide ? 56 : 44), 2, little);
    // Checked by division so that phnum * phentsize cannot overflow: with 200 bytes, phoff 64 and
    // phentsize 56, at most 2 headers fit. A larger entry size is allowed; only its first fields
    // are read.
    if (phentsize < (wide ? 56u : 32u) || phoff > size || phnum > (size - phoff) / phentsize)
        return;
    for (uint64_t i = 0; i < phnum; i++) {
        const uint8_t *ph = data + phoff + i * phentsize;
        // Each header's type, file offset, address and size in the file, taken at the offsets of
        // the 32- or 64-bit layout.
        segments->push_back({field(ph, 4, little), field(ph + (wide ? 8 : 4), word, little),
                             field(ph + (wide ? 16 : 8), word, little),
                             field(ph + (wide ? 32 : 16), word, little)});
    }
    f->complete = true;
}

} // namespace

ElfFacts ElfRead(const uint8_t *data, size_t size)
{
    ElfFacts f;
    std::vector<Segment> segments;
    readHeaders(data, size, &f, &segments);
    // When several PT_INTERP headers are present, the last one read is kept.
    for (const Segment &s : segments) {
        if (s.type != 3) continue; // PT_INTERP
        // An interpreter that is empty or runs past the buffer marks the facts incomplete, which
        // judge reports as unknown.
        if (s.offset > size || s.filesz > size - s.offset || s.filesz == 0) {
            f.complete = false;
            return f;
        }
        f.interpreter.assign((const char *)data + s.offset, (size_t)s.filesz);
        f.interpreter = f.interpreter.c_str(); // up to its terminating zero
    }
    return f;
}

ElfLinkage ElfLinkageRead(const uint8_t *data, size_t size)
{
    ElfLinkage l;
    ElfFacts f;
    std::vector<Segment> segments;
    readHeaders(data, size, &f, &segments);
    if (!f.complete) return l;
    const bool little = f.byteOrder == 1;
    const int word = f.elfClass == 2 ? 8 : 4;
    uint64_t dynOffset = 0, dynSize = 0;
    // When several dynamic segments are present, the last one found is read.
    for (const Segment &s : segments)
        if (s.type == 2) {
            dynOffset = s.offset;
            dynSize = s.filesz;
        }
    if (dynSize == 0 || dynOffset > size || dynSize > size - dynOffset) return l;
    // The dynamic section names addresses; the file offsets come from the loads.
    auto offsetOf = [&](uint64_t vaddr, uint64_t *offset) {
        for (const Segment &s : segments)
            if (s.type == 1 && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
                *offset = s.offset + (vaddr - s.vaddr);
                // The offset found must also lie inside the buffer, else the address counts as
                // unmapped.
                return *offset < size;
            }
        return false;
    };
    uint64_t strtab = 0, strsz = 0, verneed = 0, verneednum = 0, verdef = 0, verdefnum = 0;
    std::vector<uint64_t> neededAt;
    // Each entry is a tag and a value of one word each; the loop stops at a zero tag or at the
    // segment's end. Library names are kept as offsets because the string table's address may come
    // later.
    for (uint64_t at = dynOffset; at + 2 * word <= dynOffset + dynSize; at += 2 * word) {
        const uint64_t tag = field(data + at, word, little),
                       val = field(data + at + word, word, little);
        if (tag == 0) break;
        if (tag == 1) neededAt.push_back(val);
        if (tag == 5) strtab = val;
        if (tag == 10) strsz = val;
        if (tag == 0x6ffffffe) verneed = val;
        if (tag == 0x6fffffff) verneednum = val;
        if (tag == 0x6ffffffc) verdef = val;
        if (tag == 0x6ffffffd) verdefnum = val;
    }
    uint64_t strings = 0;
    // The string table's address is mapped through the loads, and its whole size must fit in the
    // buffer, so every name read below stays inside it.
    if (!offsetOf(strtab, &strings) || strsz > size - strings) return l;
    auto text = [&](uint64_t at, std::string *out) {
        // A name runs to its zero byte or to the table's end, whichever comes first.
        if (at >= strsz) return false;
        const char *p = (const char *)data + strings + at;
        *out = std::string(p, strnlen(p, strsz - at));
        return true;
    };
    for (uint64_t at : neededAt) {
        std::string name;
        // Any failure from here on returns with read false, keeping whatever was gathered so far.
        if (!text(at, &name)) return l;
        l.needed.push_back(name);
    }
    // Version needs: a record per library, an auxiliary record per version.
    uint64_t at = 0;
    if (verneednum && !offsetOf(verneed, &at)) return l;
    for (uint64_t n = 0; n < verneednum; n++) {
        if (at + 16 > size) return l;
        // A record gives its count of auxiliary records, its library's name, the offset of its
        // first auxiliary record and the offset of the next record, all relative to the record
        // itself.
        const uint64_t count = field(data + at + 2, 2, little);
        std::string file;
        if (!text(field(data + at + 4, 4, little), &file)) return l;
        uint64_t aux = at + field(data + at + 8, 4, little);
        for (uint64_t k = 0; k < count; k++) {
            std::string version;
            if (aux + 16 > size || !text(field(data + aux + 8, 4, little), &version)) return l;
            l.versionsNeeded[file].push_back(version);
            // An auxiliary record holds its version's name at 8 and the offset of the next
            // auxiliary record at 12.
            aux += field(data + aux + 12, 4, little);
        }
        at += field(data + at + 12, 4, little);
    }
    // Version definitions: the first auxiliary record of each names it.
    if (verdefnum && !offsetOf(verdef, &at)) return l;
    for (uint64_t n = 0; n < verdefnum; n++) {
        if (at + 20 > size) return l;
        // A definition's first auxiliary record is found through the offset at 12 and the next
        // definition through the one at 16; only that first name is kept.
        const uint64_t aux = at + field(data + at + 12, 4, little);
        std::string version;
        if (aux + 8 > size || !text(field(data + aux, 4, little), &version)) return l;
        l.versionsDefined.push_back(version);
        at += field(data + at + 16, 4, little);
    }
    l.read = true;
    return l;
}

std::string ShebangInterpreter(const char *data, size_t size)
{
    // "#! /bin/sh -e" followed by a line feed gives /bin/sh, and a line of only "#!" gives empty;
    // a zero byte ends the word just as a line feed does.
    if (size < 2 || data[0] != '#' || data[1] != '!') return "";
    size_t at = 2;
    while (at < size && (data[at] == ' ' || data[at] == '\t'))
        at++;
    size_t end = at;
    while (end < size && data[end] != ' ' && data[end] != '\t' && data[end] != '\n' &&
           data[end] != '\0')
        end++;
    return std::string(data + at, end - at);
}

bool ResolveInRoot(const std::string &root, const std::string &path, std::string *hostPath,
                   std::string *why)
{
    std::deque<std::string> todo = components(path);
    std::vector<std::string> done;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.front();
        todo.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // At the root, ".." stays at the root, as it does for a process whose root is the
            // image.
            if (!done.empty()) done.pop_back();
            continue;
        }
        const std::string here = joined(root, done) + "/" + part;
        struct stat st;
        // lstat, not stat, so that each link is seen and followed one step at a time.
        if (lstat(here.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                *why = "/" + part + ": " + strerror(errno);
                return false;
            }
            // Nothing there: the rest names nothing either.
            done.push_back(part);
            for (const std::string &rest : todo)
                done.push_back(rest);
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            // The kernel gives up after 40 links in one path.
            if (++links > 40) {
                *why = "too many levels of symbolic links";
                return false;
            }
            char target[PATH_MAX];
            // One byte is kept free, and the length n, not a terminating zero, bounds the target.
            ssize_t n = readlink(here.c_str(), target, sizeof target - 1);
            if (n < 0) {
                *why = "the link " + here + " cannot be read";
                return false;
            }
            // The target replaces the link's own component: a relative target is walked from the
            // link's folder, since the link's name never went into done, and an absolute one from
            // root. With sbin a link to /bin, /sbin/init becomes root/bin/init.
            std::deque<std::string> inner = components(std::string(target, (size_t)n));
            if (target[0] == '/') done.clear();
            todo.insert(todo.begin(), inner.begin(), inner.end());
            continue;
        }
        // Only the last component may be something other than a folder.
        if (!todo.empty() && !S_ISDIR(st.st_mode)) {
            *why = joined("", done) + "/" + part + " is not a folder";
            return false;
        }
        done.push_back(part);
    }
    *hostPath = joined(root, done);
    return true;
}

ElfFacts BoxMachine(const std::string &root)
{
    std::string path = paths::realInit;
    for (int depth = 0; depth < maxNesting; depth++) {
        std::vector<uint8_t> head;
        std::string host, why;
        // Each step reads 4096 bytes, enough for the ELF header or the "#!" line; any failure ends
        // the chain at the fallback below.
        if (!ResolveInRoot(root, path, &host, &why) || !FileStart(host, 4096, &head)) break;
        const std::string interp = ShebangInterpreter((const char *)head.data(), head.size());
        if (!interp.empty()) {
            path = interp;
            continue;
        }
        const ElfFacts facts = ElfRead(head.data(), head.size());
        // The first ELF program in the chain gives the machine, whatever its type.
        if (facts.elf) return facts;
        break;
    }
    ElfFacts mips;
    mips.elf = true;
    mips.elfClass = 1;
    mips.byteOrder = 1;
    mips.machine = 8; // EM_MIPS
    return mips;
}

InitVerdict JudgeStart(const std::string &root, const std::string &path, const ElfFacts &machine,
                       const std::string &what)
{
    // The walk starts at depth 0, with the path judged as a program and not as a loader.
    return judge(root, path, machine, 0, what);
}

InitVerdict JudgeInitStart(const std::string &root, const std::string &path,
                           const ElfFacts &machine)
{
    return JudgeStart(root, path, machine, "the init");
}
