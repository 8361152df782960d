// The stack's basic calls: socket numbers, the request dispatcher's
// failures, error texts and dotted-decimal addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"

namespace {

// Checks the stack's basic calls one by one: address and error texts, opening and closing sockets,
// and the ways ioctl refuses a request. Failing calls return -1 and leave the reason in
// sock_errno, which is read right after them.
uint32_t Address(const char* text) { return ::inet_addr(text); }

TEST(TcpIpBasics, InetNtoaGivesDottedDecimalOfNetworkOrder) {
    EXPECT_STREQ("10.0.0.1", tcpip::inet_ntoa(Address("10.0.0.1")));
    EXPECT_STREQ("0.0.0.0", tcpip::inet_ntoa(0));
    // The number is written out because inet_addr returns this same value for text it cannot
    // parse.
    EXPECT_STREQ("255.255.255.255", tcpip::inet_ntoa(0xFFFFFFFFu));
    EXPECT_STREQ("192.168.200.254", tcpip::inet_ntoa(Address("192.168.200.254")));
}

TEST(TcpIpBasics, InetNtoaBufferIsPerThread) {
    const char* mine = tcpip::inet_ntoa(Address("10.1.2.3"));
    // With one buffer shared by all threads, this call would overwrite the text `mine` points to
    // before it is compared.
    std::thread other([] { tcpip::inet_ntoa(Address("172.16.9.9")); });
    other.join();
    EXPECT_STREQ("10.1.2.3", mine);
}

TEST(TcpIpBasics, DatagramSocketOpensAndCloses) {
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, 0);
    ASSERT_GE(s, 0) << tcpip::sock_strerror(tcpip::sock_errno());
    EXPECT_EQ(0, tcpip::soclose(s));
    EXPECT_EQ(-1, tcpip::soclose(s));
    EXPECT_EQ(EBADF, tcpip::sock_errno());
}

TEST(TcpIpBasics, RawSocketOfProtocolZeroOpens) {
    if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_RAW_STACK, 0);
    ASSERT_GE(s, 0) << tcpip::sock_strerror(tcpip::sock_errno());
    EXPECT_EQ(0, tcpip::soclose(s));
}

TEST(TcpIpBasics, UnknownFamilyFails) {
    EXPECT_EQ(-1, tcpip::socket(1, tcpip::SOCK_DGRAM_STACK, 0));
    EXPECT_EQ(EAFNOSUPPORT, tcpip::sock_errno());
}

TEST(TcpIpBasics, RequestOnAClosedOrNonSocketHandleFails) {
    uint8_t entry[96] = {};
    EXPECT_EQ(-1, tcpip::ioctl(-1, tcpip::SIOCADDRTIF_STACK, entry));
    EXPECT_EQ(EBADF, tcpip::sock_errno());
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // A pipe end is an open descriptor but no socket, so it gets past the EBADF case and fails
    // with ENOTSOCK.
    EXPECT_EQ(-1, tcpip::ioctl(fds[0], tcpip::SIOCADDRTIF_STACK, entry));
    EXPECT_EQ(ENOTSOCK, tcpip::sock_errno());
    close(fds[0]);
    close(fds[1]);
}

TEST(TcpIpBasics, UnknownRequestAndMissingTableLengthFail) {
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, 0);
    ASSERT_GE(s, 0);
    uint8_t data[tcpip::IFTABLE_SIZE] = {};
    EXPECT_EQ(-1, tcpip::ioctl(s, 0x12345678ul, data));
    EXPECT_EQ(EINVAL, tcpip::sock_errno());
    // The buffer is large enough, so the left-out length argument alone causes the refusal.
    EXPECT_EQ(-1, tcpip::ioctl(s, tcpip::SIOSTATAT_STACK, data));
    EXPECT_EQ(EINVAL, tcpip::sock_errno());
    tcpip::soclose(s);
}

TEST(TcpIpBasics, ErrorTextNamesTheError) {
    EXPECT_STRNE("", tcpip::sock_strerror(EADDRINUSE));
    // Both texts are needed at the same time, so a single buffer reused between the calls would
    // make them equal and fail here.
    EXPECT_STRNE(tcpip::sock_strerror(EEXIST), tcpip::sock_strerror(EADDRINUSE));
    EXPECT_STRNE("", tcpip::sock_strerror(99999));
}

} // namespace
