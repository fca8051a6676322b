// Queries over the records a run added to the box's log.
#include "box.h"
#include "files.h"
#include "boxparts.h"

#include "boxctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace
{

// Joins the record's "arg" values with single spaces. An argument made only of letters, digits and
// the listed punctuation goes in as it is; any other, an empty one included, is passed through
// boxrec::escape and then shell-quoted, so an argv of ls and "a b" shows as ls followed by the
// quoted form of "a b".
std::string argvText(const boxrec::Record &r)
{
    std::string text;
    for (const std::string &a : r.all("arg")) {
        bool plain = !a.empty();
        for (unsigned char c : a)
            if (!(isalnum(c) || strchr("/._-=:,+@%", c))) plain = false;
        text += (text.empty() ? "" : " ") + (plain ? a : sim_shell_quote(boxrec::escape(a)));
    }
    return text;
}

} // namespace

int BoxResult::exitCode() const
{
    // -1 stands both for a run that never happened and for one ended by a signal, since
    // WEXITSTATUS means something only when WIFEXITED holds.
    return ran() && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

std::vector<boxrec::Record> BoxResult::of(const std::string &kind) const
{
    std::vector<boxrec::Record> found;
    for (const auto &r : records)
        if (r.kind == kind) found.push_back(r);
    return found;
}

std::vector<std::string> BoxResult::commands() const
{
    std::vector<std::string> lines;
    for (const auto &r : records)
        if (r.kind == "system") lines.push_back(r.get("cmd"));
    return lines;
}

std::vector<boxrec::Record> BoxResult::execs(const std::string &tool) const
{
    std::vector<boxrec::Record> found;
    for (const auto &r : records)
        if (r.kind == "exec" && (tool.empty() || r.get("tool") == tool)) found.push_back(r);
    return found;
}

// Only the first init record counts. The pointer points into records, so it holds only while this
// result lives and records is unchanged; it is nullptr when no init was logged.
const boxrec::Record *BoxResult::init() const
{
    for (const auto &r : records)
        if (r.kind == "init") return &r;
    return nullptr;
}

std::string BoxResult::trace() const
{
    std::string text;
    for (const auto &r : records) {
        if (r.kind == "system") {
            text += "shell   " + boxrec::escape(r.get("cmd")) + "\n";
        } else if (r.kind == "exec") {
            std::string results;
            for (const std::string &v : r.all("result"))
                results += ", " + v;
            text += "  run   " + argvText(r) + "   [cwd " + r.get("cwd") + ", out " + r.get("out") +
                    ", err " + r.get("err") + results + "]\n";
        } else if (r.kind == "sleep") {
            // The fraction is whole milliseconds, zero-padded and truncated: 1500000000 ns prints
            // as 1.500s and 1005000000 ns as 1.005s. A missing ns field reads as 0.
            int64_t ns = atoll(r.get("ns").c_str());
            char line[96];
            snprintf(line, sizeof line, "sleep   %lld.%03llds (%s, instant)\n",
                     static_cast<long long>(ns / 1000000000),
                     static_cast<long long>(ns % 1000000000 / 1000000), r.get("call").c_str());
            text += line;
        } else if (r.kind == "init") {
            text += "init    " + r.get("path") + " of the " + r.get("root") +
                    " took over: " + argvText(r) + "   [cwd " + r.get("cwd") + ", /&1 " +
                    r.get("stray") + "]\n";
            for (const std::string &m : r.all("mount")) {
                // "source target type options 0 0": show where, what and from where.
                std::istringstream fields(m);
                std::string source, target, type;
                // A mount line with fewer than three fields leaves the remaining strings empty.
                fields >> source >> target >> type;
                text += "          sees " + target + " (" + type + " from " + source + ")\n";
            }
        } else {
            // A device's record: the device and what it was asked.
            const std::string what = r.get(boxrec::whatKey);
            text += r.kind + (what.empty() ? "" : " " + what) + "\n";
        }
    }
    return text;
}
