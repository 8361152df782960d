// The command interpreter behind system(): runs one command line (a
// program name and blank-separated arguments, optionally "2>nul" or
// ">nul") and returns the program's exit code. No shell is involved. The
// program is looked for beside the running program and nowhere else, and
// run only when it and that directory are root's (or the caller's own)
// and writable by nobody else; otherwise the result is 127, as for a
// program that does not exist.
#pragma once
#include <string>

// With `errorOutput`, what the program writes to its standard error (the
// first ERROR_OUTPUT_KEPT bytes) is kept there instead, unless the line
// sends it to the null device.
const size_t ERROR_OUTPUT_KEPT = 1024;
int RunCommandLine(const char *commandLine, std::string *errorOutput = nullptr);
// The same, with the program looked for in `directory` instead.
int RunCommandLineFrom(const char *directory, const char *commandLine, std::string *errorOutput = nullptr);
