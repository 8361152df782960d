// Named event semaphores between processes: create, open, existence,
// posted state, time limits, and what a killed holder leaves behind.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <thread>

#include "platform/dos/DosCalls.h"
#include "tests/unit/ChildProcess.h"
#include "tests/unit/IsolatedNamespace.h"

namespace {

// Checks named event semaphores from threads and from real child processes, since their names are
// shared between processes. In most tests one side creates the semaphore and another opens, posts
// or waits on it, with ChildProcess signals fixing the order of the steps. A child's lambda
// returns a different number for each step that can fail, and the parent reads it through Wait.
// Some children are killed or change their user or network namespace to show where a name ends.
const char SEM_NAME[] = "\\SEM32\\DORVANTEST";
const APIRET ERROR_ALREADY_POSTED = 299;

// Whole milliseconds, rounded down: 1 s and 500000000 ns give 1000 + 500 = 1500. The LL keeps the
// product in 64 bits.
long long MonotonicMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

class EventSemTest : public IsolatedNamespace {};

// A name lives as long as its last holder. Closing the creator's handle leaves the opener's, so
// the name can still be opened; after the final close it is not found and can be created afresh.
TEST_F(EventSemTest, ExistsWhileAnyHolderHasItOpen) {
    HEV created, opened, again;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &created, DC_SEM_SHARED, false));
    EXPECT_EQ(ERROR_DUPLICATE_NAME, DosCreateEventSem(SEM_NAME, &again, DC_SEM_SHARED, false));
    ASSERT_EQ(NO_ERROR, DosOpenEventSem(SEM_NAME, &opened));
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(created));
    ASSERT_EQ(NO_ERROR, DosOpenEventSem(SEM_NAME, &again)) << "still held by the opener";
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(again));
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(opened));
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenEventSem(SEM_NAME, &again));
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &again, DC_SEM_SHARED, false));
    DosCloseEventSem(again);
}

TEST_F(EventSemTest, NamesDoNotMeet) {
    HEV a, b, c;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem("\\SEM32\\DORVAN", &a, DC_SEM_SHARED, false));
    ASSERT_EQ(NO_ERROR, DosCreateEventSem("\\SEM32\\DORVAN0", &b, DC_SEM_SHARED, false));
    // Bytes that are not letters or digits must not collapse into one name.
    ASSERT_EQ(NO_ERROR, DosCreateEventSem("\\SEM32/DORVAN0", &c, DC_SEM_SHARED, false));
    // Only b is posted. The waits of 0 on a, whose name is a prefix of b's, and on c, which
    // differs from b in one separator, must still time out.
    DosPostEventSem(b);
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(a, 0));
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(c, 0));
    DosCloseEventSem(a);
    DosCloseEventSem(b);
    DosCloseEventSem(c);
}

// A wait does not use up the post, so several waits in a row succeed. A second post reports
// ERROR_ALREADY_POSTED and changes nothing. The indefinite wait comes last because it would hang
// if the state had been lost.
TEST_F(EventSemTest, PostedStaysPosted) {
    HEV sem;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false));
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(sem, 0));
    EXPECT_EQ(NO_ERROR, DosPostEventSem(sem));
    EXPECT_EQ(ERROR_ALREADY_POSTED, DosPostEventSem(sem));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, 0));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, 100));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, SEM_INDEFINITE_WAIT));
    DosCloseEventSem(sem);
}

TEST_F(EventSemTest, CreatedPostedWhenAsked) {
    HEV sem;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, true));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, 0));
    DosCloseEventSem(sem);
}

TEST_F(EventSemTest, WaitEndsAfterItsTimeLimit) {
    HEV sem;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false));
    long long start = MonotonicMs();
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(sem, 300));
    // Rounding down both readings cannot bring a full 300 ms wait below 300. There is no upper
    // bound, as a loaded host may wake the thread late.
    EXPECT_GE(MonotonicMs() - start, 300);
    DosCloseEventSem(sem);
}

TEST_F(EventSemTest, PostInAnotherProcessWakesAnIndefiniteWait) {
    ChildProcess child([](ChildProcess& self) {
        HEV sem;
        if (DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false) != NO_ERROR) return 1;
        self.Signal();
        // The child posts only after the parent has opened the semaphore. Otherwise it could post
        // and exit as the sole holder, and the name would vanish before the parent got to it.
        if (!self.AwaitSignal()) return 2;
        usleep(100000); // let the parent sleep in its wait
        return DosPostEventSem(sem) == NO_ERROR ? 0 : 3;
    });
    ASSERT_TRUE(child.AwaitSignal());
    HEV sem, again;
    // The child's creation is visible here: the name is taken across processes.
    EXPECT_EQ(ERROR_DUPLICATE_NAME, DosCreateEventSem(SEM_NAME, &again, DC_SEM_SHARED, false));
    ASSERT_EQ(NO_ERROR, DosOpenEventSem(SEM_NAME, &sem));
    child.Signal();
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, SEM_INDEFINITE_WAIT));
    EXPECT_EQ(0, child.Wait());
    // The child ended without closing; we still hold it, posted.
    ASSERT_EQ(NO_ERROR, DosOpenEventSem(SEM_NAME, &again));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(again, 0));
    DosCloseEventSem(again);
    DosCloseEventSem(sem);
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenEventSem(SEM_NAME, &again));
}

// The child signals after creating and posting, so the kill hits a process that holds a posted
// semaphore and never closes it. Neither the name nor the posted state may survive.
TEST_F(EventSemTest, KilledHolderLeavesNothingBehind) {
    ChildProcess child([](ChildProcess& self) {
        HEV sem;
        if (DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false) != NO_ERROR) return 1;
        DosPostEventSem(sem);
        self.Signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(child.AwaitSignal());
    child.Kill();
    HEV sem;
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenEventSem(SEM_NAME, &sem));
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false));
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(sem, 0)) << "a new semaphore starts reset";
    DosCloseEventSem(sem);
}

TEST_F(EventSemTest, KilledWaiterDoesNotBlockTheOthers) {
    HEV sem;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false));
    ChildProcess child([](ChildProcess& self) {
        HEV mine;
        if (DosOpenEventSem(SEM_NAME, &mine) != NO_ERROR) return 1;
        // Sent before the wait begins, so the kill may land shortly before the wait or inside it;
        // the parent's checks have to hold in both cases.
        self.Signal();
        DosWaitEventSem(mine, SEM_INDEFINITE_WAIT);
        return 0;
    });
    ASSERT_TRUE(child.AwaitSignal());
    child.Kill();
    EXPECT_EQ(NO_ERROR, DosPostEventSem(sem));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, 0));
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(sem));
    // The killed child had the semaphore open as well, so a missing name after our close shows
    // that its hold no longer counts.
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenEventSem(SEM_NAME, &sem));
}

TEST_F(EventSemTest, EachNetworkNamespaceHasItsOwnNames) {
    HEV sem;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false));
    ChildProcess child([](ChildProcess&) {
        // Only the child moves to a new network namespace. There the same name is not found and
        // can be created, and posting it must leave the parent's semaphore unposted.
        if (unshare(CLONE_NEWNET) != 0) return 1;
        HEV other;
        if (DosOpenEventSem(SEM_NAME, &other) != ERROR_SEM_NOT_FOUND) return 2;
        if (DosCreateEventSem(SEM_NAME, &other, DC_SEM_SHARED, false) != NO_ERROR) return 3;
        DosPostEventSem(other);
        DosCloseEventSem(other);
        return 0;
    });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(sem, 0)) << "the other namespace's post reached us";
    DosCloseEventSem(sem);
}

TEST_F(EventSemTest, AnotherUserCannotOpenOurs) {
    HEV sem;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false));
    // Derived from the process id: 123456 gives 300000 + 23456 = 323456. The range 300000 to
    // 399999 does not overlap the 200000 to 299999 used by the directory test.
    uid_t other = 300000 + getpid() % 100000; // no such user: nothing of theirs to meet
    ChildProcess child([other](ChildProcess&) {
        if (!BecomeUser(other)) return 1;
        HEV theirs;
        if (DosOpenEventSem(SEM_NAME, &theirs) == NO_ERROR) return 2;
        return 0;
    });
    EXPECT_EQ(0, child.Wait());
    DosCloseEventSem(sem);
    // Removes the directory the other user's open may have made; rm -rf also succeeds when there
    // is none.
    EXPECT_EQ(0, system(("rm -rf /dev/shm/dorvan-" + std::to_string(other)).c_str()));
}

TEST_F(EventSemTest, DirectoryNotOurOwnIsRefused) {
    uid_t uid = 200000 + getpid() % 100000;
    std::string directory = "/dev/shm/dorvan-" + std::to_string(uid);
    // Made by someone else, open to the user: the user must not trust it.
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    // chmod is not subject to the umask, so the mode is exactly 0777. The user could write there,
    // which leaves ownership as the reason to refuse.
    ASSERT_EQ(0, chmod(directory.c_str(), 0777));
    ChildProcess owned([uid](ChildProcess&) {
        if (!BecomeUser(uid)) return 1;
        HEV sem;
        // Success is the failure here and returns 2. A user change that did not work returns 1, so
        // it cannot pass for a refusal.
        return DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false) == NO_ERROR ? 2 : 0;
    });
    EXPECT_EQ(0, owned.Wait());
    EXPECT_EQ(0, system(("rm -rf " + directory).c_str()));
    // The directory has to be removed first, as symlink fails on an existing name. The link leads
    // to a place the user can normally write to, so creation must be refused for another reason
    // than missing access.
    ASSERT_EQ(0, symlink("/tmp", directory.c_str()));
    ChildProcess linked([uid](ChildProcess&) {
        if (!BecomeUser(uid)) return 1;
        HEV sem;
        return DosCreateEventSem(SEM_NAME, &sem, DC_SEM_SHARED, false) == NO_ERROR ? 2 : 0;
    });
    EXPECT_EQ(0, linked.Wait());
    unlink(directory.c_str());
}

// Without a name the semaphore is reached through its handle alone, so this test needs no isolated
// namespace.
TEST(PrivateEventSem, PostWakesAThread) {
    HEV sem;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(nullptr, &sem, 0, false));
    std::thread poster([sem] {
        usleep(50000);
        DosPostEventSem(sem);
    });
    // The post comes after about 50 ms; the limit of 10 seconds turns a lost wake-up into a
    // failure instead of a hang.
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(sem, 10000));
    // Joined before the close, so the thread cannot post to a closed handle.
    poster.join();
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(sem));
}

} // namespace
