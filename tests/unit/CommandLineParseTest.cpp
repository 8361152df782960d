// The parser over the edge cases of the command line.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "tests/lib/UsageText.h"
#include "tests/unit/IsolatedNamespace.h"

namespace {

// Calls CommandLine::Parse directly on a table of argument lists and compares the resulting fields
// and error text. The channel handed to it reports a failure or counts the call when used, which
// shows that parsing has no effect outside the object. Two further tests cover reusing one object
// for a second line and printing the usage text alone.
const char* const USAGE = EXPECTED_USAGE;

// Counts calls instead of failing at once; ParseTest resets it before parsing and expects 0
// afterwards.
int transactCalls = 0;
bool NotCalledIsRunning() { ADD_FAILURE() << "parser asked the channel"; return true; }
void NotCalledStart(const char*) { ADD_FAILURE() << "parser started a daemon"; }
int NotCalledTransact(DaemonMsg&) { ++transactCalls; return 0; }
int NotCalledServe() { ADD_FAILURE() << "parser ran the daemon"; return 0; }
const FrontEndChannel NO_CHANNEL = {NotCalledIsRunning, NotCalledStart, NotCalledTransact, NotCalledServe};

// The fields hold what is expected after Parse returns, for rejected lines too. A rejected "/req
// lan1 /wait" still leaves the request command and interface 1 behind.
struct CommandCase {
    std::vector<const char*> args; // without the program name
    bool accepted;
    CommandLine::Command command;
    int ifNumber;
    bool ipOnly;
    int waitSeconds;
    bool quit;
    const char* message; // on standard error before the usage text, when rejected
};

const CommandLine::Command NONE = CommandLine::COMMAND_NONE;
const CommandLine::Command REQ = CommandLine::COMMAND_REQUEST;
const CommandLine::Command REL = CommandLine::COMMAND_RELEASE;

// An interface needs exactly one character after "lan", in small letters; "lanx" passes and gives
// 0. Wait times are read up to the first character that is not part of the number, so "7s" is 7,
// and are then held between 1 and 60: -3 becomes 1 and 75 becomes 60. A result of 0 is rejected,
// which covers "abc" as well. Parsing stops at the first bad word, so "/xyz /req lan1" leaves no
// command, and of two commands the later one wins.
const CommandCase COMMAND_CASES[] = {
    {{"/req", "lan1"}, true, REQ, 1, false, 0, false, ""},
    {{"/REQ", "lan1"}, true, REQ, 1, false, 0, false, ""},
    {{"-Req", "lan1"}, true, REQ, 1, false, 0, false, ""},
    {{"/rel", "lan8"}, true, REL, 8, false, 0, false, ""},
    {{"-REL", "lan3"}, true, REL, 3, false, 0, false, ""},
    {{"/req", "LAN1"}, false, REQ, 0, false, 0, false, "Invalid argument : LAN1\n"},
    {{"/req", "lan12"}, false, REQ, 0, false, 0, false, "Invalid argument : lan12\n"},
    {{"/req", "lan"}, false, REQ, 0, false, 0, false, "Invalid argument : lan\n"},
    {{"/req", "lanx"}, true, REQ, 0, false, 0, false, ""},
    {{"/req", "lan9"}, true, REQ, 9, false, 0, false, ""},
    {{"/req", "lan0", "/wait", "0"}, false, REQ, 0, false, 0, false, "Invalid argument : 0\n"},
    {{"/req", "lan0", "/wait", "abc"}, false, REQ, 0, false, 0, false, "Invalid argument : abc\n"},
    {{"/req", "lan0", "/wait", "-3"}, true, REQ, 0, false, 1, false, ""},
    {{"/req", "lan0", "/wait", "75"}, true, REQ, 0, false, 60, false, ""},
    {{"/req", "lan0", "/wait", "60"}, true, REQ, 0, false, 60, false, ""},
    {{"/req", "lan0", "/wait", "7s"}, true, REQ, 0, false, 7, false, ""},
    {{"/req", "lan0", "/wait", " +12"}, true, REQ, 0, false, 12, false, ""},
    {{"/req", "lan0", "/wait", "99999999999999999999"}, true, REQ, 0, false, 60, false, ""},
    {{"/req", "lan0", "/wait", "-99999999999999999999"}, true, REQ, 0, false, 1, false, ""},
    {{"/req"}, false, REQ, 0, false, 0, false, "Missing interface!!!\n"},
    {{"/req", "lan1", "/wait"}, false, REQ, 1, false, 0, false, "Missing maximum wait time!!!\n"},
    {{"/req", "/rel"}, false, REQ, 0, false, 0, false, "Invalid argument : /rel\n"},
    {{"/wait", "/req", "lan1"}, false, NONE, 0, false, 0, false, "Invalid argument : /req\n"},
    {{"/xyz", "/req", "lan1"}, false, NONE, 0, false, 0, false, "Invalid argument : /xyz\n"},
    {{"req", "lan1"}, false, NONE, 0, false, 0, false, "Invalid argument : req\n"},
    {{"/request", "lan1"}, false, NONE, 0, false, 0, false, "Invalid argument : /request\n"},
    {{"/req", "lan1", "/q"}, true, REQ, 1, false, 0, true, ""},
    {{"/q", "/req", "lan1"}, true, REQ, 1, false, 0, true, ""},
    {{"/Q"}, true, NONE, 0, false, 0, true, ""},
    {{"/req", "lan1", "/rel", "lan2"}, true, REL, 2, false, 0, false, ""},
    {{"/rel", "lan2", "/req", "lan5"}, true, REQ, 5, false, 0, false, ""},
    {{"/iponly", "/req", "lan4", "/IPONLY", "-wait", "30"}, true, REQ, 4, true, 30, false, ""},
    {{"/iponly"}, true, NONE, 0, true, 0, false, ""},
    {{"/wait", "5"}, true, NONE, 0, false, 5, false, ""},
    {{"I'm_daemon", "/q"}, false, NONE, 0, false, 0, false, "Invalid argument : I'm_daemon\n"},
    {{"i'm_daemon"}, false, NONE, 0, false, 0, false, "Invalid argument : i'm_daemon\n"},
    {{""}, false, NONE, 0, false, 0, false, "Invalid argument : \n"},
    {{"/"}, false, NONE, 0, false, 0, false, "Invalid argument : /\n"},
};

class ParseTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ParseTest, FieldsAndMessages) {
    const CommandCase& c = GetParam();
    // Parse expects the program name in front, as main receives it. The list has no closing null
    // pointer, so the count is what ends it.
    std::vector<const char*> argv = {"dorvan"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Capture out, err;
    CommandLine line(NO_CHANNEL, out.file, err.file);
    transactCalls = 0;
    EXPECT_EQ(c.accepted, line.Parse((int)argv.size(), argv.data()));
    EXPECT_EQ(c.command, line.command);
    EXPECT_EQ(c.ifNumber, line.ifNumber);
    EXPECT_EQ(c.ipOnly, line.ipOnly);
    EXPECT_EQ(c.waitSeconds, line.waitSeconds);
    EXPECT_EQ(c.quit, line.quit);
    // A rejected line prints its own message followed by the complete usage text; an accepted one
    // prints nothing.
    EXPECT_EQ(c.accepted ? std::string() : std::string(c.message) + USAGE, err.Text());
    EXPECT_EQ("", out.Text());
    EXPECT_EQ(0, transactCalls);
}

// Cases are named by their row, counted from 0, so a row inserted in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(EdgeCases, ParseTest, ::testing::ValuesIn(COMMAND_CASES),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return "case" + std::to_string(info.index); });

TEST(Parse, FieldsAreClearedBeforeParsing) {
    Capture out, err;
    CommandLine line(NO_CHANNEL, out.file, err.file);
    // Sets each field to something other than its default, so that any value surviving into the
    // second parse would show.
    const char* first[] = {"dorvan", "/req", "lan3", "/iponly", "/wait", "9", "/q"};
    ASSERT_TRUE(line.Parse(7, first));
    const char* second[] = {"dorvan", "/rel", "lan2"};
    ASSERT_TRUE(line.Parse(3, second));
    EXPECT_EQ(CommandLine::COMMAND_RELEASE, line.command);
    EXPECT_EQ(2, line.ifNumber);
    // The second line mentions neither /iponly, /wait nor /q; these values can only come from
    // clearing the fields.
    EXPECT_FALSE(line.ipOnly);
    EXPECT_EQ(0, line.waitSeconds);
    EXPECT_FALSE(line.quit);
}

TEST(Usage, TenPiecesOnStandardError) {
    Capture out, err;
    CommandLine line(NO_CHANNEL, out.file, err.file);
    // Works on an object that has parsed nothing. The text is compared as one string, and standard
    // output must stay empty.
    line.Usage();
    EXPECT_EQ(USAGE, err.Text());
    EXPECT_EQ("", out.Text());
}

} // namespace
