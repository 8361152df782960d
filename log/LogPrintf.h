// The daemon's activity log: one time-stamped line per call, appended to
// "dorvan.log" in the current directory.
#pragma once

#if defined(__GNUC__)
#define DORVAN_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DORVAN_PRINTF(f, a)
#endif

// A %s given a null pointer prints nothing; control characters inside %s
// arguments are written as '?', so outside text can never start a line.
void LogPrintf(const char *format, ...) DORVAN_PRINTF(1, 2);

// Writes `text` into `out` (size bytes, always terminated) with every
// control character (below 0x20, and 0x7F) replaced by '?'.
void SanitizeText(const char *text, char *out, unsigned size);
