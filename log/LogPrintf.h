// The daemon's activity log: one time-stamped line per call, appended to
// "dorvan.log" in the current directory.
#pragma once

#include "platform/host/ServiceManager.h"

#if defined(__GNUC__)
#define DORVAN_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DORVAN_PRINTF(f, a)
#endif

// A %s given a null pointer prints nothing; control characters (and every
// byte above 0x7E) inside %s arguments are written as '?', so outside text
// can never start a line or reach a terminal as a control sequence. The
// line goes only into a plain file "dorvan.log" of the daemon's own user;
// when the name is anything else (a link, a FIFO, another user's file),
// the line is skipped.
// Under a service manager whose journal is the daemon's standard error,
// the line (without its time stamp) also goes to the journal, with the
// priority that LogLinePriority gives its format.
void LogPrintf(const char *format, ...) DORVAN_PRINTF(1, 2);

// The journal's priority of a log line, by the kind of line its format
// makes: failures at error, refusals, expiries and replies that were not
// the awaited one at warning, lease events (states, the lease's lines, the
// daemon's start) at notice, the steps of an exchange at info.
JournalPriority LogLinePriority(const char *format);

// Writes `text` into `out` (size bytes, always terminated) with every
// byte outside printable ASCII (below 0x20, and 0x7F to 0xFF) replaced by
// '?'.
void SanitizeText(const char *text, char *out, unsigned size);
