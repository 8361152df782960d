// The named message pipe: one instance, busy answers, the queue order,
// message boundaries, and who may talk to whom.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control/DaemonIF.h"
#include "platform/dos/DosCalls.h"
#include "platform/dos/ObjectDirectory.h"
#include "tests/unit/ChildProcess.h"
#include "tests/unit/IsolatedNamespace.h"
#include "tests/unit/TestPipe.h"

namespace {

const uid_t NOBODY = 65534;

APIRET Create(HPIPE* pipe, const char* name = PIPE_NAME) {
    return DosCreateNPipe(name, pipe, NP_ACCESS_DUPLEX, PIPE_MODE, 1024, 1024, 0);
}

APIRET Open(HFILE* file, const char* name = PIPE_NAME) {
    ULONG action;
    return DosOpen(name, file, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_MODE, nullptr);
}

// Opens, waiting for the instance like a front end does.
APIRET OpenInTurn(HFILE* file, const char* name = PIPE_NAME) {
    APIRET rc;
    while ((rc = Open(file, name)) == ERROR_PIPE_BUSY) DosWaitNPipe(name, 0);
    return rc;
}

class NamedPipeTest : public IsolatedNamespace {};

TEST_F(NamedPipeTest, NoPipeAnswersFileNotFound) {
    HFILE file;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(&file));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosWaitNPipe(PIPE_NAME, 0));
    EXPECT_FALSE(DaemonIF::IsRunning());
}

TEST_F(NamedPipeTest, OneServerPerName) {
    HPIPE first, second;
    ASSERT_EQ(NO_ERROR, Create(&first));
    EXPECT_EQ(ERROR_PIPE_BUSY, Create(&second));
    EXPECT_EQ(NO_ERROR, DosClose(first));
    ASSERT_EQ(NO_ERROR, Create(&second)) << "the name is free once its server closed";
    DosClose(second);
}

TEST_F(NamedPipeTest, OtherOpensAreBusyWhileOneClientIsConnected) {
    HPIPE pipe;
    HFILE first, second;
    ASSERT_EQ(NO_ERROR, Create(&pipe));
    // Not yet served: busy, and the client keeps its place.
    EXPECT_EQ(ERROR_PIPE_BUSY, Open(&first));
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(pipe));
    ASSERT_EQ(NO_ERROR, OpenInTurn(&first));

    std::atomic<APIRET> secondOpen(NO_ERROR), secondWait(NO_ERROR), secondFinal(1);
    std::atomic<bool> served(false);
    std::thread other([&] {
        secondOpen = Open(&second);
        secondWait = DosWaitNPipe(PIPE_NAME, 200);
        while (!served) usleep(1000);
        secondFinal = OpenInTurn(&second);
    });
    while (secondWait == NO_ERROR) usleep(1000);
    EXPECT_EQ(ERROR_PIPE_BUSY, secondOpen.load());
    EXPECT_EQ(ERROR_SEM_TIMEOUT, secondWait.load());

    // The first client's transaction.
    DaemonMsg msg = {CMD_NOP, 1, 0, 0}, got;
    ULONG n;
    EXPECT_EQ(NO_ERROR, DosWrite(first, &msg, sizeof msg, &n));
    EXPECT_EQ(NO_ERROR, DosRead(pipe, &got, sizeof got, &n));
    EXPECT_EQ(sizeof got, n);
    EXPECT_EQ(0, memcmp(&msg, &got, sizeof msg));
    EXPECT_EQ(NO_ERROR, DosDisConnectNPipe(pipe));
    EXPECT_EQ(ERROR_BROKEN_PIPE, DosRead(first, &got, sizeof got, &n)) << "disconnected";
    DosClose(first);

    served = true;
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(pipe));
    other.join();
    EXPECT_EQ(NO_ERROR, secondFinal.load());
    DosClose(second);
    DosClose(pipe);
}

TEST_F(NamedPipeTest, MessagesKeepTheirBoundaries) {
    HPIPE pipe;
    HFILE client;
    ASSERT_EQ(NO_ERROR, Create(&pipe));
    Open(&client);
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(pipe));
    ASSERT_EQ(NO_ERROR, OpenInTurn(&client));
    char small[5] = "abcd", large[20] = "0123456789abcdefghi", whole[16] = "0123456789abcde";
    ULONG n;
    DosWrite(client, small, sizeof small, &n);
    DosWrite(client, large, sizeof large, &n);
    DosWrite(client, whole, sizeof whole, &n);
    char buffer[16];
    EXPECT_EQ(NO_ERROR, DosRead(pipe, buffer, sizeof buffer, &n));
    EXPECT_EQ(5u, n);
    EXPECT_NE(NO_ERROR, DosRead(pipe, buffer, sizeof buffer, &n)) << "a longer message is not a whole one";
    EXPECT_EQ(NO_ERROR, DosRead(pipe, buffer, sizeof buffer, &n));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(0, memcmp(buffer, whole, 16));
    DosClose(client);
    DosClose(pipe);
}

// A client that keeps others waiting is dropped after a short time; its
// message, sent too late, fails at the client and never reaches the server.
TEST_F(NamedPipeTest, ServerReadLimitsAClientThatKeepsOthersWaiting) {
    HPIPE pipe;
    HFILE client;
    ASSERT_EQ(NO_ERROR, Create(&pipe));
    Open(&client);
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(pipe));
    ASSERT_EQ(NO_ERROR, OpenInTurn(&client));
    std::atomic<APIRET> waited(1);
    std::thread other([&] { waited = DosWaitNPipe(PIPE_NAME, 10000); });
    char buffer[16] = {};
    ULONG n;
    time_t start = time(nullptr);
    EXPECT_EQ(ERROR_TIMEOUT, DosRead(pipe, buffer, sizeof buffer, &n));
    EXPECT_LE(time(nullptr) - start, 5);
    EXPECT_EQ(ERROR_BROKEN_PIPE, DosWrite(client, buffer, sizeof buffer, &n)) << "the late message is refused";
    EXPECT_EQ(NO_ERROR, DosDisConnectNPipe(pipe));
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(pipe));
    other.join();
    EXPECT_EQ(NO_ERROR, waited.load()) << "the waiting client's turn";
    DosClose(client);
    DosClose(pipe);
}

// Nobody waits behind a slow client (a loaded host, a paused terminal):
// it is served however long it takes.
TEST_F(NamedPipeTest, ServerReadWaitsForALoneClient) {
    HPIPE pipe;
    HFILE client;
    ASSERT_EQ(NO_ERROR, Create(&pipe));
    Open(&client);
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(pipe));
    ASSERT_EQ(NO_ERROR, OpenInTurn(&client));
    std::atomic<APIRET> written(1);
    std::thread slow([&] {
        usleep(3000000); // longer than a client may keep others waiting
        DaemonMsg msg = {CMD_NOP, 5, 0, 0};
        ULONG n;
        written = DosWrite(client, &msg, sizeof msg, &n);
    });
    DaemonMsg got = {};
    ULONG n = 0;
    EXPECT_EQ(NO_ERROR, DosRead(pipe, &got, sizeof got, &n));
    EXPECT_EQ(sizeof got, n);
    EXPECT_EQ(5, got.value);
    slow.join();
    EXPECT_EQ(NO_ERROR, written.load());
    DosClose(client);
    DosClose(pipe);
}

TEST_F(NamedPipeTest, WaitingClientsAreServedInTheirOrder) {
    HPIPE pipe;
    ASSERT_EQ(NO_ERROR, Create(&pipe, DAEMON_PIPE_NAME));
    const int CLIENTS = 8;
    std::vector<std::thread> clients;
    std::vector<int> results(CLIENTS, -2);
    for (int i = 0; i < CLIENTS; ++i) {
        std::atomic<bool> queued(false);
        clients.emplace_back([&, i] {
            HFILE file;
            APIRET rc = Open(&file, DAEMON_PIPE_NAME); // takes its place in the queue
            queued = true;
            if (rc != ERROR_PIPE_BUSY) return;
            DaemonMsg msg = {CMD_NOP, i, 0, 0};
            results[i] = DaemonIF::Transact(msg); // carries on from the queued place
        });
        while (!queued) usleep(1000);
    }
    std::vector<int> order;
    auto record = [](DaemonMsg& msg, void* seen) {
        static_cast<std::vector<int>*>(seen)->push_back(msg.value);
        msg.code = ST_OK;
    };
    DaemonMsg msg;
    for (int i = 0; i < CLIENTS; ++i) EXPECT_TRUE(DaemonIF::ServeOne(pipe, msg, record, &order));
    for (auto& t : clients) t.join();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), order);
    for (int i = 0; i < CLIENTS; ++i) EXPECT_EQ(0, results[i]);
    DosClose(pipe);
}

TEST_F(NamedPipeTest, ServerGoneWhileWaitingAnswersFileNotFound) {
    HPIPE pipe;
    HFILE file;
    ASSERT_EQ(NO_ERROR, Create(&pipe));
    EXPECT_EQ(ERROR_PIPE_BUSY, Open(&file));
    DosClose(pipe);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosWaitNPipe(PIPE_NAME, 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(&file));
}

// The pipe's socket file of `name` for this process's user.
std::string SocketPath(const char* name = PIPE_NAME) {
    std::string directory;
    int fd = OpenObjectDirectory(directory);
    if (fd >= 0) close(fd);
    return directory + "/" + ObjectFileName(name);
}

// 0, or the errno of a connect (bind when `serve`) to the socket file.
int TryPath(const std::string& path, bool serve) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int rc = serve ? bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address)
                   : connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = rc == 0 ? 0 : errno;
    close(s);
    return error;
}

// Another user's front end looks for its own user's daemon, and cannot
// reach ours even by the socket file's path; we are served as before.
TEST_F(NamedPipeTest, AnotherUsersClientCannotReachOurs) {
    HPIPE pipe;
    ASSERT_EQ(NO_ERROR, Create(&pipe));
    const std::string ours = SocketPath();
    const uid_t other = 300000 + getpid() % 100000; // no such user: nothing of theirs to meet
    ChildProcess child([&ours, other](ChildProcess&) {
        if (!BecomeUser(other)) return 1;
        HFILE file;
        if (Open(&file) != ERROR_FILE_NOT_FOUND) return 2;
        return TryPath(ours, false) == EACCES ? 0 : 3;
    });
    EXPECT_EQ(0, child.Wait());
    std::atomic<bool> connected(false);
    std::thread server([&] { connected = DosConnectNPipe(pipe) == NO_ERROR; });
    HFILE file;
    EXPECT_EQ(NO_ERROR, OpenInTurn(&file));
    server.join();
    EXPECT_TRUE(connected);
    DosClose(file);
    DosClose(pipe);
    EXPECT_EQ(0, system(("rm -rf /dev/shm/dorvan-" + std::to_string(other)).c_str()));
}

// Another user's server lives among that user's names: it takes none of
// ours, neither before our server exists nor after it has ended, and our
// front end never meets it.
TEST_F(NamedPipeTest, AnotherUsersServerCannotTakeOurName) {
    const std::string ours = SocketPath();
    const uid_t other = 300000 + getpid() % 100000;
    ChildProcess child([&ours, other](ChildProcess& self) {
        if (!BecomeUser(other)) return 1;
        HPIPE pipe;
        if (Create(&pipe) != NO_ERROR) return 2;
        if (TryPath(ours, true) != EACCES) return 3;
        self.Signal();
        for (;;) { // holds its own name, and tries ours again and again
            if (TryPath(ours, true) != EACCES) return 4;
            usleep(1000);
        }
    });
    ASSERT_TRUE(child.AwaitSignal());
    HFILE file;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(&file));
    for (int round = 0; round < 3; ++round) {
        HPIPE mine;
        ASSERT_EQ(NO_ERROR, Create(&mine)) << "round " << round;
        std::thread server([&] { DosConnectNPipe(mine); });
        EXPECT_EQ(NO_ERROR, OpenInTurn(&file));
        server.join();
        DosClose(file);
        DosClose(mine);
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(&file));
    }
    child.Kill();
    EXPECT_EQ(0, system(("rm -rf /dev/shm/dorvan-" + std::to_string(other)).c_str()));
}

// A server that was killed leaves its socket file: the next one replaces
// it, and until then a front end finds no pipe.
TEST_F(NamedPipeTest, SocketFileOfAKilledServerIsReplaced) {
    ChildProcess child([](ChildProcess& self) {
        HPIPE pipe;
        if (Create(&pipe) != NO_ERROR) return 2;
        self.Signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(child.AwaitSignal());
    HPIPE second;
    EXPECT_EQ(ERROR_PIPE_BUSY, Create(&second)) << "the name is taken";
    child.Kill();
    struct stat st;
    ASSERT_EQ(0, stat(SocketPath().c_str(), &st)) << "the socket file is left";
    HFILE file;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(&file));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosWaitNPipe(PIPE_NAME, 0));
    ASSERT_EQ(NO_ERROR, Create(&second));
    std::thread server([&] { DosConnectNPipe(second); });
    EXPECT_EQ(NO_ERROR, OpenInTurn(&file));
    server.join();
    DosClose(file);
    DosClose(second);
    EXPECT_NE(0, stat(SocketPath().c_str(), &st)) << "a server that ends removes its socket file";
}

} // namespace
