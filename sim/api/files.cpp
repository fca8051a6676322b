/*
 * Small host helpers for the test side: making a chain of folders, reading a whole file, replacing
 * a file with new content and mode, single-quoting text for the shell, and running a shell command
 * line to capture its standard output and exit status.
 */
#include "files.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

bool sim_make_dirs(const std::string &path)
{
    // Each prefix that ends before a slash, and then the whole path, is made in turn; "/a/b" tries
    // "/a" and then "/a/b". Starting at 1 skips the empty prefix of an absolute path, and EEXIST
    // counts as success.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

std::string sim_slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool sim_write_file(const std::string &path, const std::string &content, int mode)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) sim_make_dirs(path.substr(0, slash));
    // Unlinking first means a link at the path is replaced instead of being written through.
    unlink(path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return out && chmod(path.c_str(), mode) == 0;
}

std::string sim_shell_quote(const std::string &text)
{
    std::string quoted = "'";
    // Each quote becomes '\'' (close the quote, an escaped quote, reopen the quote), so it's turns
    // into 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string sim_command(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Only standard output is read; standard error goes wherever the caller's goes unless the
    // command redirects it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}
