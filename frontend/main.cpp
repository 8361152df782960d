// One program, two roles: the front end, or with the single argument
// "I'm_daemon" the daemon.
#include <cstdio>

#include "frontend/CommandLine.h"
#include "platform/host/ServiceManager.h"

int main(int argc, char **argv) {
    // Whole lines, in the order written, also into a pipe or a journal
    // that takes standard output and standard error together.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CommandLine commandLine(DAEMON_CHANNEL, stdout, ErrorStreamForJournal(stderr));
    return commandLine.Run(argc, argv);
}
