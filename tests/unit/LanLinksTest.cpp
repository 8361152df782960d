// The table of lan0..lan8 that each datagram reads: it is kept between
// datagrams, and every change to a link or its address shows in the next
// look, without waiting; a socket of another network namespace reads that
// namespace's links.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Addresses.h"
#include "NetworkSandbox.h"
#include "platform/tcpip/LinuxInterfaces.h"

namespace {

// Checks the table of lan links against real veth links made with ip commands. The fixture starts
// each test with lan0 up and with a socket, asker, through which the table is read. One test
// changes the links step by step and compares a look before each change with one after it; the
// other opens a second socket in a new namespace and expects each socket to see its own lan0. The
// order is fixed: links and sockets belong to the namespace current when they are made.
class LanLinksTable : public NetworkSandbox {
  protected:
    void SetUp() override {
        NetworkSandbox::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before links are made.
        if (IsSkipped())
            return;
        Ip("link add lan0 address 02:00:5e:00:00:10 type veth peer name far0");
        Ip("link set lan0 up");
        asker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(asker, 0);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when asker is still -1.
        if (asker >= 0)
            close(asker);
        NetworkSandbox::TearDown();
    }
    int asker = -1;
};

TEST_F(LanLinksTable, EveryChangeShowsInTheNextLook) {
    tcpip::LanLinks links = tcpip::CurrentLanLinks(asker);
    ASSERT_EQ(static_cast<int>(if_nametoindex("lan0")), links.lan[0].ifIndex);
    EXPECT_EQ(0, links.NumberOf(links.lan[0].ifIndex));
    // An ifIndex of 0 marks a number with no link; lan1 does not exist yet.
    EXPECT_EQ(0, links.lan[1].ifIndex);
    EXPECT_EQ(0u, links.lan[0].address);
    EXPECT_TRUE(links.lan[0].flagsKnown && (links.lan[0].flags & IFF_UP));

    struct Change {
        const char *what;
        const char *ip;
        std::function<void(const tcpip::LanLinks &)> check;
    };
    // Each row starts from the state the row before it left: the flush removes the address just
    // added, and lan1 is made before lan0 is deleted so that the last check can show its entry
    // surviving. The checks write ::Ip for the address parser because plain Ip in a fixture test
    // runs an ip command.
    const Change changes[] = {
        {"an address", "addr add 10.3.0.5/24 dev lan0",
         [](const tcpip::LanLinks &l) { EXPECT_EQ(::Ip("10.3.0.5"), l.lan[0].address); }},
        {"the address gone", "addr flush dev lan0",
         [](const tcpip::LanLinks &l) { EXPECT_EQ(0u, l.lan[0].address); }},
        {"the MTU", "link set lan0 mtu 1400",
         [](const tcpip::LanLinks &l) { EXPECT_EQ(1400, l.lan[0].mtu); }},
        {"the hardware address", "link set lan0 address 02:00:5e:00:00:11",
         [](const tcpip::LanLinks &l) {
             const uint8_t expected[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x11};
             EXPECT_TRUE(l.lan[0].ethernet);
             EXPECT_EQ(0, std::memcmp(expected, l.lan[0].hardware, 6));
         }},
        {"the link down", "link set lan0 down",
         [](const tcpip::LanLinks &l) { EXPECT_FALSE(l.lan[0].flags & IFF_UP); }},
        {"a new lan1", "link add lan1 type veth peer name far1",
         [](const tcpip::LanLinks &l) {
             EXPECT_EQ(static_cast<int>(if_nametoindex("lan1")), l.lan[1].ifIndex);
             EXPECT_EQ(1, l.NumberOf(l.lan[1].ifIndex));
         }},
        {"lan0 deleted", "link del lan0",
         [](const tcpip::LanLinks &l) {
             EXPECT_EQ(0, l.lan[0].ifIndex);
             EXPECT_NE(0, l.lan[1].ifIndex);
         }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        // Without this look, the one after the change could be a first read and would not show
        // that a kept table is renewed.
        tcpip::CurrentLanLinks(asker); // kept before the change
        Ip(c.ip);
        c.check(tcpip::CurrentLanLinks(asker));
    }
}

TEST_F(LanLinksTable, EachSocketReadsItsOwnNamespace) {
    const int firstIndex = tcpip::CurrentLanLinks(asker).lan[0].ifIndex;
    ASSERT_GT(firstIndex, 0);
    // A second namespace (the fixture's TearDown goes back to the original
    // one) whose lan0 has another index and another hardware address.
    ASSERT_EQ(0, unshare(CLONE_NEWNET));
    // Indexes are numbered per namespace, so the pad pair uses some up first and lan0 does not
    // land on the index it has in the other one.
    Ip("link add pad0 type veth peer name pad1");
    Ip("link add lan0 address 02:00:5e:00:00:20 type veth peer name far0");
    const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    const tcpip::LanLinks there = tcpip::CurrentLanLinks(other);
    EXPECT_EQ(static_cast<int>(if_nametoindex("lan0")), there.lan[0].ifIndex);
    EXPECT_EQ(0x20, there.lan[0].hardware[5]);
    // Asked after the look through the other socket, so a table kept for that namespace must not
    // answer here.
    const tcpip::LanLinks here = tcpip::CurrentLanLinks(asker);
    EXPECT_EQ(firstIndex, here.lan[0].ifIndex);
    EXPECT_EQ(0x10, here.lan[0].hardware[5]);
    close(other);
}

} // namespace
