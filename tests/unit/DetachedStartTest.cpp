// DosExecPgm's background start: detached, no terminal, null streams, the
// caller's directory and environment, the argument block, no zombie.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/dos/DosCalls.h"

namespace {

// Starts programs with DosExecPgm in the background and checks what they find around them. SetUp
// makes a temporary directory with a shell script that writes down its arguments, directory,
// streams, terminal, session and a marker variable. The test moves there, starts a wrapper around
// that script and polls Report until the result appears. TearDown goes back to the old directory
// before deleting the temporary one.
class DetachedStart : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dorvan-exec.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_NE(nullptr, getcwd(oldCwd, sizeof oldCwd));
        // Tells what the started program sees, into report.txt of its cwd.
        std::ofstream script(dir + "/report.sh");
        // The output collects in report.tmp and is renamed as the last step, so report.txt appears
        // complete and Report cannot read half of it. Fields 6 and 7 of the stat line are the
        // session and the terminal, 0 meaning none.
        script << "echo \"args=$#:$1:$2:$3\"\n"
                  "echo \"cwd=$(pwd)\"\n"
                  "echo \"in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) "
                  "err=$(readlink /proc/$$/fd/2)\"\n"
                  "echo \"tty=$(cut -d' ' -f7 /proc/$$/stat)\"\n"
                  "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"\n"
                  "echo \"marker=$DORVAN_EXEC_MARKER\"\n"
                  "mv report.tmp report.txt\n";
        script.close();
    }
    void TearDown() override {
        if (chdir(oldCwd) != 0) ADD_FAILURE();
        unsetenv("DORVAN_EXEC_MARKER");
        if (!dir.empty()) {
            EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
        }
    }
    std::string Report() {
        // Polls 500 times at 10 ms, about 5 seconds, then returns an empty text, on which the
        // searches for expected lines fail.
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(dir + "/report.txt");
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
            usleep(10000);
        }
        return "";
    }
    std::string dir;
    char oldCwd[4096];
};

TEST_F(DetachedStart, RunsDetachedInOurDirectoryAndEnvironment) {
    ASSERT_EQ(0, chdir(dir.c_str()));
    setenv("DORVAN_EXEC_MARKER", "here", 1);
    // The block holds the program name, a NUL, the argument string, a NUL and a closing NUL. The
    // wrapper passes on "one two", hence args=2:one:two: with an empty third argument.
    std::string block = std::string("sh") + '\0' + " report-wrapper.sh one two" + '\0' + '\0';
    std::ofstream wrapper(dir + "/report-wrapper.sh");
    // Only stdout is redirected here, so the report shows report.tmp for it while stdin and stderr
    // are still what DosExecPgm gave.
    wrapper << "sh report.sh \"$@\" > report.tmp\n";
    wrapper.close();
    // Filled beforehand, so the empty string expected later proves that a successful start clears
    // it.
    char failed[260] = "x";
    RESULTCODES result = {0, 0};
    // A bare name is found through PATH.
    ASSERT_EQ(NO_ERROR, DosExecPgm(failed, sizeof failed, EXEC_BACKGROUND, block.c_str(), nullptr, &result, "sh"));
    EXPECT_STREQ("", failed);
    EXPECT_GT(result.codeTerminate, 0u) << "the started process's id";
    std::string report = Report();
    EXPECT_NE(std::string::npos, report.find("args=2:one:two:\n")) << report;
    EXPECT_NE(std::string::npos, report.find("cwd=" + dir + "\n")) << report;
    EXPECT_NE(std::string::npos, report.find("in=/dev/null out=" + dir + "/report.tmp err=/dev/null\n")) << report;
    EXPECT_NE(std::string::npos, report.find("tty=0\n")) << report;
    EXPECT_NE(std::string::npos, report.find("marker=here\n")) << report;
    // The trailing space keeps session 12 from matching 123.
    EXPECT_EQ(std::string::npos, report.find("sid=" + std::to_string(getsid(0)) + " ")) << report;
    // Nothing is left for us to reap: the middle process is gone already
    // and the program itself is not our child.
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(DetachedStart, MissingProgramIsReported) {
    std::string block = std::string("dorvan") + '\0' + " I'm_daemon" + '\0' + '\0';
    char failed[260] = "";
    RESULTCODES result;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              DosExecPgm(failed, sizeof failed, EXEC_BACKGROUND, block.c_str(), nullptr, &result, "/nonexistent/dorvan"));
    EXPECT_STREQ("/nonexistent/dorvan", failed);
    // A failed start must not leave a child to reap either.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
}

} // namespace
