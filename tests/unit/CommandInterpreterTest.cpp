// The command interpreter behind system(): words, redirections to the null
// device, exit codes, and no shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/CommandInterpreter.h"

namespace {

// Runs command lines through RunCommandLineFrom against small shell scripts written into a fresh
// temporary directory, then checks the arguments, output, exit code and files that result. SetUp
// puts that directory first on PATH and makes it the working directory. The recorder.exe script
// stores its arguments in the file named by $RECORD, which tests read back with Read. RunCaptured
// adds the capture of both output streams around RunCommandLine. PATH, the working directory and
// descriptors 1 and 2 belong to the whole process, so whatever changes them has to put them back.
class CommandInterpreter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ can be
        // copied from it only after the call.
        char pattern[] = "/tmp/dorvan-cmd.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        const char* path = std::getenv("PATH");
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        savedPath_ = path ? path : "";
        setenv("PATH", (dir_ + ":" + savedPath_).c_str(), 1);
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        savedCwd_ = cwd;
        // A redirection wrongly taken as a file name would create that file relative to the
        // working directory, which is now where Exists looks.
        ASSERT_EQ(0, chdir(dir_.c_str()));
        // Records its arguments one per line, says something on each
        // stream, and exits with the code in $EXIT_WITH (0 by default).
        WriteProgram("recorder.exe",
                     "#!/bin/sh\n"
                     ": > \"$RECORD\"\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$RECORD\"; done\n"
                     "echo out-text\n"
                     "echo err-text >&2\n"
                     "exit ${EXIT_WITH:-0}\n");
        setenv("RECORD", (dir_ + "/record").c_str(), 1);
        // A value inherited from the caller's environment would otherwise change the recorder's
        // exit code.
        unsetenv("EXIT_WITH");
    }

    void TearDown() override
    {
        // Leaves the directory before it is removed, so the next test does not start in one that
        // no longer exists.
        ASSERT_EQ(0, chdir(savedCwd_.c_str()));
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("RECORD");
        unsetenv("EXIT_WITH");
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }

    void WriteProgram(const std::string& name, const std::string& text)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. Linux refuses to execute a file that is still open for writing.
        std::ofstream(dir_ + "/" + name) << text;
        chmod((dir_ + "/" + name).c_str(), 0755);
    }

    // Programs are taken from the test's directory, as the daemon takes
    // them from its own.
    int RunCommandLine(const char* line, std::string* errorOutput = nullptr)
    {
        return RunCommandLineFrom(dir_.c_str(), line, errorOutput);
    }

    std::string Read(const std::string& name)
    {
        // A missing file reads as an empty string, just like an empty one. Tests that care about
        // the difference use Exists.
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs the line with our standard output and error going to files.
    int RunCaptured(const char* line, std::string& out, std::string& err)
    {
        // Text still sitting in the stdio buffers would otherwise be flushed into the capture
        // files once descriptors 1 and 2 point there.
        fflush(stdout);
        fflush(stderr);
        // These copies keep the real streams open while 1 and 2 are replaced; they are the means
        // of restoring them after the run.
        int savedOut = dup(1), savedErr = dup(2);
        int outFile = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFile = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(outFile, 1);
        dup2(errFile, 2);
        // No expectation is checked until the descriptors are back, so a failure message from the
        // test does not end up in a capture file.
        int result = RunCommandLine(line);
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(savedOut);
        close(savedErr);
        close(outFile);
        close(errFile);
        out = Read("out");
        err = Read("err");
        return result;
    }

    bool Exists(const std::string& name)
    {
        struct stat st;
        return stat((dir_ + "/" + name).c_str(), &st) == 0;
    }

    std::string dir_, savedPath_, savedCwd_;
};

TEST_F(CommandInterpreter, ArgumentsAreTheBlankSeparatedWords)
{
    std::string out, err;
    // Two blanks in a row and a tab each separate words without producing an empty one, so the
    // recorder sees four arguments.
    EXPECT_EQ(0, RunCaptured("recorder.exe lan3  10.0.0.5\tnetmask 255.255.255.0", out, err));
    EXPECT_EQ("lan3\n10.0.0.5\nnetmask\n255.255.255.0\n", Read("record"));
    EXPECT_EQ("out-text\n", out);
    EXPECT_EQ("err-text\n", err);
}

TEST_F(CommandInterpreter, ErrorsToTheNullDeviceAndNoFileNamedNul)
{
    std::string out, err;
    // The redirection is taken out of the line: the program receives four arguments, not a fifth
    // reading "2>nul".
    EXPECT_EQ(0, RunCaptured("recorder.exe lan0 0.0.0.0 netmask 255.255.255.255 2>nul", out, err));
    EXPECT_EQ("lan0\n0.0.0.0\nnetmask\n255.255.255.255\n", Read("record"));
    EXPECT_EQ("out-text\n", out);
    EXPECT_EQ("", err);
    EXPECT_FALSE(Exists("nul"));
    EXPECT_FALSE(Exists("NUL"));
}

TEST_F(CommandInterpreter, OutputToTheNullDevice)
{
    std::string out, err;
    EXPECT_EQ(0, RunCaptured("recorder.exe a >nul", out, err));
    EXPECT_EQ("", out);
    EXPECT_EQ("err-text\n", err);
    // The device name is accepted in capitals, and standard output may be named by its number. The
    // recorder empties its file first, so only "b" is left from this second run.
    EXPECT_EQ(0, RunCaptured("recorder.exe b 1>NUL 2>NUL", out, err));
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
    EXPECT_EQ("b\n", Read("record"));
    EXPECT_FALSE(Exists("nul"));
    EXPECT_FALSE(Exists("NUL"));
}

// With somewhere to keep it, the program's error output is kept there and
// no longer reaches ours; "2>nul" still sends it to the null device; a
// program that cannot be found or started is described there instead.
TEST_F(CommandInterpreter, ErrorOutputIsKept)
{
    WriteProgram("chatty.exe", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x >&2\nexit 4\n");
    // The script itself exists, but exec reports its missing interpreter as a missing file. The
    // result is 127 as for an unknown program, though the text differs from "not found".
    WriteProgram("broken.exe", "#!/nonexistent/interpreter\n");
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x escape.
    WriteProgram("garbage.exe", "\x7f" "ELF not really\n");
    // The chatty row writes 5000 bytes but expects only ERROR_OUTPUT_KEPT of them, with the
    // program's own exit code 4 still returned. A file that is found but cannot be executed gives
    // 126, as against 127.
    struct Case {
        const char* line;
        int result;
        std::string kept;
        const char* otherwise; // our own error output
    } cases[] = {
        {"recorder.exe a", 0, "err-text\n", ""},
        {"recorder.exe a 2>nul", 0, "", ""},
        {"chatty.exe", 4, std::string(ERROR_OUTPUT_KEPT, 'x'), ""},
        {"nosuch.exe a", 127, "nosuch.exe: not found", ""},
        {"nosuch.exe a 2>nul", 127, "", ""},
        {"broken.exe", 127, "broken.exe: No such file or directory", ""},
        {"garbage.exe", 126, "garbage.exe: Exec format error", ""},
    };
    // Redirects descriptor 2 by hand because RunCaptured has no way to pass the string that keeps
    // the error output.
    for (const Case& c : cases) {
        fflush(stderr);
        int savedErr = dup(2);
        int errFile = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errFile, 2);
        close(errFile);
        std::string kept;
        int result = RunCommandLine(c.line, &kept);
        dup2(savedErr, 2);
        close(savedErr);
        EXPECT_EQ(c.result, result) << c.line;
        EXPECT_EQ(c.kept, kept) << c.line;
        EXPECT_EQ(c.otherwise, Read("err")) << c.line;
    }
}

TEST_F(CommandInterpreter, ExitCodeIsTheResult)
{
    std::string out, err;
    setenv("EXIT_WITH", "1", 1);
    EXPECT_EQ(1, RunCaptured("recorder.exe x", out, err));
    setenv("EXIT_WITH", "42", 1);
    // The exit code comes through unchanged when a redirection is present.
    EXPECT_EQ(42, RunCaptured("recorder.exe x 2>nul", out, err));
}

TEST_F(CommandInterpreter, NothingIsInterpretedByAShell)
{
    std::string out, err;
    // Just the null device forms count as redirections. A lone ">" and "2>file" stay ordinary
    // words, so seven arguments arrive exactly as typed, quotes and dollar signs included.
    EXPECT_EQ(0, RunCaptured("recorder.exe ;touch$IFS'pwned' $(touch_x) `id` | > 2>file &", out, err));
    EXPECT_EQ(";touch$IFS'pwned'\n$(touch_x)\n`id`\n|\n>\n2>file\n&\n", Read("record"));
    EXPECT_FALSE(Exists("pwned"));
    EXPECT_FALSE(Exists("file"));
}

TEST_F(CommandInterpreter, ProgramThatCannotRunIsAFailure)
{
    EXPECT_NE(0, RunCommandLine("no-such-program.exe lan0 0.0.0.0 2>nul"));
    // A line with no word names no program, which has to count as a failure and not as a success
    // with nothing to do.
    EXPECT_NE(0, RunCommandLine(""));
    EXPECT_NE(0, RunCommandLine("   "));
    WriteProgram("notrunnable.exe", "#!/bin/sh\nexit 0\n");
    // WriteProgram made the file executable; this takes the permission away again, so the file is
    // present but cannot be run.
    chmod((dir_ + "/notrunnable.exe").c_str(), 0644);
    EXPECT_NE(0, RunCommandLine("notrunnable.exe"));
}

TEST_F(CommandInterpreter, ProgramKilledBySignalIsAFailure)
{
    // $$ is the script's own process id. A killed program has no exit code to pass on, so the test
    // asks only for something other than 0.
    WriteProgram("dies.exe", "#!/bin/sh\nkill -9 $$\n");
    EXPECT_NE(0, RunCommandLine("dies.exe"));
}

// PATH and the working directory are whatever the daemon inherited: a
// program found only there is never run.
TEST_F(CommandInterpreter, OnlyTheProgramBesideIsRun)
{
    char other[] = "/tmp/dorvan-path.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(other));
    const std::string planted = std::string(other) + "/planted.exe";
    std::ofstream(planted) << "#!/bin/sh\ntouch \"$RECORD\"\nexit 0\n";
    chmod(planted.c_str(), 0755);
    // The planted program can now be reached through PATH by its directory and by ".", and it also
    // lies in the working directory.
    setenv("PATH", (std::string(other) + ":.:" + savedPath_).c_str(), 1);
    ASSERT_EQ(0, chdir(other));
    EXPECT_EQ(127, RunCommandLine("planted.exe"));
    EXPECT_EQ(127, RunCommandLine(planted.c_str())); // a path is no name beside
    // sh would normally be found through the saved part of PATH, but it is not in the test's
    // directory.
    EXPECT_EQ(127, RunCommandLine("sh -c true"));
    EXPECT_FALSE(Exists("record"));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    EXPECT_EQ(0, std::system(("rm -rf '" + std::string(other) + "'").c_str()));
    // The counterpart: with the same altered PATH, a program in the right directory does run.
    WriteProgram("here.exe", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(0, RunCommandLine("here.exe"));
}

// A program that another user could have replaced, or put in a directory
// another user can write to, is not run: 127 as for a missing one.
TEST_F(CommandInterpreter, ProgramOthersCouldChangeIsNotRun)
{
    struct Case {
        const char* what;
        mode_t fileMode;
        uid_t fileOwner;
        mode_t dirMode;
        bool symlink;
        int expected;
    };
    // The first row is the one that must run. Each later row differs from it in a single property,
    // so a wrong result points at the check concerned.
    const Case cases[] = {
        {"root's, 0755, directory 0700", 0755, 0, 0700, false, 0},
        {"group-writable", 0775, 0, 0700, false, 127},
        {"writable by all", 0757, 0, 0700, false, 127},
        {"another user's", 0755, 65534, 0700, false, 127},
        {"directory group-writable", 0755, 0, 0770, false, 127},
        {"directory writable by all, sticky", 0755, 0, 01777, false, 127},
        {"a symbolic link to a sound program", 0755, 0, 0700, true, 127},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    WriteProgram("sound.exe", "#!/bin/sh\ntouch \"$RECORD\"\nexit 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/cmd.exe";
        // Both leftovers must go: symlink fails if the name exists, and an old record would make a
        // refused program look as if it had run.
        unlink(path.c_str());
        unlink((dir_ + "/record").c_str());
        if (c.symlink) {
            ASSERT_EQ(0, symlink((dir_ + "/sound.exe").c_str(), path.c_str()));
        } else {
            WriteProgram("cmd.exe", "#!/bin/sh\ntouch \"$RECORD\"\nexit 0\n");
            ASSERT_EQ(0, chown(path.c_str(), c.fileOwner, 0));
            // chmod is not filtered by the umask, so modes such as 0757 are set exactly as listed.
            ASSERT_EQ(0, chmod(path.c_str(), c.fileMode));
        }
        ASSERT_EQ(0, chmod(dir_.c_str(), c.dirMode));
        EXPECT_EQ(c.expected, RunCommandLine("cmd.exe lan0 0.0.0.0"));
        EXPECT_EQ(c.expected == 0, Exists("record"));
        ASSERT_EQ(0, chmod(dir_.c_str(), 0700));
    }
}

TEST_F(CommandInterpreter, DescriptorsOfTheCallerAreNotInherited)
{
    int kept = open("/dev/null", O_RDONLY); // deliberately not close-on-exec
    ASSERT_GE(kept, 0);
    // Exit code 3 means that the descriptor numbered in the argument is open in the script, so 0
    // shows it was not passed on.
    WriteProgram("fds.exe", "#!/bin/sh\n[ -e /proc/self/fd/$1 ] && exit 3\nexit 0\n");
    std::string line = "fds.exe " + std::to_string(kept);
    EXPECT_EQ(0, RunCommandLine(line.c_str()));
    close(kept);
}

} // namespace
