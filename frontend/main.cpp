// One program, two roles: the front end, or with the single argument
// "I'm_daemon" the daemon.
#include <cstdio>

#include "frontend/CommandLine.h"

int main(int argc, char **argv) {
    CommandLine commandLine(DAEMON_CHANNEL, stdout, stderr);
    return commandLine.Run(argc, argv);
}
