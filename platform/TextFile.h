// Text files and path names as the system writes them: "\" in a path is a
// separator, and a text line ends with the host's own line end.
#pragma once
#include <cstdio>
#include <string>

// The host's line end, written for every "\n" of a text file.
extern const char* const TEXT_LINE_END;

// The path as the host names it (backslashes become separators).
std::string HostPath(const char* path);

// fopen with the C library's text modes ("wt", "at", "rt").
FILE* OpenTextFile(const char* path, const char* mode);
