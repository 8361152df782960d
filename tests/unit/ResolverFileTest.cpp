// The resolver file: where it goes, what it holds, and how it is replaced.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dhcp/DHCPOptionParser.h"
#include "netconf/ResolverFile.h"
#include "TempDir.h"

namespace {

const uint32_t TWO_SERVERS[] = {::inet_addr("10.0.0.1"), ::inet_addr("10.0.0.2")};

class ResolverFileTest : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        const char* etc = std::getenv("ETC");
        hadEtc_ = etc != nullptr;
        if (hadEtc_) savedEtc_ = etc;
        unsetenv("ETC");
    }
    void TearDown() override {
        if (hadEtc_)
            setenv("ETC", savedEtc_.c_str(), 1);
        else
            unsetenv("ETC");
        InTempDir::TearDown();
    }

    // Every name under the working directory, relative to it.
    static std::vector<std::string> Names(const std::string& dir = ".") {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return names;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir == "." ? name : dir + "/" + name;
            names.push_back(path);
            if (e->d_type == DT_DIR)
                for (const std::string& inner : Names(path)) names.push_back(inner);
        }
        closedir(d);
        return names;
    }

    bool hadEtc_ = false;
    std::string savedEtc_;
};

TEST_F(ResolverFileTest, DomainAndServersInOrder) {
    ASSERT_EQ(0, mkdir("etc", 0755));
    setenv("ETC", (dir_ + "/etc").c_str(), 1);
    EXPECT_EQ(0, WriteResolverFile("corp", 2, TWO_SERVERS));
    EXPECT_EQ("domain corp\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", ReadFile("etc/RESOLV2"));
    struct stat st;
    ASSERT_EQ(0, stat("etc/RESOLV2", &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(ResolverFileTest, ContentCases) {
    const struct {
        const char* name;
        const char* domain;
        int count;
        const char* expected;
    } cases[] = {
        {"no_domain", nullptr, 2, "nameserver 10.0.0.1\nnameserver 10.0.0.2\n"},
        {"empty_domain", "", 1, "domain \nnameserver 10.0.0.1\n"},
        {"one_server", "example.org", 1, "domain example.org\nnameserver 10.0.0.1\n"},
        // Outside text stays on its one line.
        {"line_breaks_in_domain", "corp\nnameserver 6.6.6.6\r", 1,
         "domain corp?nameserver 6.6.6.6?\nnameserver 10.0.0.1\n"},
        {"control_characters", "a\tb\x01\x1f\x7f" "c", 1, "domain a?b???c\nnameserver 10.0.0.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, WriteResolverFile(c.domain, c.count, TWO_SERVERS));
        EXPECT_EQ(c.expected, ReadFile("RESOLV2"));
    }
}

// A NUL inside the domain name option ends the text: what follows it is
// left out and cannot reach the file.
TEST_F(ResolverFileTest, DomainOptionWithNulEndsAtTheNul) {
    DHCPMessage ack;
    std::memset(ack.bytes, 0, sizeof ack.bytes);
    const uint8_t options[] = {99, 130, 83, 99, 15, 20, 'c', 'o', 'r', 'p', 0, '\n', 'n', 'a', 'm', 'e', 's',
                               'e', 'r', 'v', 'e', 'r', ' ', '6', '.', '6', 255};
    std::memcpy(ack.bytes + DHCPMessage::OFF_COOKIE, options, sizeof options);
    DHCPOptionParser p;
    ASSERT_TRUE(p.Parse(ack));
    EXPECT_EQ(0, WriteResolverFile(p.domainName, 1, TWO_SERVERS));
    EXPECT_EQ("domain corp\nnameserver 10.0.0.1\n", ReadFile("RESOLV2"));
}

TEST_F(ResolverFileTest, NoServersLeavesTheFileAlone) {
    EXPECT_EQ(0, WriteResolverFile("corp", 0, TWO_SERVERS));
    EXPECT_FALSE(Exists("RESOLV2"));
    ASSERT_EQ(0, WriteResolverFile(nullptr, 1, TWO_SERVERS));
    EXPECT_EQ(0, WriteResolverFile("corp", 0, TWO_SERVERS));
    EXPECT_EQ("nameserver 10.0.0.1\n", ReadFile("RESOLV2"));
}

TEST_F(ResolverFileTest, BackslashesAreSeparators) {
    ASSERT_EQ(0, mkdir("net", 0755));
    ASSERT_EQ(0, mkdir("net/etc", 0755));
    const char* values[] = {"net\\etc", "net\\etc\\", "net/etc"};
    for (const char* etc : values) {
        SCOPED_TRACE(etc);
        unlink("net/etc/RESOLV2");
        setenv("ETC", etc, 1);
        EXPECT_EQ(0, WriteResolverFile(nullptr, 1, TWO_SERVERS));
        EXPECT_EQ("nameserver 10.0.0.1\n", ReadFile("net/etc/RESOLV2"));
        for (const std::string& name : Names()) {
            EXPECT_EQ(std::string::npos, name.find('\\')) << name;
        }
        EXPECT_EQ(3u, Names().size()); // net, net/etc, net/etc/RESOLV2: nothing else
    }
}

TEST_F(ResolverFileTest, UnsetEtcMeansTheCurrentDirectory) {
    EXPECT_EQ(0, WriteResolverFile("corp", 1, TWO_SERVERS));
    EXPECT_EQ("domain corp\nnameserver 10.0.0.1\n", ReadFile("RESOLV2"));
}

// An empty ETC names the root directory; seen from a child in a chroot.
TEST_F(ResolverFileTest, EmptyEtcMeansTheRootDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chroot(dir_.c_str()) != 0 || chdir("/") != 0 || mkdir("/sub", 0755) != 0 || chdir("/sub") != 0)
            _exit(2);
        setenv("ETC", "", 1);
        _exit(WriteResolverFile(nullptr, 1, TWO_SERVERS) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("nameserver 10.0.0.1\n", ReadFile("RESOLV2"));
    EXPECT_FALSE(Exists("sub/RESOLV2"));
}

TEST_F(ResolverFileTest, MissingDirectoryIsLoggedAndGivesOne) {
    setenv("ETC", "no\\such", 1);
    EXPECT_EQ(1, WriteResolverFile("corp", 2, TWO_SERVERS));
    std::string log = ReadFile("dorvan.log");
    EXPECT_NE(std::string::npos, log.find(" RESOLV2(no\\such\\RESOLV2) open failed!!!\n")) << log;
    EXPECT_FALSE(Exists("no"));
}

// The file cannot be replaced after its new copy was made: a directory in
// its place (the rename fails), or a write cut short (a file size limit
// stands in for a full disk). Each is logged naming the step, gives 1,
// leaves what was there and no new copy beside it.
TEST_F(ResolverFileTest, FailedWriteOrRenameIsLoggedAndGivesOne) {
    ASSERT_EQ(0, mkdir("etc", 0755));
    setenv("ETC", "etc", 1);

    ASSERT_EQ(0, mkdir("etc/RESOLV2", 0755));
    EXPECT_EQ(1, WriteResolverFile("corp", 2, TWO_SERVERS));
    EXPECT_NE(std::string::npos, ReadFile("dorvan.log").find(" RESOLV2(etc\\RESOLV2) rename failed!!!\n"))
        << ReadFile("dorvan.log");
    EXPECT_EQ(std::vector<std::string>({"etc/RESOLV2"}), Names("etc"));
    ASSERT_EQ(0, rmdir("etc/RESOLV2"));

    ASSERT_EQ(0, WriteResolverFile(nullptr, 1, TWO_SERVERS));
    ASSERT_EQ(0, unlink("dorvan.log")); // its line fits under the limit
    const std::string longDomain(300, 'd');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(WriteResolverFile(longDomain.c_str(), 2, TWO_SERVERS));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, ReadFile("dorvan.log").find(" RESOLV2(etc\\RESOLV2) write failed!!!\n"))
        << ReadFile("dorvan.log");
    EXPECT_EQ("nameserver 10.0.0.1\n", ReadFile("etc/RESOLV2"));
    EXPECT_EQ(std::vector<std::string>({"etc/RESOLV2"}), Names("etc"));
}

TEST_F(ResolverFileTest, EtcTooLongForThePathIsLikeAnUnopenableFile) {
    const std::string longest(251, 'd'), tooLong(252, 'd');
    ASSERT_EQ(0, mkdir(longest.c_str(), 0755));
    ASSERT_EQ(0, mkdir(tooLong.c_str(), 0755));
    setenv("ETC", longest.c_str(), 1);
    EXPECT_EQ(0, WriteResolverFile(nullptr, 1, TWO_SERVERS));
    EXPECT_EQ("nameserver 10.0.0.1\n", ReadFile(longest + "/RESOLV2"));
    EXPECT_FALSE(Exists("dorvan.log"));

    setenv("ETC", tooLong.c_str(), 1);
    EXPECT_EQ(1, WriteResolverFile(nullptr, 1, TWO_SERVERS));
    EXPECT_FALSE(Exists(tooLong + "/RESOLV2"));
    EXPECT_NE(std::string::npos, ReadFile("dorvan.log").find(" RESOLV2(" + tooLong.substr(0, 200)));
}

TEST_F(ResolverFileTest, PlantedLinkIsReplacedNotFollowed) {
    ASSERT_EQ(0, symlink("victim", "RESOLV2"));
    FILE* f = fopen("victim", "w");
    ASSERT_NE(nullptr, f);
    fputs("precious\n", f);
    fclose(f);
    EXPECT_EQ(0, WriteResolverFile("corp", 1, TWO_SERVERS));
    EXPECT_EQ("precious\n", ReadFile("victim"));
    struct stat st;
    ASSERT_EQ(0, lstat("RESOLV2", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("domain corp\nnameserver 10.0.0.1\n", ReadFile("RESOLV2"));
}

TEST_F(ResolverFileTest, ReadersNeverSeeAHalfWrittenFile) {
    const std::string first = "domain first.example\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n";
    const std::string second = "domain second.example\nnameserver 10.0.0.1\n";
    ASSERT_EQ(0, WriteResolverFile("first.example", 2, TWO_SERVERS));
    std::atomic<bool> done(false);
    std::atomic<int> reads(0), bad(0);
    std::thread reader([&] {
        while (!done) {
            std::string seen = ReadFile("RESOLV2");
            if (seen != first && seen != second) bad++;
            reads++;
        }
    });
    for (int i = 0; i < 100; i++) {
        WriteResolverFile("second.example", 1, TWO_SERVERS);
        WriteResolverFile("first.example", 2, TWO_SERVERS);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(1u, Names().size()); // no temporary file left behind
}

// A daemon killed at any moment of a rewrite leaves the resolver file as
// it was before or as it was to become, whole; never a part of it. A child
// rewrites the file without pause, long and short content in turn, and is
// killed after a random time, many times over.
TEST_F(ResolverFileTest, WriterKilledAnywhereLeavesAWholeFile) {
    std::vector<uint32_t> many;
    std::string longText = "domain long.example\n";
    for (int i = 0; i < 63; i++) {
        const std::string address = "10.0." + std::to_string(i) + "." + std::to_string(200 - i);
        many.push_back(::inet_addr(address.c_str()));
        longText += "nameserver " + address + "\n";
    }
    const std::string shortText = "domain short.example\nnameserver 10.0.0.1\n";
    ASSERT_EQ(0, WriteResolverFile("short.example", 1, TWO_SERVERS));

    std::random_device seedSource;
    const unsigned seed = seedSource();
    std::mt19937 random(seed);
    const int rounds = 150;
    int longSeen = 0, shortSeen = 0, cutMidWrite = 0;
    for (int round = 0; round < rounds; round++) {
        const size_t namesBefore = Names().size();
        // The kill's random moment counts from the writer's first whole
        // rewrite, not from the fork: a slow start (a loaded host, a
        // sanitizer's fork) would otherwise take up the whole delay.
        int started[2];
        ASSERT_EQ(0, pipe(started));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(started[0]);
            for (bool told = false;; told = true) {
                WriteResolverFile("long.example", static_cast<int>(many.size()), many.data());
                WriteResolverFile("short.example", 1, TWO_SERVERS);
                if (!told && write(started[1], "x", 1) != 1)
                    _exit(1);
            }
        }
        close(started[1]);
        char byte;
        ASSERT_EQ(1, read(started[0], &byte, 1));
        close(started[0]);
        usleep(random() % 4000);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        const std::string seen = ReadFile("RESOLV2");
        ASSERT_TRUE(seen == longText || seen == shortText)
            << "round " << round << " (seed " << seed << "): " << seen.size() << " bytes:\n" << seen;
        (seen == longText ? longSeen : shortSeen)++;
        // The writer's own new file, left behind when it died before the rename.
        if (Names().size() > namesBefore) cutMidWrite++;
    }
    std::printf("%d kills: %d left the long file, %d the short one, %d cut a write short\n", rounds, longSeen,
                shortSeen, cutMidWrite);
    std::fflush(stdout);
    EXPECT_GT(cutMidWrite, 0) << "no kill came during a write: the test proved nothing";
}

} // namespace
