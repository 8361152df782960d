// The stack's interface requests and datagram calls that can be tried on
// the loopback interface without touching the host's network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <unistd.h>

#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"

namespace {

// Sends interface requests as 32-byte records through tcpip::ioctl and passes a datagram over
// loopback. A Record carries the interface name in its first 16 bytes and the answer in the rest,
// which At reads back. The StackInterfaces fixture opens a socket to carry the requests and closes
// it afterwards, while the StackSockets tests open their own. Error numbers are checked straight
// after the failing call, before another stack call can replace them.
struct Record {
    uint8_t bytes[32];
    explicit Record(const char* name)
    {
        std::memset(bytes, 0, sizeof bytes);
        // At most 15 characters are copied over zeroed bytes, so byte 15 stays zero and the name
        // is terminated however long it is.
        std::strncpy(reinterpret_cast<char*>(bytes), name, 15);
    }
    uint32_t At(int offset) const
    {
        uint32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    }
};

class StackInterfaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_ = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
        // If this fails, gtest skips the test body but still runs TearDown, with s_ negative.
        ASSERT_GE(s_, 0);
    }
    void TearDown() override { tcpip::soclose(s_); }
    int s_ = -1;
};

TEST_F(StackInterfaces, LoopbackAddressFlagsAndValidity)
{
    Record address("lo");
    ASSERT_EQ(0, tcpip::ioctl(s_, tcpip::SIOCGIFADDR_STACK, address.bytes)) << strerror(errno);
    EXPECT_EQ(inet_addr("127.0.0.1"), address.At(20));
    // The answer starts at byte 16 with the same 16 and 2 that open the SockAddrIn values below;
    // the address follows four bytes in, at 20, in network order.
    EXPECT_EQ(16, address.bytes[16]);
    EXPECT_EQ(2, address.bytes[17]);

    Record flags("lo");
    ASSERT_EQ(0, tcpip::ioctl(s_, tcpip::SIOCGIFFLAGS_STACK, flags.bytes));
    // The mask ignores other flags the host may have set on loopback, such as the running flag.
    EXPECT_EQ(static_cast<uint32_t>(IFF_UP | IFF_LOOPBACK), flags.At(16) & (IFF_UP | IFF_LOOPBACK));
    // At reads 32 bits, but the flags must fit the lower 16, with nothing spilling into the upper
    // half.
    EXPECT_EQ(0u, flags.At(16) & 0xFFFF0000u);

    Record valid("lo");
    EXPECT_EQ(0, tcpip::ioctl(s_, tcpip::SIOCGIFVALID_STACK, valid.bytes));
}

TEST_F(StackInterfaces, UnknownInterfaceFailsEveryRequest)
{
    for (unsigned long request : {tcpip::SIOCGIFADDR_STACK, tcpip::SIOCGIFFLAGS_STACK, tcpip::SIOCGIFVALID_STACK,
                                  tcpip::SIOCSIFFLAGS_STACK}) {
        // The name must belong to no interface of the host, because the last request sets flags.
        // It is short enough to pass the length check, so the error is ENODEV and not EINVAL.
        Record r("dvnosuch9");
        std::memset(r.bytes + 16, 0x5A, 16);
        EXPECT_EQ(-1, tcpip::ioctl(s_, request, r.bytes)) << std::hex << request;
        EXPECT_EQ(ENODEV, tcpip::sock_errno()) << std::hex << request;
        // For the setting request these bytes are input, so finding them unchanged would say
        // nothing.
        if (request != tcpip::SIOCSIFFLAGS_STACK) {
            EXPECT_EQ(0x5A5A5A5Au, r.At(20)) << "nothing is written on failure";
        }
    }
}

TEST_F(StackInterfaces, NameMustBeTerminatedWithinSixteenBytes)
{
    Record r("");
    // The constructor cannot build such a name, as it stops at 15 characters. Byte 16 is still
    // zero, so code reading past the name field would see a 16-letter name instead of refusing it.
    std::memset(r.bytes, 'l', 16);
    EXPECT_EQ(-1, tcpip::ioctl(s_, tcpip::SIOCGIFADDR_STACK, r.bytes));
    EXPECT_EQ(EINVAL, tcpip::sock_errno());
}

TEST_F(StackInterfaces, ClosedSocketCarriesNoRequest)
{
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    // Nothing is opened between the close and the request, so the number cannot yet stand for
    // another socket in a single-threaded run.
    tcpip::soclose(s);
    Record r("lo");
    EXPECT_EQ(-1, tcpip::ioctl(s, tcpip::SIOCGIFADDR_STACK, r.bytes));
}

TEST_F(StackInterfaces, TableRequestNeedsRoomForTheCount)
{
    uint8_t table[1] = {};
    EXPECT_EQ(-1, tcpip::ioctl(s_, tcpip::SIOSTATAT_STACK, table, 1));
    uint8_t full[tcpip::IFTABLE_SIZE] = {};
    EXPECT_EQ(0, tcpip::ioctl(s_, tcpip::SIOSTATAT_STACK, full, sizeof full));
}

TEST(StackSockets, LoopbackDatagramReportsArrivalAddress)
{
    int receiver = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    int sender = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    // Port 0 lets the system choose a free port, so the test cannot collide with a service on the
    // host.
    tcpip::SockAddrIn local = {16, 2, 0, inet_addr("127.0.0.1"), 0, 0};
    ASSERT_EQ(0, tcpip::bind(receiver, &local, sizeof local));
    struct sockaddr_in bound;
    socklen_t length = sizeof bound;
    ASSERT_EQ(0, getsockname(receiver, reinterpret_cast<struct sockaddr*>(&bound), &length));
    // Both fields are in network order, so the port is copied without conversion, and `local` now
    // serves as the destination for sendto.
    local.port = bound.sin_port;

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(receiver, &readable);
    struct timeval none = {0, 0};
    // The zero timeout polls without waiting. The call also clears the receiver's bit, which is
    // why the set is filled again before the next select.
    EXPECT_EQ(0, tcpip::select(receiver + 1, &readable, nullptr, nullptr, &none));
    EXPECT_FALSE(FD_ISSET(receiver, &readable));

    const char text[] = "hello";
    ASSERT_EQ(5, tcpip::sendto(sender, text, 5, 0, &local, sizeof local));
    FD_ZERO(&readable);
    FD_SET(receiver, &readable);
    FD_SET(sender, &readable);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(sender, &writable);
    struct timeval second = {1, 0};
    int top = std::max(receiver, sender) + 1;
    // The refused call must leave the receiver's bit in `readable`, because the next select uses
    // the set without refilling it.
    EXPECT_EQ(-1, tcpip::select(top, &readable, &writable, nullptr, &second)); // readability only
    EXPECT_EQ(EOPNOTSUPP, tcpip::sock_errno());
    EXPECT_EQ(1, tcpip::select(top, &readable, nullptr, nullptr, &second));
    EXPECT_TRUE(FD_ISSET(receiver, &readable));
    EXPECT_FALSE(FD_ISSET(sender, &readable));

    char buffer[3] = {};
    tcpip::SockAddrIn from;
    // The filler proves that the fields are written: `zero` could not read as 0 below if recvfrom
    // had skipped it.
    std::memset(&from, 0xFF, sizeof from);
    int fromLength = sizeof from;
    EXPECT_EQ(3, tcpip::recvfrom(receiver, buffer, sizeof buffer, 0, &from, &fromLength)); // cut to the buffer
    EXPECT_EQ(0, std::memcmp(buffer, "hel", 3));
    EXPECT_EQ(16, fromLength);
    EXPECT_EQ(2, from.family);
    EXPECT_EQ(inet_addr("127.0.0.1"), from.address);
    // The sender is unbound and sends over loopback, so its source address equals the arrival
    // address here; the test cannot tell the two fields apart if they were swapped.
    EXPECT_EQ(inet_addr("127.0.0.1"), from.arrival);
    EXPECT_EQ(0u, from.zero);
    tcpip::soclose(receiver);
    tcpip::soclose(sender);
}

TEST(StackSockets, OptionsAndAddressesAreChecked)
{
    int s = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    int on = 1;
    EXPECT_EQ(0, tcpip::setsockopt(s, tcpip::SOL_SOCKET_STACK, tcpip::SO_BROADCAST_STACK, &on, sizeof on));
    EXPECT_EQ(0, tcpip::setsockopt(s, tcpip::SOL_SOCKET_STACK, tcpip::SO_L_BROADCAST, &on, sizeof on));
    EXPECT_EQ(-1, tcpip::setsockopt(s, tcpip::SOL_SOCKET_STACK, 0x1234, &on, sizeof on));
    EXPECT_EQ(ENOPROTOOPT, tcpip::sock_errno());
    // Two bytes are too few for the int that the option takes.
    EXPECT_EQ(-1, tcpip::setsockopt(s, tcpip::SOL_SOCKET_STACK, tcpip::SO_L_BROADCAST, &on, 2));
    EXPECT_EQ(-1, tcpip::setsockopt(-1, tcpip::SOL_SOCKET_STACK, tcpip::SO_L_BROADCAST, &on, sizeof on));

    tcpip::SockAddrIn wrongFamily = {16, 10, 0, 0, 0, 0};
    EXPECT_EQ(-1, tcpip::bind(s, &wrongFamily, sizeof wrongFamily));
    EXPECT_EQ(EAFNOSUPPORT, tcpip::sock_errno());
    tcpip::SockAddrIn any = {16, 2, 0, 0, 0, 0};
    // The family is accepted this time, so the refusal comes from the length: 8 bytes do not cover
    // the 16-byte address.
    EXPECT_EQ(-1, tcpip::bind(s, &any, 8));
    EXPECT_EQ(EINVAL, tcpip::sock_errno());
    tcpip::soclose(s);

    fd_set readable;
    FD_ZERO(&readable);
    // FD_SET just marks a bit and does not look at the descriptor; the stale number is noticed by
    // select.
    FD_SET(s, &readable); // closed
    struct timeval none = {0, 0};
    EXPECT_EQ(-1, tcpip::select(s + 1, &readable, nullptr, nullptr, &none));
    EXPECT_EQ(EBADF, tcpip::sock_errno());
}

} // namespace
