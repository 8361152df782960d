#include "dhcp/DHCPSocks.h"

#include "dhcp/DHCPOptionParser.h"
#include "dhcp/LeaseReach.h"
#include "log/LogPrintf.h"
#include "netconf/IFConfig.h"
#include "platform/tcpip/Ipv4Masks.h"
#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"
#include <cstdio>
#include <cstring>

namespace {

// Replies that keep coming faster than they are read (a flood) must not
// hold the drain for ever: it stops after this many; whatever stays is
// screened by the exchange.
const int DRAIN_LIMIT = 32;

uint16_t NetworkPort(uint16_t port) { return static_cast<uint16_t>((port >> 8) | (port << 8)); }

// 127.0.0.1 and 255.255.255.255 as they lie in memory (network order).
uint32_t FromBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

tcpip::SockAddrIn StackAddress(uint32_t address, uint16_t port) {
    tcpip::SockAddrIn sa;
    std::memset(&sa, 0, sizeof sa);
    sa.length = sizeof sa;
    sa.family = tcpip::AF_INET_STACK;
    sa.port = NetworkPort(port);
    sa.address = address;
    return sa;
}

// An address that a host can hold as its own: not 0.0.0.0, not loopback,
// not multicast or above (255.255.255.255 among them).
bool IsHostAddress(uint32_t address) {
    const uint8_t first = reinterpret_cast<const uint8_t *>(&address)[0];
    return address != 0 && first != 127 && first < 224;
}

const char *StackErrorText() { return tcpip::sock_strerror(tcpip::sock_errno()); }

// Dotted text of an address in a buffer of its own, so that several can
// appear in one line.
struct Dotted {
    explicit Dotted(uint32_t address) { std::snprintf(text, sizeof text, "%s", tcpip::inet_ntoa(address)); }
    char text[16];
};

} // namespace

DHCPSocks::DHCPSocks() {
    int on = 1;
    // Set up, though nothing leaves through it (DHCPSocks.h).
    sendSocket = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    if (sendSocket < 0) {
        LogPrintf("socket() for server failed : %s\n", StackErrorText());
        return;
    }
    if (tcpip::setsockopt(sendSocket, tcpip::SOL_SOCKET_STACK, tcpip::SO_BROADCAST_STACK, &on, sizeof on) <
        0) {
        LogPrintf("setsockopt(SO_BROADCAST) failed : %s\n", StackErrorText());
        return;
    }
    if (SetLimitedBroadcast(sendSocket, "server") < 0)
        return;

    receiveSocket = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_DGRAM_STACK, tcpip::IPPROTO_UDP_STACK);
    if (receiveSocket < 0) {
        LogPrintf("socket() for client failed : %s\n", StackErrorText());
        return;
    }
    if (SetLimitedBroadcast(receiveSocket, "client") < 0)
        return;

    {
        const uint32_t loopback = FromBytes(127, 0, 0, 1);
        IFConfig lo(IF_LOOPBACK);
        uint32_t address = 0;
        if (lo.GetAddress(&address) == -1 || address != loopback)
            lo.SetAddress(loopback, FromBytes(255, 255, 255, 255));
    }

    tcpip::SockAddrIn any = StackAddress(0, tcpip::DHCP_CLIENT_PORT);
    if (tcpip::bind(receiveSocket, &any, sizeof any) < 0) {
        LogPrintf("bind() failed : %s\n", StackErrorText());
        // The port is shared with other DHCP clients, except with one that
        // does not share it: named, so that it can be found.
        char holders[256];
        if (tcpip::sock_portholders(tcpip::DHCP_CLIENT_PORT, holders, sizeof holders) > 0)
            LogPrintf("UDP port %d is held by %s, which does not let others bind it\n",
                      tcpip::DHCP_CLIENT_PORT, holders);
        return;
    }
    ok = true;
}

DHCPSocks::~DHCPSocks() {
    if (sendSocket >= 0)
        tcpip::soclose(sendSocket);
    if (receiveSocket >= 0)
        tcpip::soclose(receiveSocket);
}

int DHCPSocks::SetLimitedBroadcast(int socket, const char *role) {
    int on = 1;
    if (tcpip::setsockopt(socket, tcpip::SOL_SOCKET_STACK, tcpip::SO_L_BROADCAST, &on, sizeof on) < 0) {
        LogPrintf("setsockopt(SO_L_BROADCAST) for %s failed : %s\n", role, StackErrorText());
        return -1;
    }
    return 0;
}

void DHCPSocks::GetHardwareAddress(int ifNumber, uint8_t hardwareAddress[6]) {
    uint8_t table[tcpip::IFTABLE_SIZE];
    std::memset(table, 0, sizeof table);
    tcpip::ioctl(receiveSocket, tcpip::SIOSTATAT_STACK, table, sizeof table);
    std::memcpy(hardwareAddress, table + tcpip::InterfaceTableHardwareAddress(ifNumber), 6);
}

uint32_t DHCPSocks::GetInterfaceAddress(int ifNumber) {
    tcpip::InterfaceRecord request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.name, sizeof request.name, "%s", InterfaceNames[ifNumber]);
    if (tcpip::ioctl(receiveSocket, tcpip::SIOCGIFADDR_STACK, &request) != 0)
        return 0;
    return request.address.address;
}

int DHCPSocks::SendMessage(int ifNumber, uint8_t kind, const DHCPMessage &reference, int clientState) {
    uint8_t hardwareAddress[6];
    GetHardwareAddress(ifNumber, hardwareAddress);
    DHCPMessage message;
    uint32_t destination = 0;
    BuildMessage(hardwareAddress, kind, reference, clientState, message, destination);
    LogPrintf("lan%d : Sending %s(xid %x) message to %s...\n", ifNumber, MessageTypeName(kind),
              reference.xid(), Dotted(destination).text);
    // Sent from the client port: servers answer a unicast request (renewal)
    // at the port it came from, and only the client port is read.
    tcpip::SockAddrIn to = StackAddress(destination, tcpip::DHCP_SERVER_PORT);
    int sent = tcpip::sendto(receiveSocket, message.bytes, DHCPMessage::SIZE, 0, &to, sizeof to);
    int error = tcpip::sock_errno();
    // A broadcast goes out on the interface's link (on several when the
    // stack cannot tell which is ours): one that could not carry its copy
    // is named, also when others did.
    for (int n = 0; n < tcpip::LAN_COUNT; ++n) {
        if (int lost = tcpip::sock_lostcopy(n))
            LogPrintf("lan%d : sendto() failed : %s\n", n, tcpip::sock_strerror(lost));
    }
    if (sent < 0) {
        LogPrintf("sendto() failed : %s\n", tcpip::sock_strerror(error));
        return -1;
    }
    return 0;
}

void DHCPSocks::DrainReplies(int ifNumber) {
    int discarded = 0;
    while (discarded < DRAIN_LIMIT) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(receiveSocket, &readable);
        struct timeval poll = {0, 0};
        if (tcpip::select(receiveSocket + 1, &readable, nullptr, nullptr, &poll) <= 0)
            break;
        uint8_t stale[DHCPMessage::SIZE];
        tcpip::SockAddrIn from;
        int fromLength = sizeof from;
        if (tcpip::recvfrom(receiveSocket, stale, sizeof stale, 0, &from, &fromLength) < 0)
            break;
        ++discarded;
    }
    if (discarded > 0)
        LogPrintf("lan%d : Discarded %d stale replies\n", ifNumber, discarded);
}

int DHCPSocks::ReceiveReply(DHCPMessage &buffer, int milliseconds, uint32_t &senderAddress,
                            uint32_t &arrivalAddress) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(receiveSocket, &readable);
    struct timeval timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    int ready = tcpip::select(receiveSocket + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        LogPrintf("select() failed : %s\n", StackErrorText());
        return -1;
    }
    if (ready == 0) {
        // A wait cut short by an exchange's limit is not whole seconds.
        if (milliseconds % 1000 == 0)
            LogPrintf("select() %d seconds timed out\n", milliseconds / 1000);
        else
            LogPrintf("select() %d.%03d seconds timed out\n", milliseconds / 1000, milliseconds % 1000);
        return 0;
    }
    tcpip::SockAddrIn from;
    std::memset(&from, 0, sizeof from);
    int fromLength = sizeof from;
    int received = tcpip::recvfrom(receiveSocket, buffer.bytes, DHCPMessage::SIZE, 0, &from, &fromLength);
    if (received < 0) {
        LogPrintf("recvfrom() failed : %s\n", StackErrorText());
        return -1;
    }
    // A short datagram is judged by what it holds: the bytes after it are
    // cleared, not left as the caller's copy of the last reply (whose
    // chaddr, cookie and options would otherwise pass for the sender's).
    std::memset(buffer.bytes + received, 0, DHCPMessage::SIZE - received);
    senderAddress = from.address;
    arrivalAddress = from.arrival;
    return 1;
}

int DHCPSocks::CheckReply(int ifNumber, const DHCPMessage &reply, uint32_t senderAddress,
                          uint32_t arrivalAddress, uint32_t interfaceAddress, uint8_t expectedKind,
                          uint32_t expectedXid, bool logRejection) {
    DHCPOptionParser options;
    options.messageType = 0;
    options.serverId = 0;
    // Whatever the scan's end: a reply without the cookie keeps type 0 and is rejected below.
    options.Parse(reply);
    // A rejection that is not logged needs no reason: the cheap checks come
    // first, so a flood of replies for other transactions costs no more
    // than their decoding.
    if (!logRejection && (options.messageType != expectedKind || reply.xid() != expectedXid))
        return -1;
    const char *kindName = MessageTypeName(options.messageType);
    Dotted origin(options.serverId != 0 ? options.serverId : senderAddress);

    if (arrivalAddress != interfaceAddress) {
        if (logRejection)
            LogPrintf("lan%d : Ooops, received %s(xid %x) from %s via the interface of %s not %s. Ignore.\n",
                      ifNumber, kindName, reply.xid(), origin.text, Dotted(arrivalAddress).text,
                      Dotted(interfaceAddress).text);
        return -1;
    }

    uint8_t hardwareAddress[6];
    GetHardwareAddress(ifNumber, hardwareAddress);
    const uint8_t *chaddr = reply.chaddr();
    if (std::memcmp(hardwareAddress, chaddr, 6) != 0) {
        if (logRejection)
            LogPrintf(
                "lan%d : Ooops, received %s(xid %x) for %02x:%02x:%02x:%02x:%02x:%02x from %s. Ignore.\n",
                ifNumber, kindName, reply.xid(), chaddr[0], chaddr[1], chaddr[2], chaddr[3], chaddr[4],
                chaddr[5], origin.text);
        return -1;
    }

    if (options.messageType != expectedKind || reply.xid() != expectedXid) {
        if (logRejection)
            LogPrintf("lan%d : Ooops, received %s(xid %x) not %s(xid %x) from %s. Ignore.\n", ifNumber,
                      kindName, reply.xid(), MessageTypeName(expectedKind), expectedXid, origin.text);
        return -1;
    }

    // An offer or acknowledgement of an address that the host cannot hold,
    // or with a mask that no interface takes, grants nothing: waiting on
    // leaves the way open for a sound reply, and none is as no reply.
    if (!IsHostAddress(reply.yiaddr()) || !ipv4::IsContiguousMask(options.subnetMask)) {
        if (logRejection)
            LogPrintf("lan%d : Ooops, received %s(xid %x) with address %s mask %s from %s. Ignore.\n",
                      ifNumber, kindName, reply.xid(), Dotted(reply.yiaddr()).text,
                      Dotted(options.subnetMask).text, origin.text);
        return -1;
    }

    // Nor one whose connected route would reach past the link: over
    // another interface's network, its address or its gateway, or half
    // the Internet. Screened with the mask that the lease would be set
    // with (a reply without one gets its class's).
    const uint32_t mask = LeaseMask(options.subnetMask, reply.yiaddr());
    OtherLinks others;
    char reach[96];
    if (int error = ReadOtherLinks(ifNumber, others)) {
        std::snprintf(reach, sizeof reach, "and the host's other interfaces cannot be read : %s",
                      tcpip::sock_strerror(error));
    } else {
        const ReachVerdict verdict = ScreenLease(reply.yiaddr(), mask, others);
        if (verdict.reach == REACH_OWN_LINK)
            return 0;
        DescribeReach(verdict, others, reach, sizeof reach);
    }
    if (logRejection)
        LogPrintf("lan%d : Ooops, received %s(xid %x) with address %s mask %s from %s, %s. Ignore.\n",
                  ifNumber, kindName, reply.xid(), Dotted(reply.yiaddr()).text, Dotted(mask).text,
                  origin.text, reach);
    return -1;
}
