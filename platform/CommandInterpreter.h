// The command interpreter behind system(): runs one command line (a
// program name and blank-separated arguments, optionally "2>nul" or
// ">nul") and returns the program's exit code. No shell is involved.
#pragma once
#include <string>

// With `errorOutput`, what the program writes to its standard error (the
// first ERROR_OUTPUT_KEPT bytes) is kept there instead, unless the line
// sends it to the null device.
const size_t ERROR_OUTPUT_KEPT = 1024;
int RunCommandLine(const char *commandLine, std::string *errorOutput = nullptr);
