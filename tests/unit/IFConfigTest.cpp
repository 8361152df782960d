// Interface configuration: the command lines run for each case, the log
// line of a failing command, and the address and flags requests on an
// interface of a namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "NetworkSandbox.h"
#include "netconf/IFConfig.h"
#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"

namespace {

// The stand-in "ifconfig.exe" beside the test program (ifconfig_standin.sh):
// records its arguments and what reaches its error stream's target, and
// exits with $IFCONFIG_EXIT.
class IfconfigCommand : public NetworkSandbox {
protected:
    void SetUp() override
    {
        NetworkSandbox::SetUp();
        if (IsSkipped())
            return;
        setenv("IFCONFIG_RECORD", (dir_ + "/record").c_str(), 1);
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            unsetenv("IFCONFIG_RECORD");
            unsetenv("IFCONFIG_EXIT");
            unsetenv("IFCONFIG_PROGRAM");
        }
        NetworkSandbox::TearDown();
    }
    std::string TakeRecord()
    {
        std::ifstream in(dir_ + "/record");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove((dir_ + "/record").c_str());
        return text;
    }
    // Runs `call` with our error stream going to a file; returns its text.
    template <typename F>
    std::string ErrorsOf(F call)
    {
        fflush(stderr);
        int saved = dup(2);
        FILE* f = std::fopen((dir_ + "/stderr").c_str(), "w");
        dup2(fileno(f), 2);
        call();
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::fclose(f);
        std::ifstream in(dir_ + "/stderr");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

struct LineCase {
    int ifNumber;
    const char* address;
    const char* mask;
    const char* line;
    bool quiet; // errors sent to the null device
};

TEST_F(IfconfigCommand, CommandLinesAndFailureLines)
{
    const LineCase cases[] = {
        {0, "0.0.0.0", "255.255.255.255", "ifconfig.exe lan0 0.0.0.0 netmask 255.255.255.255 2>nul", true},
        {3, "0.0.0.0", "255.255.255.255", "ifconfig.exe lan3 0.0.0.0 netmask 255.255.255.255 2>nul", true},
        {3, "10.0.0.5", "255.255.255.0", "ifconfig.exe lan3 10.0.0.5 netmask 255.255.255.0", false},
        {8, "192.168.100.200", "255.255.255.252", "ifconfig.exe lan8 192.168.100.200 netmask 255.255.255.252", false},
        {9, "127.0.0.1", "255.255.255.255", "ifconfig.exe lo 127.0.0.1 netmask 255.255.255.255", false},
        {1, "10.0.0.5", nullptr, "ifconfig.exe lan1 10.0.0.5", false},
        {1, "0.0.0.0", nullptr, "ifconfig.exe lan1 0.0.0.0 2>nul", true},
        {2, "0.0.0.00", "255.255.255.255", "ifconfig.exe lan2 0.0.0.00 netmask 255.255.255.255", false},
    };
    EXPECT_EQ(55u, std::strlen(cases[0].line));
    for (const LineCase& c : cases) {
        std::string arguments = std::string(c.line).substr(std::strlen("ifconfig.exe "));
        if (c.quiet)
            arguments = arguments.substr(0, arguments.size() - std::strlen(" 2>nul"));

        unsetenv("IFCONFIG_EXIT");
        int result = -2;
        std::string errors = ErrorsOf([&] { result = RunIfconfig(c.ifNumber, c.address, c.mask); });
        EXPECT_EQ(0, result) << c.line;
        EXPECT_EQ(arguments + "\n", TakeRecord()) << c.line;
        // The command's error output never reaches ours: it is kept for
        // the log, where it goes only when the command fails.
        EXPECT_EQ("", errors) << c.line;
        EXPECT_EQ("", TakeLog()) << c.line;

        setenv("IFCONFIG_EXIT", "1", 1);
        errors = ErrorsOf([&] { result = RunIfconfig(c.ifNumber, c.address, c.mask); });
        EXPECT_EQ(1, result) << c.line;
        EXPECT_EQ("", errors) << c.line;
        const std::string name = InterfaceNames[c.ifNumber];
        EXPECT_EQ(name + " : [" + c.line + "] failed! error = 1\n" + (c.quiet ? "" : name + " : complaint\n"),
                  TakeLog());
        TakeRecord();
    }
    struct stat st;
    EXPECT_NE(0, stat((dir_ + "/nul").c_str(), &st)) << "a file named nul was made";
}

TEST_F(IfconfigCommand, SetAddressGivesDottedTexts)
{
    IFConfig lan5(5);
    EXPECT_EQ(0, lan5.SetAddress(inet_addr("10.1.2.3"), inet_addr("255.255.0.0")));
    EXPECT_EQ("lan5 10.1.2.3 netmask 255.255.0.0\n", TakeRecord());
    EXPECT_EQ(0, lan5.SetAddress(0, 0xFFFFFFFFu));
    EXPECT_EQ("lan5 0.0.0.0 netmask 255.255.255.255\n", TakeRecord());
    setenv("IFCONFIG_EXIT", "3", 1);
    EXPECT_EQ(3, lan5.SetAddress(0, 0xFFFFFFFFu));
    EXPECT_EQ("lan5 : [ifconfig.exe lan5 0.0.0.0 netmask 255.255.255.255 2>nul] failed! error = 3\n", TakeLog());
}

// (The interpreter's own text for a program that is not there,
// "ifconfig.exe: not found", is tested with the interpreter.)
TEST_F(IfconfigCommand, MissingCommandIsLoggedAndReturned)
{
    unsetenv("IFCONFIG_RECORD"); // the stand-in then answers as a missing program
    int result = RunIfconfig(4, "10.0.0.5", "255.255.255.0");
    EXPECT_EQ(127, result);
    EXPECT_EQ("lan4 : [ifconfig.exe lan4 10.0.0.5 netmask 255.255.255.0] failed! error = 127\n", TakeLog());
}

// A command that says much on failure gets a few lines in the log, each a
// line of its own (control characters made harmless), empty ones left out.
TEST_F(IfconfigCommand, ErrorOutputIsLoggedAFewLinesAtMost)
{
    const std::string program = dir_ + "/ifconfig.exe";
    std::ofstream(program) << "#!/bin/sh\nprintf 'first\\n\\nsecond\\tpart\\r\\n' >&2\n"
                              "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\" >&2; done\nexit 2\n";
    chmod(program.c_str(), 0755);
    setenv("IFCONFIG_PROGRAM", program.c_str(), 1);
    EXPECT_EQ(2, RunIfconfig(6, "10.0.0.5", "255.255.255.0"));
    EXPECT_EQ("lan6 : [ifconfig.exe lan6 10.0.0.5 netmask 255.255.255.0] failed! error = 2\n"
              "lan6 : first\nlan6 : second?part?\nlan6 : line 1\nlan6 : line 2\nlan6 : line 3\n"
              "lan6 : line 4\nlan6 : line 5\nlan6 : line 6\n",
              TakeLog());
}

TEST(InterfaceNamesTable, TenNames)
{
    const char* expected[10] = {"lan0", "lan1", "lan2", "lan3", "lan4", "lan5", "lan6", "lan7", "lan8", "lo"};
    for (int i = 0; i < 10; ++i)
        EXPECT_STREQ(expected[i], InterfaceNames[i]);
}

class IFConfigRequests : public NetworkSandbox {
protected:
    // The flags of the Linux link itself.
    static int LinuxFlags(const char* name)
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq request = {};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
        int flags = ioctl(s, SIOCGIFFLAGS, &request) == 0 ? request.ifr_flags : -1;
        close(s);
        return flags;
    }
};

TEST_F(IFConfigRequests, AddressOfInterfacesWithAndWithoutOne)
{
    Ip("link add lan0 type veth peer name peer0");
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(0, IFConfig(0).GetAddress(&address));
    EXPECT_EQ(0u, address);
    Ip("addr add 10.0.0.5/24 dev lan0");
    EXPECT_EQ(0, IFConfig(0).GetAddress(&address));
    EXPECT_EQ(inet_addr("10.0.0.5"), address);
    EXPECT_EQ(0, IFConfig(9).GetAddress(&address));
    EXPECT_EQ(inet_addr("127.0.0.1"), address);
    address = 0xDEADBEEF;
    EXPECT_EQ(-1, IFConfig(1).GetAddress(&address));
    EXPECT_EQ(0xDEADBEEFu, address);
}

// Down is the stack's: the flags read back down, the Linux link stays up
// with every flag it had. Up again reads as before. A link that the host
// holds down reads down, and up brings it up.
TEST_F(IFConfigRequests, DownAndUpKeepTheOtherFlags)
{
    Ip("link add lan0 type veth peer name peer0");
    Ip("link set peer0 up"); // lan0 has a carrier once it is up
    Ip("link set lan0 up promisc on");
    IFConfig lan0(0);
    int32_t flags = 0;
    ASSERT_EQ(0, lan0.GetFlags(&flags));
    ASSERT_EQ(IFF_UP | IFF_BROADCAST | IFF_PROMISC | IFF_MULTICAST,
              flags & (IFF_UP | IFF_BROADCAST | IFF_PROMISC | IFF_MULTICAST | IFF_LOOPBACK));
    EXPECT_EQ(0, lan0.SetFlags(flags & ~1));
    int32_t down = 0;
    ASSERT_EQ(0, lan0.GetFlags(&down));
    EXPECT_EQ(flags & ~(IFF_UP | IFF_RUNNING), down & ~IFF_RUNNING);
    EXPECT_EQ(flags & ~IFF_RUNNING, LinuxFlags("lan0") & ~IFF_RUNNING);
    EXPECT_EQ(0, lan0.SetFlags(down | 1));
    int32_t up = 0;
    ASSERT_EQ(0, lan0.GetFlags(&up));
    EXPECT_EQ(flags & ~IFF_RUNNING, up & ~IFF_RUNNING);

    Ip("link set lan0 down");
    ASSERT_EQ(0, lan0.GetFlags(&down));
    EXPECT_EQ(0, down & IFF_UP);
    EXPECT_EQ(0, lan0.SetFlags(down & ~1)); // held down by both
    EXPECT_EQ(0, LinuxFlags("lan0") & IFF_UP);
    EXPECT_EQ(0, lan0.SetFlags(down | 1));
    // Brought up, and running by the time the request returns.
    EXPECT_EQ(IFF_UP | IFF_RUNNING, LinuxFlags("lan0") & (IFF_UP | IFF_RUNNING));
    ASSERT_EQ(0, lan0.GetFlags(&up));
    EXPECT_EQ(IFF_UP, up & IFF_UP);

    int32_t untouched = 12345;
    IFConfig lan1(1);
    EXPECT_EQ(-1, lan1.GetFlags(&untouched));
    EXPECT_EQ(12345, untouched);
    EXPECT_LT(lan1.SetFlags(IFF_UP), 0);
}

// The lifetime of the address that lanN holds, by its alternative name too:
// only that address's, only when lanN holds it with that mask, never adding
// one; flags, broadcast and routes stay.
TEST_F(IFConfigRequests, AddressLifetimeOfTheAddressHeld)
{
    Ip("link add lan0 type veth peer name peer0");
    Ip("link set lan0 up");
    Ip("addr add 10.0.0.5/24 brd 10.0.0.255 dev lan0");
    Ip("addr add 10.0.9.5/24 dev lan0");
    Ip("route add default via 10.0.0.1 dev lan0");
    auto addresses = [] { return Output("ip -4 -o addr show dev lan0 | sed 's/^[0-9]*: //'"); };
    auto routes = [] { return Output("ip -4 route show"); };
    const std::string routesBefore = routes();
    IFConfig lan0(0);
    const uint32_t address = inet_addr("10.0.0.5"), mask = inet_addr("255.255.255.0");

    EXPECT_EQ(0, lan0.SetAddressLifetime(address, mask, 30));
    EXPECT_EQ("lan0    inet 10.0.0.5/24 brd 10.0.0.255 scope global dynamic lan0\\       valid_lft 30sec "
              "preferred_lft 30sec\n"
              "lan0    inet 10.0.9.5/24 scope global lan0\\       valid_lft forever preferred_lft forever\n",
              addresses());
    EXPECT_EQ(routesBefore, routes());
    EXPECT_EQ(0, lan0.SetAddressLifetime(address, mask, tcpip::LIFETIME_FOREVER));
    EXPECT_NE(std::string::npos, addresses().find("10.0.0.5/24 brd 10.0.0.255 scope global lan0\\       valid_lft "
                                                  "forever preferred_lft forever"));

    // Not held, or not with that mask: refused, and nothing is added.
    const std::string held = addresses();
    EXPECT_EQ(-1, lan0.SetAddressLifetime(inet_addr("10.0.0.6"), mask, 30));
    EXPECT_EQ(EADDRNOTAVAIL, tcpip::sock_errno());
    EXPECT_EQ(-1, lan0.SetAddressLifetime(address, inet_addr("255.255.0.0"), 30));
    EXPECT_EQ(EADDRNOTAVAIL, tcpip::sock_errno());
    EXPECT_EQ(-1, IFConfig(1).SetAddressLifetime(address, mask, 30));
    EXPECT_EQ(held, addresses());

    if (std::system("ip link set lan0 name eth7 && ip link property add dev eth7 altname lan0") != 0)
        GTEST_SKIP() << "no alternative names here";
    EXPECT_EQ(0, IFConfig(0).SetAddressLifetime(address, mask, 40));
    EXPECT_NE(std::string::npos, Output("ip -4 -o addr show dev eth7").find("valid_lft 40sec"));
}

// lanN as an alternative name of a link with another name is lanN: its
// address, its flags (held down by the stack alone) and its hardware address.
TEST_F(IFConfigRequests, AlternativeNameIsTheInterface)
{
    if (std::system("ip link add eth7 address 02:00:5e:00:00:77 type veth peer name peer7 && "
                    "ip link property add dev eth7 altname lan0") != 0)
        GTEST_SKIP() << "no alternative names here";
    Ip("link set eth7 up");
    Ip("addr add 10.0.7.5/24 dev eth7");
    IFConfig lan0(0);
    uint32_t address = 0;
    EXPECT_EQ(0, lan0.GetAddress(&address));
    EXPECT_EQ(inet_addr("10.0.7.5"), address);
    int32_t flags = 0;
    ASSERT_EQ(0, lan0.GetFlags(&flags));
    EXPECT_EQ(0, lan0.SetFlags(flags & ~1));
    int32_t down = 0;
    ASSERT_EQ(0, lan0.GetFlags(&down));
    EXPECT_EQ(0, down & IFF_UP);
    EXPECT_EQ(IFF_UP, LinuxFlags("eth7") & IFF_UP);
    EXPECT_EQ(0, lan0.SetFlags(flags));

    uint8_t table[tcpip::IFTABLE_SIZE] = {};
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, 0);
    ASSERT_EQ(0, tcpip::ioctl(s, tcpip::SIOSTATAT_STACK, table, sizeof table));
    tcpip::soclose(s);
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x77};
    EXPECT_EQ(0, std::memcmp(mac, table + 2 + tcpip::IFTABLE_HWADDR_OFFSET, 6));
    EXPECT_EQ(1, table[0] | table[1] << 8);
}

} // namespace
