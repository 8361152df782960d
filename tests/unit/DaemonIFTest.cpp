// The control channel: both halves of a transaction, what a failing daemon
// or client leads to, the start handshake and the per-interface semaphore.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "control/DaemonIF.h"
#include "control/DaemonIFSem.h"
#include "platform/dos/DosCalls.h"
#include "tests/unit/IsolatedNamespace.h"
#include "tests/unit/TestPipe.h"

namespace {


// The tests put both ends of the control pipe in one process: a thread plays the daemon, through
// DaemonIF::ServeOne or raw pipe calls, while the main thread is usually the front end, through
// DaemonIF::Transact. The pipe has to exist before a client is started, because a missing pipe
// reads as no daemon. Handlers record what they received in a Served, which is read after the
// daemon thread is joined. Later tests cover the front end's deadline, the start semaphore and the
// semaphores of the interfaces.
HPIPE CreateDaemonPipe() {
    // Callers detect a failed creation with ASSERT_GE(pipe, 0), so the handle starts at -1 instead
    // of being indeterminate.
    HPIPE pipe = -1;
    DosCreateNPipe(DAEMON_PIPE_NAME, &pipe, NP_ACCESS_DUPLEX, PIPE_MODE, 1024, 1024, 0);
    return pipe;
}

// Another client can take the pipe between the wait and the next open, so a finished wait proves
// nothing and the open is tried again. Any result other than busy ends the loop, and only NO_ERROR
// makes the handle meaningful; other errors return -1.
HFILE OpenDaemonPipeInTurn() {
    HFILE file;
    ULONG action;
    APIRET rc;
    while ((rc = DosOpen(DAEMON_PIPE_NAME, &file, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_MODE,
                         nullptr)) == ERROR_PIPE_BUSY)
        DosWaitNPipe(DAEMON_PIPE_NAME, 0);
    return rc == NO_ERROR ? file : -1;
}

// Passed to the handler as its context. The count adds up over all calls, but the request is
// overwritten each time, so it shows the last one carried out.
struct Served {
    int count = 0;
    DaemonMsg request = {};
};

// Copies the request before changing it. Only the code is replaced, so value, ipOnly and
// waitSeconds travel back in the reply as they came.
void AnswerConfiguring(DaemonMsg& msg, void* context) {
    auto* served = static_cast<Served*>(context);
    ++served->count;
    served->request = msg;
    msg.code = ST_CONFIGURING;
}

class DaemonIFTest : public IsolatedNamespace {};

TEST_F(DaemonIFTest, TransactWithoutDaemonSendsNothing) {
    // A failed transaction puts ST_PIPE_ERROR in code and an error number in value, so the 4 turns
    // into 2 here. The other two fields keep what the caller set, 1 and 30.
    DaemonMsg msg = {CMD_REQUEST, 4, 1, 30};
    EXPECT_EQ(-1, DaemonIF::Transact(msg));
    EXPECT_EQ(ST_PIPE_ERROR, msg.code);
    EXPECT_EQ(2, msg.value);
    EXPECT_EQ(1u, msg.ipOnly);
    EXPECT_EQ(30, msg.waitSeconds);
}

TEST_F(DaemonIFTest, ReplyCarriesTheRequestFieldsBack) {
    HPIPE pipe = CreateDaemonPipe();
    ASSERT_GE(pipe, 0);
    Served served;
    bool done = false;
    // The plain bool and the Served need no lock, since they are read after join, which orders the
    // thread's writes before the checks.
    std::thread daemon([&] {
        DaemonMsg msg;
        done = DaemonIF::ServeOne(pipe, msg, AnswerConfiguring, &served);
    });
    DaemonMsg msg = {CMD_REQUEST, 7, 1, 45};
    EXPECT_EQ(0, DaemonIF::Transact(msg));
    daemon.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(1, served.count);
    EXPECT_EQ(CMD_REQUEST, served.request.code);
    EXPECT_EQ(7, served.request.value);
    EXPECT_EQ(ST_CONFIGURING, msg.code);
    EXPECT_EQ(7, msg.value);
    EXPECT_EQ(1u, msg.ipOnly);
    EXPECT_EQ(45, msg.waitSeconds);
    DosClose(pipe);
}

// This daemon works with raw pipe calls so that it can stop between reading and replying. The
// request is consumed before the close, so the front end fails while its reply is due, not while
// opening.
TEST_F(DaemonIFTest, DaemonEndingMidwayIsAPipeError) {
    HPIPE pipe = CreateDaemonPipe();
    ASSERT_GE(pipe, 0);
    std::thread daemon([&] {
        DaemonMsg msg;
        ULONG n;
        DosConnectNPipe(pipe);
        DosRead(pipe, &msg, sizeof msg, &n);
        DosClose(pipe); // gone without a reply
    });
    DaemonMsg msg = {CMD_RELEASE, 2, 0, 9};
    EXPECT_EQ(-1, DaemonIF::Transact(msg));
    daemon.join();
    EXPECT_EQ(ST_PIPE_ERROR, msg.code);
    EXPECT_EQ((int32_t)ERROR_BROKEN_PIPE, msg.value);
    EXPECT_EQ(9, msg.waitSeconds);
}

// One way for a client to misbehave. The name also becomes the test's suffix, so it must consist
// of characters gtest accepts there, and bytes may not exceed the 32-byte buffer it is sent from.
struct BadClient {
    const char* what;
    int bytes; // sent as one message; -1: nothing at all
};

class BadClientTest : public DaemonIFTest, public ::testing::WithParamInterface<BadClient> {};

TEST_P(BadClientTest, IsDroppedWithoutCarryingOutAndTheNextIsServed) {
    HPIPE pipe = CreateDaemonPipe();
    ASSERT_GE(pipe, 0);
    Served served;
    // ServeOne's bool is stored as a number: 0 for a dropped client, 1 for a served one. The
    // initial -1 matches neither, so a call that never finished would show.
    std::atomic<int> results[2] = {{-1}, {-1}};
    std::thread daemon([&] {
        DaemonMsg msg;
        results[0] = DaemonIF::ServeOne(pipe, msg, AnswerConfiguring, &served);
        results[1] = DaemonIF::ServeOne(pipe, msg, AnswerConfiguring, &served);
    });
    // The bad client takes its turn before Transact is called, which makes results[0] its outcome
    // and results[1] that of the good one.
    HFILE bad = OpenDaemonPipeInTurn();
    ASSERT_GE(bad, 0);
    char bytes[32] = {};
    ULONG n;
    // Zero bytes still makes a write, of an empty message; -1 skips the write and leaves the
    // daemon waiting for a request.
    if (GetParam().bytes >= 0) DosWrite(bad, bytes, GetParam().bytes, &n);
    // The next front end waits behind the bad client, which is dropped.
    time_t start = time(nullptr);
    DaemonMsg msg = {CMD_NOP, 0, 0, 0};
    EXPECT_EQ(0, DaemonIF::Transact(msg));
    EXPECT_LE(time(nullptr) - start, 10) << GetParam().what << " was not dropped in time";
    daemon.join();
    EXPECT_EQ(0, results[0].load());
    EXPECT_EQ(1, results[1].load());
    // Two clients but one handler call: the bad client's bytes were never carried out.
    EXPECT_EQ(1, served.count);
    EXPECT_EQ(CMD_NOP, served.request.code);
    DosClose(bad);
    DosClose(pipe);
}

INSTANTIATE_TEST_SUITE_P(Clients, BadClientTest,
                         ::testing::Values(BadClient{"ShortMessage", 5}, BadClient{"EmptyMessage", 0},
                                           BadClient{"LongMessage", 20}, BadClient{"StalledClient", -1}),
                         [](const ::testing::TestParamInfo<BadClient>& info) { return std::string(info.param.what); });

// A request whose reply is not acknowledged still counts as carried out, so the first ServeOne
// returns true and both requests reach the handler. What must not happen is that the second front
// end stays locked out.
TEST_F(DaemonIFTest, ClientThatNeverAcknowledgesCannotHoldThePipe) {
    HPIPE pipe = CreateDaemonPipe();
    ASSERT_GE(pipe, 0);
    Served served;
    std::atomic<bool> first(false);
    std::thread daemon([&] {
        DaemonMsg msg;
        first = DaemonIF::ServeOne(pipe, msg, AnswerConfiguring, &served);
        DaemonIF::ServeOne(pipe, msg, AnswerConfiguring, &served);
    });
    HFILE rude = OpenDaemonPipeInTurn();
    DaemonMsg msg = {CMD_NOP, 0, 0, 0};
    ULONG n;
    DosWrite(rude, &msg, sizeof msg, &n);
    // The handle stays open until the end of the test, so the daemon has to let go of this client
    // itself and cannot rely on seeing it close.
    DosRead(rude, &msg, sizeof msg, &n); // and no acknowledgement
    DaemonMsg next = {CMD_NOP, 1, 0, 0};
    EXPECT_EQ(0, DaemonIF::Transact(next));
    daemon.join();
    EXPECT_TRUE(first);
    EXPECT_EQ(2, served.count);
    DosClose(rude);
    DosClose(pipe);
}

// The answer follows the pipe's existence: false before it is created, true while another client
// occupies it, false again once it is closed.
TEST_F(DaemonIFTest, IsRunningWhileAnotherFrontEndHoldsThePipe) {
    EXPECT_FALSE(DaemonIF::IsRunning());
    HPIPE pipe = CreateDaemonPipe();
    ASSERT_GE(pipe, 0);
    std::thread holder([] {
        HFILE file = OpenDaemonPipeInTurn();
        usleep(1500000);
        DosClose(file);
    });
    // Returns once the holder is connected, so the check that follows meets an occupied pipe. The
    // holder keeps it for 1.5 seconds to leave time for that.
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(pipe));
    EXPECT_TRUE(DaemonIF::IsRunning());
    holder.join();
    DosClose(pipe);
    EXPECT_FALSE(DaemonIF::IsRunning());
}

// A front end that is slow between its daemon check and its request (a
// loaded host, a paused terminal) is served: alone, the daemon waits for
// it; with another front end waiting, its turn passes to that one and it
// takes a new turn. Either way its request is carried out once.
TEST_F(DaemonIFTest, FrontEndSlowAfterItsCheckIsServed) {
    for (bool othersWait : {false, true}) {
        SCOPED_TRACE(othersWait ? "another front end waits" : "alone");
        HPIPE pipe = CreateDaemonPipe();
        ASSERT_GE(pipe, 0);
        Served served;
        std::thread daemon([&] {
            DaemonMsg msg;
            // Counts down on requests carried out, not on turns given. A turn that ends without a
            // request returns false and leaves i as it was, so the thread keeps serving until one
            // or two requests are done.
            for (int i = othersWait ? 2 : 1; i > 0;)
                i -= DaemonIF::ServeOne(pipe, msg, AnswerConfiguring, &served) ? 1 : 0;
        });
        ASSERT_TRUE(DaemonIF::IsRunning());
        std::thread other;
        // Transact is seen here to return 0 or -1, so -2 marks a result that was never stored.
        std::atomic<int> otherResult(-2);
        if (othersWait)
            other = std::thread([&] {
                DaemonMsg msg = {CMD_NOP, 2, 0, 0};
                otherResult = DaemonIF::Transact(msg);
            });
        usleep(3000000); // longer than a client may keep others waiting
        DaemonMsg msg = {CMD_RELEASE, 1, 0, 0};
        EXPECT_EQ(0, DaemonIF::Transact(msg));
        EXPECT_EQ(ST_CONFIGURING, msg.code);
        // The two front ends send 1 and 2 as value, so this also shows that the replies were not
        // exchanged.
        EXPECT_EQ(1, msg.value);
        if (othersWait) {
            other.join();
            EXPECT_EQ(0, otherResult.load());
        }
        daemon.join();
        EXPECT_EQ(othersWait ? 2 : 1, served.count);
        EXPECT_EQ(CMD_RELEASE, served.request.code) << "the slow front end's request, carried out last";
        DosClose(pipe);
    }
}

// Whatever holds the pipe, a front end ends within its deadline with the
// pipe error: a server that never gives a turn (busy to the end), and one
// that takes the request and never answers.
// The deadline is shortened to 3 seconds here, as a test may
// (DORVAN_FRONT_END_LIMIT); by default it is 30.
class FrontEndDeadlineTest : public DaemonIFTest {
protected:
    static const int LIMIT_SECONDS = 3;
    // The limit is in the environment before any transaction begins. The clock starts before
    // Transact does, so the measured time includes the whole call and cannot come out shorter than
    // it.
    void SetUp() override {
        DaemonIFTest::SetUp();
        setenv("DORVAN_FRONT_END_LIMIT", std::to_string(LIMIT_SECONDS).c_str(), 1);
        start = std::chrono::steady_clock::now();
    }
    void TearDown() override {
        // The environment belongs to the whole process; left set, the short limit would reach the
        // tests that run afterwards.
        unsetenv("DORVAN_FRONT_END_LIMIT");
        DaemonIFTest::TearDown();
    }
    // Not before the deadline, and not long after it, however loaded the host.
    void ExpectEndedAtTheDeadline() {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // With a limit of 3 this accepts 3000 to 13000 ms.
        EXPECT_GE(ms.count(), LIMIT_SECONDS * 1000);
        EXPECT_LE(ms.count(), (LIMIT_SECONDS + 10) * 1000);
    }
    std::chrono::steady_clock::time_point start;
};

// Nobody calls DosConnectNPipe, so no turn is granted and the error reported at the deadline is
// still the busy pipe. That tells this case from a granted turn without an answer, which ends in
// ERROR_TIMEOUT.
TEST_F(FrontEndDeadlineTest, FrontEndNeverGivenATurnEndsWithinItsDeadline) {
    HPIPE pipe = CreateDaemonPipe(); // and never served
    ASSERT_GE(pipe, 0);
    EXPECT_TRUE(DaemonIF::IsRunning());
    DaemonMsg msg = {CMD_QUIT, 0, 0, 0};
    EXPECT_EQ(-1, DaemonIF::Transact(msg));
    EXPECT_EQ(ST_PIPE_ERROR, msg.code);
    EXPECT_EQ((int32_t)ERROR_PIPE_BUSY, msg.value);
    ExpectEndedAtTheDeadline();
    DosClose(pipe);
}

TEST_F(FrontEndDeadlineTest, FrontEndNeverAnsweredEndsWithinItsDeadline) {
    HPIPE pipe = CreateDaemonPipe(); // grants the turn, reads the request and stays silent
    ASSERT_GE(pipe, 0);
    std::atomic<bool> stop(false);
    // The thread keeps the pipe open while it idles, since closing it would end the transaction
    // early with a broken pipe. It leaves its loop only on stop, which therefore has to be set
    // before the join.
    std::thread silent([&] {
        DaemonMsg request;
        ULONG n;
        DosConnectNPipe(pipe);
        DosRead(pipe, &request, sizeof request, &n);
        while (!stop) usleep(10000);
    });
    DaemonMsg msg = {CMD_QUIT, 0, 0, 0};
    EXPECT_EQ(-1, DaemonIF::Transact(msg));
    EXPECT_EQ(ST_PIPE_ERROR, msg.code);
    EXPECT_EQ((int32_t)ERROR_TIMEOUT, msg.value);
    ExpectEndedAtTheDeadline();
    stop = true;
    silent.join();
    DosClose(pipe);
}

// Signalling with no semaphore present must not create one, which the failed open confirms. Once
// it exists, the signal posts it and a wait of 0 succeeds immediately.
TEST_F(DaemonIFTest, StartSignalPostsOnlyAnExistingSemaphore) {
    DaemonIF::SignalStarted(); // not started by a front end
    HEV sem;
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenEventSem(DAEMON_START_SEM_NAME, &sem));
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(DAEMON_START_SEM_NAME, &sem, DC_SEM_SHARED, false));
    DaemonIF::SignalStarted();
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, 0));
    DosCloseEventSem(sem);
}

// A program that cannot be run must not cost the front end a wait for the start signal, and the
// semaphore must be gone afterwards, or the next Start would take it for a start under way.
TEST_F(DaemonIFTest, StartThatCannotRunIsReportedAtOnce) {
    ::testing::internal::CaptureStderr();
    time_t start = time(nullptr);
    DaemonIF::Start("/nonexistent/dorvan");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("Failed to start dorvan daemon!!!\n", err);
    EXPECT_LT(time(nullptr) - start, 4);
    HEV sem;
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenEventSem(DAEMON_START_SEM_NAME, &sem)) << "start semaphore left";
}

// The path does not exist, so an attempt to run it would print the failure message. Empty stderr
// together with the delayed return shows that Start only waited for the existing semaphore.
TEST_F(DaemonIFTest, StartWaitsForTheStartAlreadyUnderWay) {
    HEV starting; // another front end is starting the daemon
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(DAEMON_START_SEM_NAME, &starting, DC_SEM_SHARED, false));
    std::atomic<bool> returned(false);
    ::testing::internal::CaptureStderr();
    std::thread frontEnd([&] {
        DaemonIF::Start("/nonexistent/dorvan"); // would fail at once if it tried to start one
        returned = true;
    });
    usleep(300000);
    EXPECT_FALSE(returned);
    DaemonIF::SignalStarted();
    frontEnd.join();
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    DosCloseEventSem(starting);
}

TEST_F(DaemonIFTest, InterfaceSemaphoresAreNamedAfterTheInterface) {
    HEV sem;
    {
        // The second argument selects creating (true) or opening an existing semaphore (false).
        // The inner scope ends both holders, so the later open of interface 0 finds nothing.
        DaemonIFSem lan0(0, true), lan8(8, true);
        ASSERT_TRUE(lan0.ok);
        ASSERT_TRUE(lan8.ok);
        EXPECT_EQ(NO_ERROR, DosOpenEventSem("\\SEM32\\DORVAN0", &sem));
        DosCloseEventSem(sem);
        EXPECT_EQ(NO_ERROR, DosOpenEventSem("\\SEM32\\DORVAN8", &sem));
        DosCloseEventSem(sem);
        EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenEventSem(DAEMON_START_SEM_NAME, &sem));
        // A second creation for the same interface fails and leaves an object with handle 0, whose
        // Wait returns -1.
        DaemonIFSem again(0, true);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(0u, again.eventSem);
        EXPECT_EQ(-1, again.Wait(1));
    }
    DaemonIFSem gone(0, false);
    EXPECT_FALSE(gone.ok);
}

TEST_F(DaemonIFTest, InterfaceSemaphoreWait) {
    DaemonIFSem sem(3, true);
    ASSERT_TRUE(sem.ok);
    time_t start = time(nullptr);
    EXPECT_EQ(-1, sem.Wait(1));
    // time() counts whole seconds, yet a wait of one second always crosses a second boundary: from
    // 10.9 to 11.9 gives 11 - 10 = 1.
    EXPECT_GE(time(nullptr) - start, 1);
    DaemonIFSem daemonSide(3, false);
    ASSERT_TRUE(daemonSide.ok);
    // Posted through the opened handle and seen through the created one, so both refer to the same
    // semaphore.
    daemonSide.Post();
    EXPECT_EQ(0, sem.Wait(5));
    EXPECT_EQ(0, sem.Wait(5)) << "stays posted";
}

} // namespace
