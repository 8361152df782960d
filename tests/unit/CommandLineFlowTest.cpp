// The front end's flows: what it sends, and every message, stream and exit
// code for each reply, with a scripted daemon in place of the channel.
// Waiting requests use real per-interface semaphores, in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "control/DaemonIFSem.h"
#include "frontend/CommandLine.h"
#include "tests/unit/IsolatedNamespace.h"

namespace {

// Runs complete command lines through CommandLine::Run and compares the message sent, both output
// streams and the exit code. The front end reaches its daemon through the function pointers in
// SCRIPTED, which record their calls in the global script and answer as it prescribes. FlowTest
// resets that script and supplies fresh captures before each test. ReplyTest feeds tables of
// command lines and replies through the same path, while the single tests look at message fields,
// semaphore lifetime and the order of starting and printing.
const char BANNER[] = "dorvan v0.2.0 - Very Simple DHCP Client\n";
// Tests compare just this beginning of the usage text, using strncmp.
const char USAGE_START[] = "\nUsage: dorvan /req interface";

// The scripted daemon.
struct Script {
    // The defaults describe a running daemon that accepts whatever it is sent, so a test sets only
    // what it wants to differ.
    bool running = true;
    int startCalls = 0;
    std::string startPath;
    // Tells whether standard output already held text at the moment the daemon was started.
    bool printedBeforeStart = false;
    int transactCalls = 0;
    // A copy of the message as it arrived, taken before the reply is written over it.
    DaemonMsg sent = {};
    uint32_t replyCode = ST_OK;
    int32_t replyValue = 0;   // for ST_PIPE_ERROR
    bool postBeforeReply = false; // as the daemon does for an interface it holds
    int serveCalls = 0;
    // Has to be set before a start is requested, because ScriptStart reads through it; SetUp does
    // so.
    Capture* out = nullptr;
};
// Global because the channel holds plain function pointers, which cannot carry a test object
// along.
Script script;

bool ScriptIsRunning() { return script.running; }
void ScriptStart(const char* path) {
    ++script.startCalls;
    script.startPath = path;
    script.printedBeforeStart = !script.out->Text().empty();
}
// Copies the request first, then posts, then writes the reply. The post must come before the reply
// because msg.value is still the interface number there, and a pipe error replaces it with the
// error code.
int ScriptTransact(DaemonMsg& msg) {
    ++script.transactCalls;
    script.sent = msg;
    if (script.postBeforeReply) {
        // Passing false opens an existing semaphore and does not create one. If the front end has
        // made none, ok is false and the post is skipped.
        DaemonIFSem sem(msg.value, false);
        if (sem.ok) sem.Post();
    }
    if (script.replyCode == ST_PIPE_ERROR) {
        msg.code = ST_PIPE_ERROR;
        msg.value = script.replyValue;
        return -1;
    }
    msg.code = script.replyCode;
    return 0;
}
int ScriptServe() {
    // 42 is returned by no other path here, so seeing it as the exit code proves that Run hands
    // back the service loop's result.
    ++script.serveCalls;
    return 42;
}
const FrontEndChannel SCRIPTED = {ScriptIsRunning, ScriptStart, ScriptTransact, ScriptServe};

class FlowTest : public IsolatedNamespace {
protected:
    void SetUp() override {
        IsolatedNamespace::SetUp();
        // The global outlives each test, so counters and replies from the previous one are cleared
        // here.
        script = Script();
        script.out = &out;
    }
    // Puts the program path in front as argv[0] and uses a new CommandLine each time, so no parsed
    // option carries over between two runs in one test. The captures are shared by those runs.
    int Run(std::vector<const char*> args) {
        args.insert(args.begin(), "/usr/sbin/dorvan");
        CommandLine line(SCRIPTED, out.file, err.file);
        return line.Run((int)args.size(), args.data());
    }
    Capture out, err;
};

// One command line with the reply it gets and the text expected on each stream. The replyValue
// field has an effect only with ST_PIPE_ERROR.
struct ReplyCase {
    std::vector<const char*> args;
    uint32_t replyCode;
    int32_t replyValue;
    bool postBeforeReply;
    const char* out; // after the banner
    const char* err;
};

class ReplyTest : public FlowTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, MessagesAndStreams) {
    const ReplyCase& c = GetParam();
    script.replyCode = c.replyCode;
    script.replyValue = c.replyValue;
    script.postBeforeReply = c.postBeforeReply;
    // The exit code is 0 whatever the daemon replies: a refused or failed request shows only in
    // the messages.
    EXPECT_EQ(0, Run(c.args));
    EXPECT_EQ(std::string(BANNER) + c.out, out.Text());
    EXPECT_EQ(c.err, err.Text());
    EXPECT_EQ(1, script.transactCalls);
}

const char PIPE_ERROR_2[] = "Pipe error occured!!! rc = 2. Maybe dorvan daemon quitted\n";

// The rc printed is the value left in the message. A quit is sent with value 0 and ST_BAD_COMMAND
// leaves it alone, hence "rc = 0" in the third row. The last row shows that /q takes precedence
// over a request on the same line.
const ReplyCase QUIT_CASES[] = {
    {{"/q"}, ST_OK, 0, false, "Please wait to quit daemon...\nTerminated daemon successfully.\n", ""},
    {{"/q"}, ST_PIPE_ERROR, 2, false, "Please wait to quit daemon...\n", "Failed to terminate daemon!!!, rc = 2\n"},
    {{"/q"}, ST_BAD_COMMAND, 0, false, "Please wait to quit daemon...\n", "Failed to terminate daemon!!!, rc = 0\n"},
    {{"/req", "lan1", "/q"}, ST_OK, 0, false, "Please wait to quit daemon...\nTerminated daemon successfully.\n", ""},
};
INSTANTIATE_TEST_SUITE_P(Quit, ReplyTest, ::testing::ValuesIn(QUIT_CASES),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return "case" + std::to_string(info.index); });

// Replies that make no sense for a request print nothing after the banner. With a wait, ST_OK and
// a posted semaphore give "Configured ... successfully", while ST_OK without a post runs into the
// one-second limit and gives "progressing". The ST_ALREADY_BOUND row with a post shows that the
// reply code decides, not the semaphore.
const ReplyCase REQUEST_CASES[] = {
    {{"/req", "lan1"}, ST_OK, 0, false, "Configuring IP address for interface lan1 is progressing...\n", ""},
    {{"/req", "lan1"}, ST_PIPE_ERROR, 2, false, "", PIPE_ERROR_2},
    {{"/req", "lan1"}, ST_PIPE_ERROR, 109, false, "", "Pipe error occured!!! rc = 109. Maybe dorvan daemon quitted\n"},
    {{"/req", "lan9"}, ST_BAD_INTERFACE, 0, false, "", "Invalid interface lan9\n"},
    {{"/req", "lan2"}, ST_ALREADY_BOUND, 0, false, "",
     "IP adress for interface lan2 was already configured.\nRelease IP adress using /rel option first\n"},
    {{"/req", "lan3"}, ST_CONFIGURING, 0, false, "",
     "Configuring IP address for interface lan3 is still progressing...\nPlease wait to finish it\n"},
    {{"/req", "lan1"}, ST_BAD_COMMAND, 0, false, "", ""},
    {{"/req", "lan1"}, ST_NOT_CONTROLLED, 0, false, "", ""},
    {{"/req", "lan1"}, ST_NO_THREAD, 0, false, "", "Failed to start configuring IP address for interface lan1!!!\n"},
    // With a wait time.
    {{"/req", "lan0", "/wait", "10"}, ST_OK, 0, true, "Configured IP address for interface lan0 successfully.\n", ""},
    {{"/req", "lan0", "/wait", "10"}, ST_ALREADY_BOUND, 0, true, "",
     "IP adress for interface lan0 was already configured.\nRelease IP adress using /rel option first\n"},
    {{"/req", "lan3", "/wait", "10"}, ST_BAD_INTERFACE, 0, false, "", "Invalid interface lan3\n"},
    {{"/req", "lan3", "/wait", "10"}, ST_PIPE_ERROR, 2, false, "", PIPE_ERROR_2},
    {{"/req", "lan4", "/wait", "10"}, ST_CONFIGURING, 0, false, "",
     "Configuring IP address for interface lan4 is still progressing...\nPlease wait to finish it\n"},
    {{"/req", "lan5", "/wait", "1"}, ST_OK, 0, false, "Configuring IP address for interface lan5 is progressing...\n", ""},
    {{"/req", "lan6", "/wait", "10"}, ST_NO_THREAD, 0, false, "",
     "Failed to start configuring IP address for interface lan6!!!\n"},
};
INSTANTIATE_TEST_SUITE_P(Request, ReplyTest, ::testing::ValuesIn(REQUEST_CASES),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return "case" + std::to_string(info.index); });

// ST_ALREADY_BOUND means nothing for a release and prints nothing, although for a request it has a
// message of its own.
const ReplyCase RELEASE_CASES[] = {
    {{"/rel", "lan1"}, ST_OK, 0, false, "Released IP address for interface lan1 successfully\n", ""},
    {{"/rel", "lan1"}, ST_PIPE_ERROR, 3, false, "", "Pipe error occured!!! rc = 3. Maybe dorvan daemon quitted\n"},
    {{"/rel", "lan7"}, ST_BAD_INTERFACE, 0, false, "", "Invalid interface lan7\n"},
    {{"/rel", "lan2"}, ST_NOT_CONTROLLED, 0, false, "",
     "Interface lan2 is not under control of dorvan\nConfigure IP adress using /req option first\n"},
    {{"/rel", "lan3"}, ST_CONFIGURING, 0, false, "",
     "Configuring IP address for interface lan3 is still progressing...\nPlease wait to finish it first\n"},
    {{"/rel", "lan1"}, ST_BAD_COMMAND, 0, false, "", ""},
    {{"/rel", "lan1"}, ST_ALREADY_BOUND, 0, false, "", ""},
    // A release never waits.
    {{"/rel", "lan1", "/wait", "30"}, ST_OK, 0, false, "Released IP address for interface lan1 successfully\n", ""},
};
INSTANTIATE_TEST_SUITE_P(Release, ReplyTest, ::testing::ValuesIn(RELEASE_CASES),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(FlowTest, QuitSendsTheWaitTimeAndNothingElse) {
    // The /iponly given here must not reach the daemon: for a quit the flag and the interface are
    // sent as 0.
    Run({"/wait", "12", "/iponly", "/q"});
    EXPECT_EQ(CMD_QUIT, script.sent.code);
    EXPECT_EQ(0, script.sent.value);
    EXPECT_EQ(0u, script.sent.ipOnly);
    EXPECT_EQ(12, script.sent.waitSeconds);
}

TEST_F(FlowTest, RequestSendsInterfaceIpOnlyAndWait) {
    // A refusal ends the request at once; with ST_OK the test would sit out the wait time.
    script.replyCode = ST_BAD_INTERFACE;
    Run({"/req", "lan6", "/iponly", "/wait", "75"});
    EXPECT_EQ(CMD_REQUEST, script.sent.code);
    EXPECT_EQ(6, script.sent.value);
    EXPECT_EQ(1u, script.sent.ipOnly);
    // The 75 given is cut to the maximum of 60 before it is sent.
    EXPECT_EQ(60, script.sent.waitSeconds);
    Run({"/req", "lan2"});
    EXPECT_EQ(2, script.sent.value);
    EXPECT_EQ(0u, script.sent.ipOnly);
    EXPECT_EQ(0, script.sent.waitSeconds);
}

TEST_F(FlowTest, ReleaseSendsInterfaceAndWait) {
    Run({"/iponly", "/rel", "lan4", "/wait", "3"});
    EXPECT_EQ(CMD_RELEASE, script.sent.code);
    EXPECT_EQ(4, script.sent.value);
    // The flag was on the command line, but a release sends it as 0.
    EXPECT_EQ(0u, script.sent.ipOnly);
    EXPECT_EQ(3, script.sent.waitSeconds);
}

TEST_F(FlowTest, WaitingRequestCreatesTheSemaphoreBeforeSendingAndClosesIt) {
    // A static member of a local struct converts to the plain function pointer that the channel
    // needs.
    struct Seen { static int Transact(DaemonMsg& msg) {
        // The daemon's open finds it while the request is in flight.
        DaemonIFSem sem(msg.value, false);
        // Adds 100 when the semaphore is found and 1 when it is not, so a total of exactly 100
        // stands for one call that found it.
        script.transactCalls += sem.ok ? 100 : 1;
        msg.code = ST_BAD_INTERFACE;
        return 0;
    } };
    FrontEndChannel channel = SCRIPTED;
    channel.transact = Seen::Transact;
    const char* argv[] = {"dorvan", "/req", "lan3", "/wait", "5"};
    CommandLine line(channel, out.file, err.file);
    EXPECT_EQ(0, line.Run(5, argv));
    EXPECT_EQ(100, script.transactCalls);
    // Opening without creating must fail now, since the front end removes its semaphore when it
    // finishes.
    DaemonIFSem after(3, false);
    EXPECT_FALSE(after.ok) << "the front end left its semaphore behind";
}

TEST_F(FlowTest, WaitingRequestInProgressSendsNothing) {
    // Held for the whole test. The front end cannot create the same semaphore while this one
    // exists, and reports the request in progress without asking the daemon.
    DaemonIFSem earlier(0, true); // another front end's waiting request
    ASSERT_TRUE(earlier.ok);
    EXPECT_EQ(0, Run({"/req", "lan0", "/wait", "10"}));
    EXPECT_EQ(0, script.transactCalls);
    EXPECT_EQ(BANNER, out.Text());
    EXPECT_EQ("Configuring IP address for interface lan0 is still progressing...\nPlease wait to finish it\n",
              err.Text());
    // The other interfaces are not affected.
    script.replyCode = ST_BAD_INTERFACE;
    // The semaphore belongs to one interface, so a request for lan1 goes through while lan0 is
    // still held.
    EXPECT_EQ(0, Run({"/req", "lan1", "/wait", "10"}));
    EXPECT_EQ(1, script.transactCalls);
}

TEST_F(FlowTest, TimedOutWaitReportsProgressAfterTheWaitTime) {
    time_t before = time(nullptr);
    EXPECT_EQ(0, Run({"/req", "lan5", "/wait", "2"}));
    // Measured in whole seconds with one second of slack. Nothing posts the semaphore, so the wait
    // has to run out by itself.
    EXPECT_GE(time(nullptr) - before, 1);
    EXPECT_EQ(std::string(BANNER) + "Configuring IP address for interface lan5 is progressing...\n", out.Text());
}

TEST_F(FlowTest, DaemonRoleRunsOnlyTheServiceLoop) {
    // As the sole argument it selects the daemon role: no banner is printed and no other daemon is
    // started.
    EXPECT_EQ(42, Run({"I'm_daemon"}));
    EXPECT_EQ(1, script.serveCalls);
    EXPECT_EQ(0, script.startCalls);
    EXPECT_EQ("", out.Text());
    EXPECT_EQ("", err.Text());
}

TEST_F(FlowTest, DaemonArgumentWithAnotherIsRejected) {
    script.running = false;
    // With a second argument the line is treated as an ordinary one. The daemon is started as
    // usual, then the parser refuses the word and the exit code is 1.
    EXPECT_EQ(1, Run({"I'm_daemon", "/q"}));
    EXPECT_EQ(0, script.serveCalls);
    EXPECT_EQ(1, script.startCalls);
    // 30 is the length of the message with its newline: 19 characters of prefix, 10 of argument
    // and 1 newline. The usage text after it is not compared.
    EXPECT_EQ(0, strncmp(err.Text().c_str(), "Invalid argument : I'm_daemon\n", 30));
}

TEST_F(FlowTest, MissingDaemonIsStartedFirstWithOwnPath) {
    script.running = false;
    EXPECT_EQ(0, Run({"/q"}));
    EXPECT_EQ(1, script.startCalls);
    EXPECT_EQ("/usr/sbin/dorvan", script.startPath);
    // Nothing may be printed before the daemon is started, not even the banner.
    EXPECT_FALSE(script.printedBeforeStart);
}

TEST_F(FlowTest, RunningDaemonIsNotStarted) {
    EXPECT_EQ(0, Run({"/q"}));
    EXPECT_EQ(0, script.startCalls);
}

TEST_F(FlowTest, NoArgumentsStartsDaemonThenBannerAndUsage) {
    script.running = false;
    // Even with nothing to do the daemon is started, and the missing command still gives exit code
    // 1.
    EXPECT_EQ(1, Run({}));
    EXPECT_EQ(1, script.startCalls);
    EXPECT_EQ(BANNER, out.Text());
    EXPECT_EQ(0, strncmp(err.Text().c_str(), USAGE_START, strlen(USAGE_START)));
    EXPECT_EQ(0, script.transactCalls);
}

TEST_F(FlowTest, RejectedCommandLineStillStartsDaemonAndSendsNothing) {
    script.running = false;
    EXPECT_EQ(1, Run({"/req", "LAN1"}));
    EXPECT_EQ(1, script.startCalls);
    EXPECT_EQ(BANNER, out.Text());
    EXPECT_EQ(0, script.transactCalls);
}

TEST_F(FlowTest, NoCommandPrintsUsageAndExitsOne) {
    // The parser accepts these options by themselves; it is Run that prints the usage text when no
    // command was given.
    EXPECT_EQ(1, Run({"/iponly", "/wait", "5"}));
    EXPECT_EQ(0, script.transactCalls);
    EXPECT_EQ(BANNER, out.Text());
    EXPECT_EQ(0, strncmp(err.Text().c_str(), USAGE_START, strlen(USAGE_START)));
}

} // namespace
