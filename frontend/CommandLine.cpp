/*
 * Turns one command line into at most one transaction with the daemon and prints the outcome. Run
 * either serves as the daemon or makes sure that one runs, then has Parse fill the public fields,
 * from which it picks the quit, request or release flow. Each flow sends a DaemonMsg that the
 * channel overwrites with the reply, and chooses its text by the reply's code. A request with a
 * wait time also holds a semaphore around the transaction.
 */
#include "frontend/CommandLine.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "control/DaemonIFSem.h"

namespace {

const char VERSION[] = "v0.2.0";
const char DAEMON_ARGUMENT[] = "I'm_daemon";

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// `arg` is "/option" or "-option", the option compared without regard to
// the case of A to Z.
bool IsOption(const char *arg, const char *option) {
    // An empty argument stops here, before the text after its first character is read.
    if (arg[0] != '/' && arg[0] != '-')
        return false;
    // Only the argument is lowered, so `option` must be given in lower case.
    const char *a = arg + 1;
    for (; *a && *option; ++a, ++option)
        if (AsciiLower(*a) != *option)
            return false;
    // Both must end together: "/REQ" matches "req", while "/re" and "/request" do not.
    return *a == 0 && *option == 0;
}

// Leading white space, an optional sign, then digits up to the first
// non-digit; no digits is 0.
long DecimalValue(const char *text) { return strtol(text, nullptr, 10); }

} // namespace

// The channel's function pointers are copied; the two streams stay the caller's and are not closed
// here.
CommandLine::CommandLine(const FrontEndChannel &channel, FILE *out, FILE *err)
    : channel(channel), out(out), err(err) {
    Clear();
}

// Parse calls this too, so a second parse inherits nothing from the first.
void CommandLine::Clear() {
    command = COMMAND_NONE;
    ifNumber = 0;
    ipOnly = false;
    waitSeconds = 0;
    quit = false;
}

int CommandLine::Run(int argc, const char *const argv[]) {
    // Tested before all else, so that the daemon role neither looks for a running daemon nor
    // starts another.
    if (argc == 2 && strcmp(argv[1], DAEMON_ARGUMENT) == 0)
        return channel.serve();

    // This precedes parsing, so a call with missing or wrong arguments starts the daemon too.
    // `argv[0]` is read only after `argc` and the pointer are checked.
    if (!channel.isRunning())
        channel.start(argc > 0 && argv[0] ? argv[0] : "dorvan");
    fprintf(out, "dorvan %s - Very Simple DHCP Client\n", VERSION);
    if (argc < 2) {
        Usage();
        return 1;
    }
    if (!Parse(argc, argv))
        return 1;
    // Quit wins over a command on the same line: "/req lan1 /q" only quits. With "/iponly" or
    // "/wait 5" alone there is no command, and the usage is shown.
    if (quit) {
        QuitFlow();
    } else if (command == COMMAND_REQUEST) {
        RequestFlow();
    } else if (command == COMMAND_RELEASE) {
        ReleaseFlow();
    } else {
        Usage(); // nothing to do
        return 1;
    }
    // The flows return nothing, so 0 says that one of them ran; how it went is told only in the
    // printed text.
    return 0;
}

// Two flags carry the state between arguments: after "/req", "/rel" or "/wait" the next argument
// is taken as a value, even if it looks like an option. "/req /wait" therefore fails on "/wait" as
// an interface name.
bool CommandLine::Parse(int argc, const char *const argv[]) {
    Clear();
    bool interfaceExpected = false;
    bool waitExpected = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        bool invalid = false;
        if (interfaceExpected) {
            // Exactly four characters: "lan3" gives 3, "lan10" is invalid, and "lanx" passes with
            // interface 0.
            if (strncmp(arg, "lan", 3) == 0 && strlen(arg) == 4)
                ifNumber = arg[3] >= '0' && arg[3] <= '9' ? arg[3] - '0' : 0;
            else
                invalid = true;
            interfaceExpected = false;
        } else if (waitExpected) {
            // Zero, or text without leading digits, is invalid, which keeps 0 free to mean that no
            // wait was asked for. The rest is clamped to 1 to 60 before it is narrowed to 32 bits:
            // "-5" gives 1, "300" gives 60, "12abc" gives 12.
            long seconds = DecimalValue(arg);
            if (seconds == 0)
                invalid = true;
            else
                waitSeconds = seconds < 0 ? 1 : seconds > 60 ? 60 : (int32_t)seconds;
            waitExpected = false;
        } else if (IsOption(arg, "req")) {
            // A later command replaces an earlier one along with its interface: "/req lan1 /rel
            // lan2" releases lan2.
            command = COMMAND_REQUEST;
            interfaceExpected = true;
        } else if (IsOption(arg, "rel")) {
            command = COMMAND_RELEASE;
            interfaceExpected = true;
        } else if (IsOption(arg, "iponly")) {
            ipOnly = true;
        } else if (IsOption(arg, "wait")) {
            waitExpected = true;
        } else if (IsOption(arg, "q")) {
            quit = true;
        } else {
            invalid = true;
        }

        // A flag still set at the last argument means that its value never came; this check
        // follows the branches above because they set and clear the flags.
        bool last = i == argc - 1;
        const char *problem = nullptr;
        if (last && interfaceExpected)
            problem = "Missing interface!!!\n";
        else if (last && waitExpected)
            problem = "Missing maximum wait time!!!\n";
        if (problem) {
            fputs(problem, err);
        } else if (invalid) {
            fprintf(err, "Invalid argument : %s\n", arg);
        } else {
            continue;
        }
        // The first bad argument ends the parse. Fields set by earlier arguments keep their
        // values, so they are to be used only after a true result.
        Usage();
        return false;
    }
    return true;
}

void CommandLine::Usage() {
    fputs("\n", err);
    fputs("Usage: dorvan /req interface | /rel interface | /iponly | /wait secs | /q\n", err);
    fputs("\n", err);
    fputs("Options\n", err);
    fputs("\t/req    : request IP address for the specefied interface\n", err);
    fputs("\t/rel    : release IP address for the specified interface\n", err);
    fputs("\t/iponly : set IP address only for the specified interface\n", err);
    fputs("\t/wait   : wait for the IP address to be assigned up to maximum secs\n", err);
    fputs("\t/q      : quit dorvan daemon\n", err);
    fputs("\n", err);
}

void CommandLine::QuitFlow() {
    fputs("Please wait to quit daemon...\n", out);
    // The same struct carries the command out and the reply back, so `code` is a command before
    // the call and a status after it.
    DaemonMsg msg = {CMD_QUIT, 0, 0, waitSeconds};
    channel.transact(msg);
    if (msg.code == ST_OK)
        fputs("Terminated daemon successfully.\n", out);
    else
        fprintf(err, "Failed to terminate daemon!!!, rc = %ld\n", (long)msg.value);
}

void CommandLine::RequestFlow() {
    std::unique_ptr<DaemonIFSem> sem;
    if (waitSeconds != 0) {
        {
            // Opens without creating, to see whether another request holds this interface's
            // semaphore. The inner braces destroy this probe before the semaphore is created
            // below.
            DaemonIFSem inProgress(ifNumber, false);
            if (inProgress.ok) { // an earlier waiting request for this interface
                ReportStillConfiguring("Please wait to finish it\n");
                return;
            }
        }
        // Created before the request is sent, so that it already exists when the daemon starts on
        // the work.
        sem.reset(new DaemonIFSem(ifNumber, true));
        if (!sem->ok) {
            fputs("Cannot create a semaphore\n", err);
            return;
        }
    }
    DaemonMsg msg = {CMD_REQUEST, ifNumber, ipOnly ? 1u : 0u, waitSeconds};
    channel.transact(msg);
    // An already bound reply is waited on as well, and reported as such only when the wait returns
    // 0; otherwise the progress line is printed. Other codes skip the wait.
    if (sem && (msg.code == ST_OK || msg.code == ST_ALREADY_BOUND)) {
        if (sem->Wait(waitSeconds) != 0)
            fprintf(out, "Configuring IP address for interface lan%d is progressing...\n", ifNumber);
        else if (msg.code == ST_ALREADY_BOUND)
            ReportAlreadyBound();
        else
            fprintf(out, "Configured IP address for interface lan%d successfully.\n", ifNumber);
    } else {
        // Without a semaphore nothing was waited for, so ST_OK is reported as progress, not as
        // success.
        ReportRequest(msg);
    }
}

void CommandLine::ReportRequest(const DaemonMsg &reply) {
    switch (reply.code) {
    case ST_OK:
        fprintf(out, "Configuring IP address for interface lan%d is progressing...\n", ifNumber);
        break;
    case ST_PIPE_ERROR:
        fprintf(err, "Pipe error occured!!! rc = %ld. Maybe dorvan daemon quitted\n", (long)reply.value);
        break;
    case ST_BAD_INTERFACE:
        fprintf(err, "Invalid interface lan%d\n", ifNumber);
        break;
    case ST_ALREADY_BOUND:
        ReportAlreadyBound();
        break;
    case ST_CONFIGURING:
        ReportStillConfiguring("Please wait to finish it\n");
        break;
    case ST_NO_THREAD:
        fprintf(err, "Failed to start configuring IP address for interface lan%d!!!\n", ifNumber);
        break;
    default:
        break;
    }
}

// Reports from the reply alone: the wait time travels in the message, but no semaphore is used
// here. Codes without a case print nothing.
void CommandLine::ReleaseFlow() {
    DaemonMsg msg = {CMD_RELEASE, ifNumber, 0, waitSeconds};
    channel.transact(msg);
    switch (msg.code) {
    case ST_OK:
        fprintf(out, "Released IP address for interface lan%d successfully\n", ifNumber);
        break;
    case ST_PIPE_ERROR:
        fprintf(err, "Pipe error occured!!! rc = %ld. Maybe dorvan daemon quitted\n", (long)msg.value);
        break;
    case ST_BAD_INTERFACE:
        fprintf(err, "Invalid interface lan%d\n", ifNumber);
        break;
    case ST_NOT_CONTROLLED:
        fprintf(err, "Interface lan%d is not under control of dorvan\n", ifNumber);
        fputs("Configure IP adress using /req option first\n", err);
        break;
    case ST_CONFIGURING:
        ReportStillConfiguring("Please wait to finish it first\n");
        break;
    default:
        break;
    }
}

void CommandLine::ReportAlreadyBound() {
    fprintf(err, "IP adress for interface lan%d was already configured.\n", ifNumber);
    fputs("Release IP adress using /rel option first\n", err);
}

// `lastLine` must bring its own newline, as fputs adds none.
void CommandLine::ReportStillConfiguring(const char *lastLine) {
    fprintf(err, "Configuring IP address for interface lan%d is still progressing...\n", ifNumber);
    fputs(lastLine, err);
}
