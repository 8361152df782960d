// The front end: parses the command line, makes sure the daemon runs,
// makes one transaction with it and reports the outcome.
#pragma once
#include <cstdint>
#include <cstdio>

#include "control/DaemonMsg.h"

// The control channel as the front end uses it; tests put their own in.
struct FrontEndChannel {
    bool (*isRunning)();
    void (*start)(const char *programPath);
    int (*transact)(DaemonMsg &msg);
    int (*serve)();
};

// The real one: DaemonIF's operations.
extern const FrontEndChannel DAEMON_CHANNEL;

class CommandLine {
  public:
    enum Command { COMMAND_NONE, COMMAND_REQUEST, COMMAND_RELEASE };

    CommandLine(const FrontEndChannel &channel, FILE *out, FILE *err);

    int Run(int argc, const char *const argv[]);
    bool Parse(int argc, const char *const argv[]);
    void Usage();

    Command command;
    int32_t ifNumber;
    bool ipOnly;
    int32_t waitSeconds;
    bool quit;

  private:
    void Clear();
    void QuitFlow();
    void RequestFlow();
    void ReleaseFlow();
    void ReportRequest(const DaemonMsg &reply);
    void ReportAlreadyBound();
    void ReportStillConfiguring(const char *lastLine);

    FrontEndChannel channel;
    FILE *out;
    FILE *err;
};
