// Whether an image's init can start once the root has changed into the
// image: judged the way the kernel will, inside the image's root. Used by the
// store tool to say what a boot will really start; the boot selector never
// refuses an image because of it (it falls back to the flash's init when the
// exec fails, whatever the reason).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// What the kernel's exec will make of a path inside an image.
enum InitStart {
    initStarts = 0,      // a program for this machine whose loader is there, or a script
                         // whose interpreter starts
    initCannotStart = 1, // the exec will fail: missing, not a regular file, no execute
                         // bit, another machine's program, no loader or interpreter
    initUnknown = 2,     // cannot be judged (unreadable, a format the kernel may still take)
};

struct InitVerdict {
    InitStart start = initUnknown;
    std::string why; // in plain words, for a person: what the kernel will find
};

// The ELF header fields the kernel's loader checks, and the program's loader.
struct ElfFacts {
    bool elf = false;        // the ELF magic
    int elfClass = 0;        // 1: 32-bit, 2: 64-bit
    int byteOrder = 0;       // 1: little-endian, 2: big-endian
    int machine = 0;         // e_machine
    int type = 0;            // e_type (2 executable, 3 shared object)
    bool complete = false;   // the program headers were all in the buffer
    std::string interpreter; // PT_INTERP, empty for a static program
};

// The first bytes of a regular file, at most limit (never waiting on a FIFO
// or a device); false when it cannot be read or is no regular file.
bool FileStart(const std::string &path, size_t limit, std::vector<uint8_t> *data);

// Whether two programs are for the same machine (class, byte order, e_machine).
bool SameMachine(const ElfFacts &a, const ElfFacts &b);

// Reads what it can from the first bytes of a file (pure).
ElfFacts ElfRead(const uint8_t *data, size_t size);

// What a program or library takes from others and gives them, as the
// dynamic loader reads it.
struct ElfLinkage {
    bool read = false;               // a dynamic section was found and read whole
    std::vector<std::string> needed; // DT_NEEDED, in order
    // The symbol versions needed, by the library that must define them
    // (GLIBC_2.34 from libc.so.6, ...).
    std::map<std::string, std::vector<std::string>> versionsNeeded;
    std::vector<std::string> versionsDefined; // the versions a library defines
};

// Reads the linkage of a whole file (pure); read stays false for a static
// program or one whose dynamic section lies outside the buffer.
ElfLinkage ElfLinkageRead(const uint8_t *data, size_t size);

// The interpreter of a "#!" line as the kernel takes it: the first word after
// "#!", spaces and tabs skipped, up to the end of the first line; empty when
// the buffer does not start with "#!" or names no interpreter.
std::string ShebangInterpreter(const char *data, size_t size);

// Resolves path (absolute, as seen inside the image) inside root: every
// component's links are followed inside root, an absolute link starting
// again at root, ".." stopping at root. True with the host path of what it
// names (which may not exist when only its last component is missing); false
// with why when a link loops or a component is not a folder.
bool ResolveInRoot(const std::string &root, const std::string &path, std::string *hostPath,
                   std::string *why);

// The box's machine: that of the system's own init below root
// (/sbin/init.sysvinit, a script followed to its interpreter), which is what
// the box's kernel runs; 32-bit little-endian MIPS, the boxes' machine, where
// there is none (a desktop reading a box's stick).
ElfFacts BoxMachine(const std::string &root = "/");

// Judges the exec of path inside root for programs of the given machine;
// what names the file in the verdict's words.
InitVerdict JudgeStart(const std::string &root, const std::string &path, const ElfFacts &machine,
                       const std::string &what);
// The same for an image's init ("the init ...").
InitVerdict JudgeInitStart(const std::string &root, const std::string &path,
                           const ElfFacts &machine);
