// The activity log: the line format, the file's life, outside text, and
// many writers at once.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log/LogPrintf.h"
#include "TempDir.h"

namespace {

// "yyyy-mm-dd hh:mm:ss " at the start of `line`.
bool HasStamp(const std::string& line) {
    const char form[] = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < sizeof form - 1) return false;
    for (size_t i = 0; i + 1 < sizeof form; i++) {
        bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == form[i];
        if (!ok) return false;
    }
    return true;
}

class LogPrintfTest : public InTempDir {
protected:
    std::string Log() { return ReadFile("dorvan.log"); }

    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::string all = Log();
        size_t start = 0;
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(all.substr(start, nl - start));
        EXPECT_EQ(all.size(), start) << "the log ends in the middle of a line";
        return lines;
    }

    // The message of the only line, without its stamp.
    std::string OnlyMessage() {
        std::string all = Log();
        EXPECT_TRUE(HasStamp(all)) << all.substr(0, 80);
        return all.size() > 20 ? all.substr(20) : "";
    }
};

TEST_F(LogPrintfTest, FirstLineCreatesTheFileWithItsStamp) {
    ASSERT_FALSE(Exists("dorvan.log"));
    time_t before = time(nullptr);
    LogPrintf("lan%d : %s state\n", 0, "BOUND");
    time_t after = time(nullptr);
    std::string all = Log();
    ASSERT_EQ(20u + 19u, all.size()) << all;
    EXPECT_EQ("lan0 : BOUND state\n", all.substr(20));
    // The stamp is the local time of the call, to the second.
    bool matches = false;
    for (time_t t = before; t <= after && !matches; t++) {
        struct tm local;
        localtime_r(&t, &local);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
        matches = all.compare(0, 20, stamp) == 0;
    }
    EXPECT_TRUE(matches) << all;
}

TEST_F(LogPrintfTest, LinesAreAppendedAfterExistingContent) {
    FILE* f = fopen("dorvan.log", "w");
    ASSERT_NE(nullptr, f);
    fputs("earlier line\n", f);
    fclose(f);
    LogPrintf("first\n");
    LogPrintf("\tIP address = %s\n", "10.0.0.5");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("earlier line", lines[0]);
    EXPECT_TRUE(HasStamp(lines[1]));
    EXPECT_EQ("first", lines[1].substr(20));
    // The stamp's space is followed by the tab.
    EXPECT_TRUE(HasStamp(lines[2]));
    EXPECT_EQ("\tIP address = 10.0.0.5", lines[2].substr(20));
}

TEST_F(LogPrintfTest, NullTextPrintsNothing) {
    const char* volatile none = nullptr; // as a lease without a domain name gives it
    LogPrintf("\tDomain name = %s\n", none);
    EXPECT_EQ("\tDomain name = \n", OnlyMessage());
}

TEST_F(LogPrintfTest, OutsideTextCannotForgeALine) {
    LogPrintf("lan%d : domain %s\n", 1, "corp\r\n2002-05-17 09:05:03 lan0 : forged\x7f\x1b[0m");
    EXPECT_EQ("lan1 : domain corp??2002-05-17 09:05:03 lan0 : forged??[0m\n", OnlyMessage());
}

TEST_F(LogPrintfTest, MessageWithSeveralLineFeedsHasOneStamp) {
    LogPrintf("one\ntwo\n");
    EXPECT_EQ("one\ntwo\n", OnlyMessage());
}

// Each case is formatted by the log and by snprintf; they must agree.
#define EXPECT_FORMATS_LIKE_PRINTF(...)                                 \
    do {                                                                \
        unlink("dorvan.log");                                           \
        LogPrintf(__VA_ARGS__);                                         \
        char expected[512];                                             \
        snprintf(expected, sizeof expected, __VA_ARGS__);               \
        EXPECT_EQ(std::string(expected), OnlyMessage()) << #__VA_ARGS__; \
    } while (0)

TEST_F(LogPrintfTest, ConversionsFollowPrintf) {
    EXPECT_FORMATS_LIKE_PRINTF("%d|%5d|%-5d|%05d|%+d|% d|%i\n", -42, 42, 42, 42, 42, 42, 7);
    EXPECT_FORMATS_LIKE_PRINTF("%ld|%lu|%lx|%llu|%zu\n", -1234567890123L, 4000000000UL, 0xdeadbeefUL,
                               18446744073709551615ULL, size_t(99));
    EXPECT_FORMATS_LIKE_PRINTF("%x|%X|%08x|%#x|%02x:%02x:%02x\n", 0x1234abcdu, 0xabcu, 0xbeefu, 255u, 2u,
                               0x1bu, 0xffu);
    EXPECT_FORMATS_LIKE_PRINTF("%u|%o|%hu|%hhu\n", 4294967295u, 8u, 65535, 255);
    EXPECT_FORMATS_LIKE_PRINTF("%c%c|%%|100%%\n", 'o', 'k');
    EXPECT_FORMATS_LIKE_PRINTF("[%10s][%-10s][%.3s][%*s][%-*d][%.*s]\n", "right", "left", "truncate", 6,
                               "star", 4, 7, 2, "precision");
    EXPECT_FORMATS_LIKE_PRINTF("%.2f|%e|%g\n", 3.14159, 12345.678, 0.0001);
}

TEST_F(LogPrintfTest, PrecisionBoundsAnUnterminatedText) {
    const char bytes[4] = {'a', 'b', 'c', 'd'}; // no NUL
    LogPrintf("%.4s\n", bytes);
    EXPECT_EQ("abcd\n", OnlyMessage());
}

TEST_F(LogPrintfTest, LongLineIsWrittenWhole) {
    std::string big(200000, 'x');
    LogPrintf("%s\n", big.c_str());
    EXPECT_EQ(big + "\n", OnlyMessage());
}

TEST_F(LogPrintfTest, FileMovedAwayIsMadeAgain) {
    LogPrintf("before\n");
    ASSERT_EQ(0, rename("dorvan.log", "moved.log"));
    LogPrintf("after\n");
    EXPECT_EQ("after\n", OnlyMessage());
    EXPECT_NE(std::string::npos, ReadFile("moved.log").find("before\n"));
}

TEST_F(LogPrintfTest, UnopenableFileLosesTheLineOnly) {
    ASSERT_EQ(0, mkdir("dorvan.log", 0755)); // a directory of that name
    LogPrintf("lost\n");
    ASSERT_EQ(0, rmdir("dorvan.log"));
    LogPrintf("kept\n");
    EXPECT_EQ("kept\n", OnlyMessage());
}

// The log's name in a directory that others can write to: a link, a FIFO
// (with or without a reader), another user's file or a second name of a
// file never gets the line, and nothing waits or dies; once the name is
// free the next line makes a file of our own.
TEST_F(LogPrintfTest, OnlyAPlainFileOfOursGetsTheLine) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    std::signal(SIGPIPE, SIG_DFL);
    int reader = -1;
    const Case cases[] = {
        {"symbolic link to a file", [] { ASSERT_EQ(0, symlink("victim", "dorvan.log")); }},
        {"symbolic link to nowhere", [] { ASSERT_EQ(0, symlink("made-by-root", "dorvan.log")); }},
        {"FIFO without a reader", [] { ASSERT_EQ(0, mkfifo("dorvan.log", 0666)); }},
        {"FIFO with a reader",
         [&reader] {
             ASSERT_EQ(0, mkfifo("dorvan.log", 0666));
             reader = open("dorvan.log", O_RDONLY | O_NONBLOCK);
             ASSERT_GE(reader, 0);
         }},
        {"another user's file",
         [] {
             std::ofstream("dorvan.log") << "theirs\n";
             ASSERT_EQ(0, chown("dorvan.log", 65534, 65534));
         }},
        {"second name of a file", [] { ASSERT_EQ(0, link("victim", "dorvan.log")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream("victim") << "victim\n";
        c.plant();
        struct stat before;
        ASSERT_EQ(0, lstat("dorvan.log", &before));
        LogPrintf("lan0 : planted\n");
        struct stat after;
        ASSERT_EQ(0, lstat("dorvan.log", &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ("victim\n", ReadFile("victim"));
        EXPECT_FALSE(Exists("made-by-root"));
        if (reader >= 0) {
            char buffer[64];
            EXPECT_LE(read(reader, buffer, sizeof buffer), 0); // nothing was written
            close(reader);
            reader = -1;
        }
        ASSERT_EQ(0, unlink("dorvan.log"));
        LogPrintf("lan0 : ours\n");
        EXPECT_EQ("lan0 : ours\n", OnlyMessage());
        ASSERT_EQ(0, unlink("dorvan.log"));
    }
}

// The log a line makes has mode 0640 whatever the umask, so no umask lets
// others write to it or read it; under a service manager that gave the
// program a log directory it belongs to group adm (when there is one), as
// the system's other logs do. A log that is there keeps its mode and group.
TEST_F(LogPrintfTest, NewLogHasAFixedModeAndTheServiceGroup) {
    const group *adm = getgrnam("adm");
    const int admGroup = adm != nullptr ? static_cast<int>(adm->gr_gid) : -1;
    struct Case {
        mode_t umask;
        const char *logsDirectory;
        int group; // -1: the process's own
    };
    const Case cases[] = {
        {000, nullptr, -1}, {022, nullptr, -1}, {077, nullptr, -1},
        {000, "/var/log/dorvan", admGroup}, {027, "/var/log/dorvan", admGroup},
    };
    const mode_t oldMask = umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.umask) + (c.logsDirectory ? " under a service" : ""));
        umask(c.umask);
        if (c.logsDirectory)
            setenv("LOGS_DIRECTORY", c.logsDirectory, 1);
        else
            unsetenv("LOGS_DIRECTORY");
        LogPrintf("made\n");
        struct stat st;
        ASSERT_EQ(0, stat("dorvan.log", &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ(c.group >= 0 ? static_cast<gid_t>(c.group) : getegid(), st.st_gid);
        // An administrator's choice for the log that is there stays.
        ASSERT_EQ(0, chmod("dorvan.log", 0600));
        ASSERT_EQ(0, chown("dorvan.log", static_cast<uid_t>(-1), getegid()));
        LogPrintf("appended\n");
        ASSERT_EQ(0, stat("dorvan.log", &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(getegid(), st.st_gid);
        ASSERT_EQ(0, unlink("dorvan.log"));
    }
    unsetenv("LOGS_DIRECTORY");
    umask(oldMask);
}

// A file that takes only part of a line (a full disk; here the file size
// limit, which cuts a write the same way) keeps none of it, so the lines
// written once there is room again are whole.
TEST_F(LogPrintfTest, LineCutShortByAFullDiskLeavesNothing) {
    LogPrintf("first\n");
    const off_t whole = static_cast<off_t>(Log().size());
    pid_t pid = fork(); // the limit is the process's: a child of its own
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(whole + 30), RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        LogPrintf("lan0 : this line is longer than the thirty bytes left\n");
        LogPrintf("short\n"); // fits whole
        LogPrintf("lan0 : and this one does not fit either, being long\n");
        limit.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        LogPrintf("room again\n");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(3u, lines.size()) << Log();
    const char* messages[] = {"first", "short", "room again"};
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(HasStamp(lines[i])) << lines[i];
        EXPECT_EQ(messages[i], lines[i].substr(20));
    }
}

// Every line written by a writer: "w<writer> n<number> <payload>" with a
// payload whose length and letter depend on both, so a line that was cut,
// mixed or overwritten cannot pass.
std::string Payload(int writer, int n) { return std::string(1 + (n * 7919 + writer * 104729) % 9000, char('a' + writer % 26)); }

void Hammer(int writer, int count) {
    for (int n = 0; n < count; n++) LogPrintf("w%d n%d %s\n", writer, n, Payload(writer, n).c_str());
}

void ExpectEveryLineWhole(const std::vector<std::string>& lines, int writers, int count) {
    std::vector<std::vector<bool>> seen(writers, std::vector<bool>(count, false));
    size_t bad = 0;
    for (const std::string& line : lines) {
        int w = -1, n = -1, used = 0;
        if (!HasStamp(line) || std::sscanf(line.c_str() + 20, "w%d n%d %n", &w, &n, &used) != 2 || used == 0) {
            bad++;
            continue;
        }
        if (w < 0 || w >= writers || n < 0 || n >= count || line.substr(20 + used) != Payload(w, n) || seen[w][n]) {
            bad++;
            continue;
        }
        seen[w][n] = true;
    }
    EXPECT_EQ(0u, bad);
    EXPECT_EQ(size_t(writers) * count, lines.size());
}

TEST_F(LogPrintfTest, ThreadsNeverMixLines) {
    const int writers = 8, count = 300;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) threads.emplace_back(Hammer, w, count);
    for (std::thread& t : threads) t.join();
    ExpectEveryLineWhole(Lines(), writers, count);
}

TEST_F(LogPrintfTest, ProcessesNeverMixLines) {
    const int writers = 4, count = 300;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Hammer(w, count);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ExpectEveryLineWhole(Lines(), writers, count);
}

// Every kind of line the daemon logs, by its format, and the journal's
// priority it gets.
TEST(LogLinePriority, FailuresAndRefusalsWarnLeaseEventsAreNotices) {
    struct Case {
        const char *format;
        JournalPriority priority;
    };
    const Case cases[] = {
        {"socket() for server failed : %s\n", JOURNAL_ERROR},
        {"bind() failed : %s\n", JOURNAL_ERROR},
        {"setsockopt(SO_L_BROADCAST) for %s failed : %s\n", JOURNAL_ERROR},
        {"lan%d : sendto() failed : %s\n", JOURNAL_ERROR},
        {"lan%d : ioctl(SIOCADDRT) for router %s failed : %s\n", JOURNAL_ERROR},
        {"lan%d : _beginthread() failed\n", JOURNAL_ERROR},
        {"DosCreateNPipe() failed : rc = %lu\n", JOURNAL_ERROR},
        {"DHCPSocks() failed!!!\n", JOURNAL_ERROR},
        {"UDP port %d is held by %s, which does not let others bind it\n", JOURNAL_ERROR},
        {"lan%d : ioctl(SIOCSIFLIFETIME) for address %s failed : %s\n", JOURNAL_ERROR},
        {"RESOLV2(%s) rename failed!!!\n", JOURNAL_ERROR},
        {"%s : [%s] failed! error = %d\n", JOURNAL_ERROR},
        {"lan%d : IP address not set!!! Restart %s state after %lu seconds\n", JOURNAL_ERROR},
        {"lan%d : Lease expired !!! Restart %s state\n", JOURNAL_WARNING},
        {"lan%d : IP address %s is gone !!! Restart %s state\n", JOURNAL_WARNING},
        {"lan%d : Ooops, received %s(xid %x) not %s(xid %x) from %s. Ignore.\n", JOURNAL_WARNING},
        {"lan%d : Ooops, received %d more replies not logged one by one. Ignore.\n", JOURNAL_WARNING},
        {"lan%d : No %s(xid %x) within %d seconds\n", JOURNAL_WARNING},
        {"%s : %s\n", JOURNAL_WARNING},
        {"lan%d : %s state\n", JOURNAL_NOTICE},
        {"lan%d : IP configurations\n", JOURNAL_NOTICE},
        {"\tIP address = %s\n", JOURNAL_NOTICE},
        {"\t\tno. %d = %s\n", JOURNAL_NOTICE},
        {"\tDomain name = %s\n", JOURNAL_NOTICE},
        {"----- dorvan daemon started -----\n", JOURNAL_NOTICE},
        {"lan%d : Lease of %lu seconds timed as %lu seconds\n", JOURNAL_INFO},
        {"lan%d : Sending %s(xid %x) message to %s...\n", JOURNAL_INFO},
        {"lan%d : Waiting %s(xid %x)...\n", JOURNAL_INFO},
        {"select() %d seconds timed out\n", JOURNAL_INFO},
        {"lan%d : Discarded %d stale replies\n", JOURNAL_INFO},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.priority, LogLinePriority(c.format)) << c.format;
}

// Standard error as the journal's stream (JOURNAL_STREAM names it) gets
// each line with its priority and without the time stamp; any other
// standard error gets nothing, and the log is the same either way.
TEST_F(LogPrintfTest, JournalGetsTheLinesWhenStandardErrorIsItsStream) {
    FILE *capture = std::tmpfile();
    ASSERT_NE(nullptr, capture);
    const int savedError = dup(2);
    ASSERT_EQ(2, dup2(fileno(capture), 2));
    struct stat st;
    ASSERT_EQ(0, fstat(2, &st));
    const std::string itself = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string another = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    struct Case {
        const char *journalStream; // nullptr: not set
        const char *expected;
    };
    const Case cases[] = {
        {itself.c_str(), "<5>lan0 : BOUND state\n<3>bind() failed : Address in use\n<6>one\n<6>two\n"},
        {another.c_str(), ""},
        {"garbage", ""},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.journalStream ? c.journalStream : "unset");
        ASSERT_EQ(0, ftruncate(2, 0));
        ASSERT_EQ(0, lseek(2, 0, SEEK_SET));
        if (c.journalStream)
            setenv("JOURNAL_STREAM", c.journalStream, 1);
        else
            unsetenv("JOURNAL_STREAM");
        LogPrintf("lan%d : %s state\n", 0, "BOUND");
        LogPrintf("bind() failed : %s\n", "Address in use");
        LogPrintf("one\ntwo\n");
        unsetenv("JOURNAL_STREAM");
        std::string written(4096, '\0');
        const ssize_t n = pread(2, &written[0], written.size(), 0);
        ASSERT_GE(n, 0);
        written.resize(static_cast<size_t>(n));
        EXPECT_EQ(c.expected, written);
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(4u, lines.size());
        EXPECT_EQ("lan0 : BOUND state", lines[0].substr(20));
        EXPECT_EQ("two", lines[3]);
        ASSERT_EQ(0, unlink("dorvan.log"));
    }
    dup2(savedError, 2);
    close(savedError);
    std::fclose(capture);
}

TEST(SanitizeText, ReplacesControlCharactersAndStaysInItsBuffer) {
    char out[16];
    SanitizeText("a\tb\rc\nd\x01\x1f\x7f" "e\x80", out, sizeof out);
    EXPECT_STREQ("a?b?c?d???e?", out);
    // C1 controls (0x9B is a terminal's CSI), and every other byte above
    // 0x7E; the printable ASCII at both ends stays.
    SanitizeText(" ~\x9b[2J\x9f\xa0\xc2\x9b\xff", out, sizeof out);
    EXPECT_STREQ(" ~?[2J?????", out);
    SanitizeText("0123456789abcdefghij", out, 8);
    EXPECT_STREQ("0123456", out);
    SanitizeText(nullptr, out, sizeof out);
    EXPECT_STREQ("", out);
    out[0] = 'x';
    SanitizeText("abc", out, 0);
    EXPECT_EQ('x', out[0]);
}

} // namespace
