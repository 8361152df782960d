// The command interpreter behind system(): runs one command line (a
// program name and blank-separated arguments, optionally "2>nul" or
// ">nul") and returns the program's exit code. No shell is involved.
#pragma once

int RunCommandLine(const char *commandLine);
