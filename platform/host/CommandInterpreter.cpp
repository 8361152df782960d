// The command interpreter behind system(): one program and its blank-
// separated arguments, started directly (no shell ever sees the line), with
// the null-device redirections ">nul", "1>nul" and "2>nul". The program is
// only ever the one of that name beside the running program, and only when
// nobody but root (or the daemon's own user) can have put it there: the
// daemon runs as root, and PATH and the working directory are whatever it
// inherited.
#include "platform/host/CommandInterpreter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const int NOT_FOUND = 127;   // as a command interpreter reports a missing program
const int NOT_STARTED = 126; // found but could not be started

// Owned by root or by us, and writable by nobody else.
bool IsOursAlone(const struct stat &st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ProgramDirectory() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    path[length] = 0;
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return std::string();
    return std::string(path, static_cast<size_t>(slash - path));
}

// Where the program named `name` lies in `directory`; empty when it is not
// there, is no plain executable file (a link is not followed), or it or
// the directory could have been changed by another user.
std::string FindProgram(const std::string &directory, const std::string &name) {
    if (directory.empty() || name.find('/') != std::string::npos)
        return std::string();
    struct stat dir, file;
    const std::string path = directory + "/" + name;
    if (::stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !IsOursAlone(dir))
        return std::string();
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !IsOursAlone(file) ||
        ::access(path.c_str(), X_OK) != 0)
        return std::string();
    return path;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads `pipe` to its end, keeping the first ERROR_OUTPUT_KEPT bytes.
void ReadErrorOutput(int pipe, std::string &kept) {
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(pipe, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        kept.append(buffer, std::min(static_cast<size_t>(n), ERROR_OUTPUT_KEPT - kept.size()));
    }
}

} // namespace

int RunCommandLine(const char *commandLine, std::string *errorOutput) {
    return RunCommandLineFrom(ProgramDirectory().c_str(), commandLine, errorOutput);
}

int RunCommandLineFrom(const char *directory, const char *commandLine, std::string *errorOutput) {
    if (commandLine == nullptr || directory == nullptr)
        return -1;

    std::vector<std::string> words;
    bool quietOutput = false, quietErrors = false;
    for (const char *p = commandLine; *p;) {
        while (IsBlank(*p))
            ++p;
        const char *start = p;
        while (*p && !IsBlank(*p))
            ++p;
        if (p == start)
            break;
        std::string word(start, static_cast<size_t>(p - start));
        if (strcasecmp(word.c_str(), "2>nul") == 0)
            quietErrors = true;
        else if (strcasecmp(word.c_str(), ">nul") == 0 || strcasecmp(word.c_str(), "1>nul") == 0)
            quietOutput = true;
        else
            words.push_back(word);
    }
    if (words.empty())
        return -1;

    std::string program = FindProgram(directory, words[0]);
    if (program.empty()) {
        if (errorOutput != nullptr && !quietErrors)
            *errorOutput = words[0] + ": not found";
        return NOT_FOUND;
    }

    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (quietOutput)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int errorPipe[2] = {-1, -1};
    if (quietErrors)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else if (errorOutput != nullptr && ::pipe2(errorPipe, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    // The command gets the standard streams and nothing else of ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    pid_t child;
    int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (errorPipe[1] >= 0)
        ::close(errorPipe[1]);
    if (error != 0) {
        if (errorPipe[0] >= 0) {
            ::close(errorPipe[0]);
            *errorOutput = words[0] + ": " + std::strerror(error);
        }
        return error == ENOENT ? NOT_FOUND : NOT_STARTED;
    }
    if (errorPipe[0] >= 0) {
        ReadErrorOutput(errorPipe[0], *errorOutput);
        ::close(errorPipe[0]);
    }

    int status;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}
