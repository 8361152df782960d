// A forked child running a function, with one-byte signals both ways, for
// tests that need a second process. The child's result is its exit code.
#pragma once
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

class ChildProcess {
public:
    explicit ChildProcess(std::function<int(ChildProcess&)> body) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            toOther = up[1];
            fromOther = down[0];
            _exit(body(*this));
        }
        close(up[1]);
        close(down[0]);
        toOther = down[1];
        fromOther = up[0];
    }
    ~ChildProcess() {
        if (pid > 0 && !waited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(toOther);
        close(fromOther);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Either side: tell the other one, or wait (bounded) until it told us.
    void Signal() {
        char c = 1;
        if (write(toOther, &c, 1) != 1) return;
    }
    bool AwaitSignal(int timeoutMs = 10000) {
        pollfd p = {fromOther, POLLIN, 0};
        char c;
        return poll(&p, 1, timeoutMs) == 1 && read(fromOther, &c, 1) == 1;
    }
    // Parent: the child's exit code, 128 + signal when killed.
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        waited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() {
        kill(pid, SIGKILL);
        Wait();
    }

    pid_t pid = -1;

private:
    int toOther = -1;
    int fromOther = -1;
    bool waited = false;
};

// In a child: become an unprivileged user. True on success.
inline bool BecomeUser(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}
