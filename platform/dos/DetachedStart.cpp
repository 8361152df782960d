// DosExecPgm for background starts: the program runs detached, in a new
// session without a controlling terminal, with its standard streams on the
// null device, in the caller's current directory and environment. The
// caller does not wait for it; it only learns whether it could be started.
#include "platform/dos/DosCalls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

const APIRET ERROR_BAD_FORMAT = 11;

// "name\0argument string\0\0": the name, then the blank-separated words of
// the argument string.
std::vector<std::string> ArgumentsFromBlock(const char *block, const char *program) {
    std::vector<std::string> args;
    if (!block || !*block) {
        args.push_back(program);
        return args;
    }
    args.push_back(block);
    const char *p = block + strlen(block) + 1;
    std::string word;
    for (; *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!word.empty())
                args.push_back(word);
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty())
        args.push_back(word);
    return args;
}

// "NAME=value\0NAME=value\0\0"
std::vector<std::string> EnvironmentFromBlock(const char *block) {
    std::vector<std::string> env;
    for (const char *p = block; *p; p += strlen(p) + 1)
        env.push_back(p);
    return env;
}

bool IsExecutableFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A path with a slash is taken as it is. A bare name is looked up in PATH,
// as the shell found it; when it is not there the caller was started in
// some other way, and a bare name can only mean the running program.
std::string ResolveProgram(const char *program) {
    if (program && strchr(program, '/'))
        return program;
    if (program && *program) {
        const char *path = getenv("PATH");
        std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        for (;;) {
            size_t end = dirs.find(':', start);
            std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
            if (IsExecutableFile(candidate))
                return candidate;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return "/proc/self/exe";
}

void CloseFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)first, ~0U, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 ? max : 1024); ++fd)
        close(fd);
}

// In the detached process, between fork and exec: only async-signal-safe
// calls from here on.
[[noreturn]] void BecomeProgram(const char *path, char *const argv[], char *const envp[], int report) {
    int reportFd = fcntl(report, F_DUPFD_CLOEXEC, 10);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (reportFd >= 0 && reportFd != 3) {
        dup3(reportFd, 3, O_CLOEXEC);
        reportFd = 3;
    }
    CloseFrom(4);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &defaults, nullptr);
    execve(path, argv, envp);
    // Its pid with the errno, in one write: the middle process writes the
    // pid too, and the two writes may reach the pipe in either order.
    int record[2] = {(int)getpid(), errno};
    if (reportFd >= 0) {
        ssize_t ignored = write(reportFd, record, sizeof record);
        (void)ignored;
    }
    _exit(127);
}

} // namespace

APIRET DosExecPgm(char *failedModule, LONG failedModuleLength, ULONG flags, const char *arguments,
                  const char *environment, RESULTCODES *result, const char *program) {
    if (failedModule && failedModuleLength > 0)
        failedModule[0] = 0;
    if (result)
        *result = RESULTCODES{0, 0};
    if (flags != EXEC_BACKGROUND)
        return ERROR_INVALID_PARAMETER; // only detached starts
    std::string path = ResolveProgram(program);
    std::vector<std::string> args = ArgumentsFromBlock(arguments, program ? program : "");
    std::vector<std::string> envStrings;
    if (environment)
        envStrings = EnvironmentFromBlock(environment);
    // Everything the child needs is made before the fork.
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto &e : envStrings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char *const *env = environment ? envp.data() : environ;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (child == 0) {
        close(report[0]);
        setsid(); // a session of its own: no controlling terminal
        pid_t daemon = fork();
        if (daemon != 0) { // the middle process only tells the pid and ends
            ssize_t ignored = write(report[1], &daemon, sizeof daemon);
            (void)ignored;
            _exit(daemon < 0 ? 1 : 0);
        }
        BecomeProgram(path.c_str(), argv.data(), env, report[1]);
    }
    close(report[1]);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid from the middle process and, only if exec failed, the pid and
    // the errno from the program's process, in either order; end of file
    // once both are gone.
    char buffer[sizeof(pid_t) + 2 * sizeof(int)];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(report[0], buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
        if (got == sizeof buffer)
            break;
    }
    close(report[0]);
    pid_t daemon = -1;
    if (got >= sizeof daemon)
        memcpy(&daemon, buffer, sizeof daemon);
    if (daemon <= 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (got == sizeof buffer) {
        int second, error;
        memcpy(&second, buffer + sizeof daemon, sizeof second);
        memcpy(&error, buffer + (second == (int)daemon ? sizeof daemon + sizeof second : sizeof daemon),
               sizeof error);
        if (failedModule && failedModuleLength > 0) {
            strncpy(failedModule, path.c_str(), (size_t)failedModuleLength - 1);
            failedModule[failedModuleLength - 1] = 0;
        }
        return error == ENOENT                     ? ERROR_FILE_NOT_FOUND
               : error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED
                                                   : ERROR_BAD_FORMAT;
    }
    if (result)
        result->codeTerminate = (ULONG)daemon; // a background start reports the pid
    return NO_ERROR;
}

void IgnoreWriteSignals() {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}
