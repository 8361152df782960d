// Text files and path names as the system writes them: "\" in a path is a
// separator, and a text line ends with the host's own line end.
#pragma once
#include <cstdio>
#include <string>

// The host's line end, written for every "\n" of a text file.
extern const char *const TEXT_LINE_END;

// The path as the host names it (backslashes become separators).
std::string HostPath(const char *path);

// fopen with the C library's text modes ("wt", "at", "rt").
FILE *OpenTextFile(const char *path, const char *mode);

// Opens the text file `path` for appending, making it when missing, but
// only when it is a plain file of this process's user with no other name:
// never through a symbolic link, never a FIFO or device (and never waiting
// for one), never a file of another user or one linked elsewhere. nullptr
// otherwise. A file it makes has mode 0640 whatever the umask, and the
// group that `newFileGroup` names, unless it gives -1 (then the process's
// own); it is asked only when the file is made.
FILE *OpenOwnTextFileToAppend(const char *path, int (*newFileGroup)());

// Hands `length` bytes of text, each "\n" as TEXT_LINE_END, to the file in
// one write, so that lines appended by several writers never mix. The
// file must have nothing buffered. false when the write failed.
bool WriteTextAtOnce(FILE *file, const char *text, size_t length);

// Makes `text` the whole content of the text file `path` without any
// reader ever seeing it half written: a new file of its own in the same
// directory (never an existing one or a link), then renamed over `path`.
// REPLACED, or the step that failed; after a failure the old file is as it
// was and no new file is left behind.
enum ReplaceResult { REPLACED = 0, REPLACE_OPEN_FAILED, REPLACE_WRITE_FAILED, REPLACE_RENAME_FAILED };
ReplaceResult ReplaceTextFile(const char *path, const char *text, size_t length);
