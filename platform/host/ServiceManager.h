// The service manager that started the daemon, if any (systemd with
// Type=notify): it learns when the daemon serves its control pipe.
#pragma once

// The group a log gets when the program makes it: `adm`, which reads the
// system's logs, when a service manager gave the program a log directory
// (LOGS_DIRECTORY is set) and the group exists; -1 otherwise (the
// process's own group).
int LogGroupUnderService();

// Tells the service manager that the daemon is ready; does nothing when
// the daemon was not started by one (no NOTIFY_SOCKET in the environment).
void NotifyServiceReady();

// Gives the service manager the daemon's state in one line (STATUS=, shown
// by systemctl status); nothing without one.
void NotifyServiceStatus(const char *text);

#include <stddef.h>
#include <stdio.h>

// True when `fd` is the journal's stream of the unit that runs the program
// (JOURNAL_STREAM names it).
bool IsJournalStream(int fd);

// The journal's priorities, as syslog numbers them.
enum JournalPriority { JOURNAL_ERROR = 3, JOURNAL_WARNING = 4, JOURNAL_NOTICE = 5, JOURNAL_INFO = 6 };

// Hands `text` to the journal, each of its lines with `priority`, in one
// write to standard error, when standard error is the journal's stream;
// does nothing otherwise (a daemon started from a shell or detached).
void WriteToJournal(JournalPriority priority, const char *text, size_t length);

// `err` itself, or, when it is the journal's stream of the unit that runs
// the program, a stream that gives every line written to it the journal's
// error priority (the journal takes the "<3>" off again).
FILE *ErrorStreamForJournal(FILE *err);
