// Root's named objects (the control pipe's socket file and the named
// semaphores) live in /run/dorvan, which is checked on every use: one that
// another user made or can write to, or a link, is refused with an error
// and nothing is made in it; a full file system gives an error, not a
// crash. Each case runs in a child with a mount namespace and a /run of
// its own, so the host's /run/dorvan is never touched.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "control/DaemonIF.h"
#include "platform/dos/DosCalls.h"
#include "platform/dos/ObjectDirectory.h"
#include "tests/unit/ChildProcess.h"
#include "tests/unit/IsolatedNamespace.h"
#include "tests/unit/TestPipe.h"

namespace {

const char SEM_NAME[] = "\\SEM32\\DORVANTEST0";

// In the calling (child) process: a private /run on a small tmpfs.
bool PrivateRun(const char* size) {
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/run", "tmpfs", 0, (std::string("mode=0755,size=") + size).c_str()) == 0;
}

APIRET CreatePipe(HPIPE* pipe) {
    return DosCreateNPipe(PIPE_NAME, pipe, NP_ACCESS_DUPLEX, PIPE_MODE, 1024, 1024, 0);
}

// Files in /run/dorvan (or wherever it leads).
int Entries(const char* path) {
    std::string command = std::string("test $(ls -A ") + path + " | wc -l) -eq 0";
    return system(command.c_str()) == 0 ? 0 : 1;
}

class ObjectDirectoryTest : public IsolatedNamespace {
protected:
    void SetUp() override {
        IsolatedNamespace::SetUp();
        if (!IsSkipped() && geteuid() != 0)
            GTEST_SKIP() << "root's directory is root's";
    }
};

struct Case {
    const char* what;
    const char* setUp; // shell commands run in the child's own /run
    bool usable;
};

TEST_F(ObjectDirectoryTest, RootsDirectoryIsCheckedEveryTime) {
    const Case cases[] = {
        {"missing: made, root's, 0755", "true", true},
        {"root's, 0700", "mkdir -m 700 /run/dorvan", true},
        {"made by another user", "mkdir -m 755 /run/dorvan && chown 65534:65534 /run/dorvan", false},
        {"writable by all", "mkdir -m 777 /run/dorvan", false},
        {"writable by all, sticky", "mkdir -m 1777 /run/dorvan", false},
        {"writable by the group", "mkdir -m 775 /run/dorvan", false},
        {"a link to a directory of root's", "mkdir -m 755 /run/elsewhere && ln -s elsewhere /run/dorvan", false},
        {"a file", "touch /run/dorvan", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess child([&c](ChildProcess&) {
            if (!PrivateRun("1m")) return 10;
            if (system(c.setUp) != 0) return 11;
            HEV sem = 0;
            APIRET semRc = DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false);
            HPIPE pipe = -1;
            APIRET pipeRc = CreatePipe(&pipe);
            HFILE file;
            ULONG action;
            APIRET openRc = DosOpen(PIPE_NAME, &file, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_MODE, nullptr);
            if (c.usable) {
                struct stat st;
                if (semRc != NO_ERROR || pipeRc != NO_ERROR) return 1;
                if (stat("/run/dorvan", &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return 2;
                if (openRc != ERROR_PIPE_BUSY) return 3; // the server has not taken a client yet
                return 0;
            }
            if (semRc != ERROR_ACCESS_DENIED || pipeRc != ERROR_ACCESS_DENIED) return 4;
            if (openRc != ERROR_ACCESS_DENIED) return 5;      // reported, not waited on
            if (DosWaitNPipe(PIPE_NAME, 0) != ERROR_ACCESS_DENIED) return 6;
            // Nothing was made there.
            if (access("/run/dorvan", F_OK) == 0 && system("test -d /run/dorvan") == 0 &&
                Entries("/run/dorvan/") != 0)
                return 8;
            return 0;
        });
        EXPECT_EQ(0, child.Wait());
    }
}

// A full tmpfs: the semaphore's word cannot be given a page, which is an
// error for its creator, never a SIGBUS when the word is first touched.
TEST_F(ObjectDirectoryTest, FullFileSystemIsAnErrorNotACrash) {
    ChildProcess child([](ChildProcess&) {
        if (!PrivateRun("64k")) return 10;
        if (system("mkdir -m 755 /run/dorvan && head -c 1M /dev/zero > /run/fill 2>/dev/null; true") != 0)
            return 11;
        HEV sem = 0;
        if (DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false) != ERROR_NOT_ENOUGH_MEMORY) return 1;
        if (DosCreateEventSem(DAEMON_START_SEM_NAME, &sem, DC_SEM_SHARED, false) != ERROR_NOT_ENOUGH_MEMORY)
            return 2;
        HEV opened = 0;
        if (DosOpenEventSem(SEM_NAME, &opened) == NO_ERROR) return 3; // nothing was left behind
        if (unlink("/run/fill") != 0) return 4;
        if (DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false) != NO_ERROR) return 5;
        if (DosPostEventSem(sem) != NO_ERROR || DosWaitEventSem(sem, 0) != NO_ERROR) return 6;
        DosCloseEventSem(sem);
        return 0;
    });
    EXPECT_EQ(0, child.Wait());
}

} // namespace
