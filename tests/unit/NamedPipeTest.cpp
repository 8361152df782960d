// The named message pipe: one instance, busy answers, the queue order,
// message boundaries, and who may talk to whom.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control/DaemonIF.h"
#include "platform/DosCalls.h"
#include "tests/unit/ChildProcess.h"
#include "tests/unit/IsolatedNamespace.h"

namespace {

const char NAME[] = "\\PIPE\\DORVANTEST";
const ULONG PIPE_MODE = NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | 1;
const ULONG OPEN_MODE = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE;
const uid_t NOBODY = 65534;

APIRET Create(HPIPE* pipe, const char* name = NAME) {
    return DosCreateNPipe(name, pipe, NP_ACCESS_DUPLEX, PIPE_MODE, 1024, 1024, 0);
}

APIRET Open(HFILE* file, const char* name = NAME) {
    ULONG action;
    return DosOpen(name, file, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_MODE, nullptr);
}

// Opens, waiting for the instance like a front end does.
APIRET OpenInTurn(HFILE* file, const char* name = NAME) {
    APIRET rc;
    while ((rc = Open(file, name)) == ERROR_PIPE_BUSY) DosWaitNPipe(name, 0);
    return rc;
}

class NamedPipeTest : public IsolatedNamespace {};

TEST_F(NamedPipeTest, NoPipeAnswersFileNotFound) {
    HFILE file;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(&file));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosWaitNPipe(NAME, 0));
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
        secondWait = DosWaitNPipe(NAME, 200);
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
    std::thread other([&] { waited = DosWaitNPipe(NAME, 10000); });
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
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosWaitNPipe(NAME, 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(&file));
}

TEST_F(NamedPipeTest, AnotherUsersClientIsRefusedWithoutService) {
    HPIPE pipe;
    ASSERT_EQ(NO_ERROR, Create(&pipe));
    ChildProcess child([](ChildProcess&) {
        if (!BecomeUser(NOBODY)) return 1;
        HFILE file;
        return OpenInTurn(&file) == ERROR_ACCESS_DENIED ? 0 : 2;
    });
    // The server refuses the stranger and goes on to the next client.
    std::atomic<bool> connected(false);
    std::thread server([&] {
        connected = DosConnectNPipe(pipe) == NO_ERROR;
    });
    EXPECT_EQ(0, child.Wait());
    HFILE ours;
    EXPECT_EQ(NO_ERROR, OpenInTurn(&ours));
    server.join();
    EXPECT_TRUE(connected);
    DosClose(ours);
    DosClose(pipe);
}

TEST_F(NamedPipeTest, AnotherUsersServerIsNotTrusted) {
    ChildProcess child([](ChildProcess& self) {
        if (!BecomeUser(NOBODY)) return 1;
        HPIPE pipe;
        if (Create(&pipe) != NO_ERROR) return 2;
        self.Signal();
        for (;;) { // serves nobody, holds the name
            DosConnectNPipe(pipe);
            DosDisConnectNPipe(pipe);
        }
    });
    ASSERT_TRUE(child.AwaitSignal());
    HFILE file;
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open(&file));
    HPIPE mine;
    EXPECT_EQ(ERROR_PIPE_BUSY, Create(&mine)) << "the name is taken";
}

} // namespace
