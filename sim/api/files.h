// The file and command helpers of the test side: the simulator's API, the
// tests and the benchmarks use these (the box build's unit tests too).
#pragma once

#include <string>

// Makes a folder and its missing parents (mode 0755); false when one cannot be made.
bool sim_make_dirs(const std::string &path);
// The whole content of a file; empty when it cannot be read.
std::string sim_slurp(const std::string &path);
// Writes a whole file with the given mode, making its folders. Whatever
// stood at the path goes first, so a link (a hard link too) is replaced, not
// written through. False when the file cannot be written.
bool sim_write_file(const std::string &path, const std::string &content, int mode = 0644);
// A word for the shell that stands for the text as it is: single-quoted.
std::string sim_shell_quote(const std::string &text);
// Runs a command line with the host's shell and returns its standard output;
// its exit status (-1 when it did not exit) goes to status when given.
std::string sim_command(const std::string &command, int *status = nullptr);
