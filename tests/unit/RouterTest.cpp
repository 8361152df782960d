// Routes: the stack's route entry byte for byte, and real routes added in
// a network namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <map>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "NetworkSandbox.h"
#include "netconf/Router.h"
#include "platform/tcpip/TcpIp.h"
#include "tests/unit/Addresses.h"

namespace {


// Compares the 80-byte route entry with expected bytes, then adds real routes inside a throwaway
// network namespace. InFreshNamespace forks a child, builds lan0 there and runs a body function,
// which packs its results as Item lines. The lines travel through a pipe to the parent, which
// turns them into a map and does the asserting, since a failed expectation in the child would be
// lost with it. The namespace tests need root and are skipped without it, and each checks "setup"
// first because the other keys mean nothing if that failed.
TEST(Router, DefaultRouteEntry) {
    uint8_t expected[80] = {};
    expected[5] = 2;
    expected[21] = 2;
    expected[24] = 10;
    expected[27] = 1;
    expected[36] = 0x03;
    // Byte 36 is 0x03 here and 0x01 in the next test: the default route has the gateway bit 0x02
    // on top.
    expected[37] = 0x08;
    uint8_t entry[80];
    // The filler makes the comparison cover the zeros too: a byte that FillRouteEntry left
    // unwritten would still be 0xA5 and fail the memcmp.
    std::memset(entry, 0xA5, sizeof entry);
    Router::FillRouteEntry(entry, 0, Ip("10.0.0.1"));
    EXPECT_EQ(0, std::memcmp(expected, entry, sizeof entry));
}

TEST(Router, OtherRouteEntryIsUpAndStaticOnly) {
    uint8_t entry[80];
    // The entry starts uninitialised, so just the bytes that differ from a default route, or
    // matter beside them, are looked at below.
    Router::FillRouteEntry(entry, Ip("192.168.7.0"), Ip("10.0.0.1"));
    const uint8_t destination[4] = {192, 168, 7, 0};
    EXPECT_EQ(0, std::memcmp(destination, entry + 8, 4));
    EXPECT_EQ(0x01, entry[36]);
    EXPECT_EQ(0x08, entry[37]);
}

// The "@" marks where a key starts and the final newline is a separator that the parser takes off
// again: Item("first", "0 0") gives "@first=0 0\n".
std::string Item(const char* key, const std::string& value) { return std::string("@") + key + "=" + value + "\n"; }

// Runs `body` in a forked child inside a fresh network namespace with lan0
// at 10.66.5.2/24 (a veth whose peer srv0 is in the same namespace). The
// child reports "key=value" lines, which come back as a map.
std::map<std::string, std::string> InFreshNamespace(std::string (*body)()) {
    int fds[2];
    // An empty map makes report["setup"] an empty string, so the caller's ASSERT_EQ("ok", ...)
    // stops the test.
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        // The call moves just this child to a new namespace; the parent stays in the host's. The
        // kernel removes the veth pair and its routes once the child, the last process inside, is
        // gone.
        if (unshare(CLONE_NEWNET) != 0) {
            report = Item("setup", "unshare failed");
        } else if (std::system("ip link add lan0 type veth peer name srv0 && ip link set srv0 up && "
                               "ip addr add 10.66.5.2/24 dev lan0 && ip link set lan0 up") != 0) {
            report = Item("setup", "ip failed");
        } else {
            report = Item("setup", "ok") + body();
        }
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        // _exit keeps the child from returning into the test runner and from running the exit
        // handlers and stdio flushes it inherited from the parent.
        _exit(0);
    }
    // While the parent holds its own copy of the write end, read would never report end of file
    // and the loop below would hang.
    close(fds[1]);
    std::string all;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status;
    // Waiting comes after reading to the end: a child whose report overfills the pipe blocks in
    // write until it is drained, so waiting first could deadlock.
    waitpid(pid, &status, 0);
    std::map<std::string, std::string> report;
    size_t start = 0;
    // values may hold several lines: a key starts a line with "@key="
    while (start < all.size()) {
        size_t eq = all.find('=', start);
        // Searching for the newline and "@" together lets a value keep its inner newlines. A value
        // with a line of its own starting with "@" would be split.
        size_t next = all.find("\n@", eq);
        std::string key = all.substr(start, eq - start);
        if (!key.empty() && key[0] == '@') key.erase(0, 1);
        size_t end = next == std::string::npos ? all.size() : next + 1;
        // The length leaves out the "=" and Item's newline. For "@setup=ok\n@first=0 0\n", eq is
        // 6, next is 9 and end is 10, so the value is 10 - 6 - 2 = 2 characters: "ok".
        report[key] = all.substr(eq + 1, end - eq - 2);
        start = end;
    }
    return report;
}

std::string AddDefaultRouteTwice() {
    Router router(0);
    std::string report;
    int first = router.AddRoute(0, Ip("10.66.5.1"));
    // The error number is read before Output runs anything else, and is replaced by 0 on success,
    // when a leftover value would have no meaning.
    report += Item("first", std::to_string(first) + " " + std::to_string(first ? tcpip::sock_errno() : 0));
    report += Item("after_first", Output("ip -4 route show default"));
    int second = router.AddRoute(0, Ip("10.66.5.1"));
    report += Item("second", std::to_string(second) + " " + std::to_string(second ? tcpip::sock_errno() : 0));
    report += Item("after_second", Output("ip -4 route show default"));
    return report;
}

TEST(Router, AddsADefaultRouteInAFreshNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // Taken in the parent, so it shows the host's table. A change made to the host's routes by
    // anything else during the test would also fail the last comparison.
    const std::string hostRoutes = Output("ip -4 route show");
    auto report = InFreshNamespace(AddDefaultRouteTwice);
    ASSERT_EQ("ok", report["setup"]);
    EXPECT_EQ("0 0", report["first"]);
    EXPECT_EQ("default via 10.66.5.1 dev lan0 \n", report["after_first"]);
    // The same route again is refused by the stack and changes nothing.
    EXPECT_EQ("-1 " + std::to_string(EEXIST), report["second"]);
    EXPECT_EQ(report["after_first"], report["after_second"]);
    // The host's own table was never touched.
    EXPECT_EQ(hostRoutes, Output("ip -4 route show"));
}

std::string AddOtherRoutes() {
    Router router(0);
    std::string report;
    report += Item("first_router", std::to_string(router.AddRoute(0, Ip("10.66.5.1"))));
    report += Item("second_router", std::to_string(router.AddRoute(0, Ip("10.66.5.3"))));
    int unreachable = router.AddRoute(0, Ip("10.99.0.1"));
    report += Item("unreachable", std::to_string(unreachable) + " " + std::to_string(tcpip::sock_errno()));
    // Without the gateway bit: straight out of the interface holding 10.66.5.2.
    report += Item("network", std::to_string(router.AddRoute(Ip("172.20.0.0"), Ip("10.66.5.2"))));
    int foreign = router.AddRoute(Ip("192.168.3.0"), Ip("10.66.5.7"));
    report += Item("not_ours", std::to_string(foreign) + " " + std::to_string(tcpip::sock_errno()));
    report += Item("routes", Output("ip -4 route show"));
    return report;
}

TEST(Router, StackDecidesAboutOtherRoutes) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    auto report = InFreshNamespace(AddOtherRoutes);
    ASSERT_EQ("ok", report["setup"]);
    EXPECT_EQ("0", report["first_router"]);
    // Linux keeps a default route through each router, the newest first.
    EXPECT_EQ("0", report["second_router"]);
    EXPECT_EQ("-1 " + std::to_string(ENETUNREACH), report["unreachable"]);
    EXPECT_EQ("0", report["network"]);
    EXPECT_EQ("-1 " + std::to_string(ENETUNREACH), report["not_ours"]);
    EXPECT_EQ("default via 10.66.5.3 dev lan0 \n"
              "default via 10.66.5.1 dev lan0 \n"
              "10.66.5.0/24 dev lan0 proto kernel scope link src 10.66.5.2 \n"
              "172.20.0.0/16 dev lan0 scope link \n",
              report["routes"]);
}

// lan0 at 10.66.5.2/24 beside eth9 at 192.168.50.2/24 with the host's own
// default route: lan0's Router adds routes through lan0 alone, refuses
// every router that lan0 cannot reach directly, and its routes go with
// lan0's address.
std::string AddRoutesBesideAnotherLink() {
    std::string report;
    if (std::system("ip link add eth9 type veth peer name peer9 && ip link set eth9 up && "
                    "ip link set peer9 up && ip addr add 192.168.50.2/24 dev eth9 && "
                    "ip route add default via 192.168.50.1 dev eth9") != 0)
        return Item("eth9", "ip failed");
    // These are the namespace's routes before the Router acts, with eth9's default route among
    // them, not those of the machine running the test.
    const std::string hostRoutes = Output("ip -4 route show");
    Router router(0);
    std::string refused;
    // Loopback, two addresses on eth9's network, one on no local network, zero and 0.x addresses,
    // multicast, the limited broadcast and finally lan0's own subnet broadcast.
    for (const char *gateway : {"127.0.0.1", "192.168.50.66", "192.168.50.1", "10.99.0.1", "0.0.0.0", "0.1.2.3",
                                "224.0.0.1", "255.255.255.255", "10.66.5.255"}) {
        int result = router.AddRoute(0, Ip(gateway));
        refused += std::string(gateway) + " " + std::to_string(result) + " " +
                   std::to_string(result ? tcpip::sock_errno() : 0) + "\n";
    }
    report += Item("refused", refused);
    report += Item("refused_routes", Output("ip -4 route show"));
    // The last host address of the /24 is accepted, right next to the refused broadcast address
    // 10.66.5.255.
    report += Item("sound", std::to_string(router.AddRoute(0, Ip("10.66.5.254"))));
    report += Item("sound_routes", Output("ip -4 route show dev lan0"));
    // The routes go with the address, whoever removes it.
    if (std::system("ip addr flush dev lan0") != 0)
        report += Item("flush", "ip failed");
    report += Item("address_gone", Output("ip -4 route show"));
    report += Item("host_routes", hostRoutes);
    // Through a link without an address, nothing.
    int bare = router.AddRoute(0, Ip("10.66.5.254"));
    report += Item("bare", std::to_string(bare) + " " + std::to_string(bare ? tcpip::sock_errno() : 0));
    return report;
}

TEST(Router, RoutesOnlyThroughItsOwnInterface) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    auto report = InFreshNamespace(AddRoutesBesideAnotherLink);
    ASSERT_EQ("ok", report["setup"]);
    // The key is reported just when building eth9 failed; otherwise the map lookup yields an empty
    // string. "flush" below works the same way.
    ASSERT_EQ("", report["eth9"]);
    const std::string unreachable = " -1 " + std::to_string(ENETUNREACH) + "\n";
    EXPECT_EQ("127.0.0.1" + unreachable + "192.168.50.66" + unreachable + "192.168.50.1" + unreachable +
                  "10.99.0.1" + unreachable + "0.0.0.0" + unreachable + "0.1.2.3" + unreachable + "224.0.0.1" +
                  unreachable + "255.255.255.255" + unreachable + "10.66.5.255" + unreachable,
              report["refused"]);
    EXPECT_EQ(report["host_routes"], report["refused_routes"]);
    EXPECT_EQ("0", report["sound"]);
    // The listing was asked for with "dev lan0", and ip then leaves the device name out of its
    // lines.
    EXPECT_EQ("default via 10.66.5.254 \n"
              "10.66.5.0/24 proto kernel scope link src 10.66.5.2 \n",
              report["sound_routes"]);
    EXPECT_EQ("", report["flush"]);
    EXPECT_EQ("default via 192.168.50.1 dev eth9 \n"
              "192.168.50.0/24 dev eth9 proto kernel scope link src 192.168.50.2 \n",
              report["address_gone"]);
    EXPECT_EQ("-1 " + std::to_string(ENETUNREACH), report["bare"]);
}

} // namespace
