/*
 * Answers the stack, log and interface calls of dhcp/ from one shared State, with no network and
 * no waiting. A test resets that state, fills in the waiting datagrams and then runs an exchange.
 * sendto records each message, and the first one recorded also makes the rest of the waiting
 * datagrams readable. select and recvfrom both ask Readable(), so they agree on whether something
 * is there. Sockets have no state of their own: every descriptor reads the same queue.
 */
#include "FakeStack.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/LogPrintf.h"
#include "netconf/IFConfig.h"
#include "platform/tcpip/OtherLinks.h"
#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"

namespace fakestack {

State& Stack()
{
    static State state;
    return state;
}

// Assigns into the one static object, so a reference taken from Stack() earlier stays valid;
// references to its old datagrams or messages do not. The socket counter lies outside State and
// runs on.
void Reset() { Stack() = State(); }

void HardwareAddress(int ifNumber, uint8_t out[6])
{
    const uint8_t address[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, static_cast<uint8_t>(ifNumber)};
    std::memcpy(out, address, 6);
}

} // namespace fakestack

using fakestack::Stack;

void LogPrintf(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Stack().log.push_back(line);
}

// The loopback interface already holds 127.0.0.1: nothing is configured.
IFConfig::IFConfig(int ifNumber) : ifNumber_(ifNumber), socket_(-1) {}
IFConfig::~IFConfig() {}
int IFConfig::GetAddress(uint32_t* address)
{
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(address, loopback, 4);
    return 0;
}
int IFConfig::SetAddress(uint32_t, uint32_t) { return 0; }

// The host has no other interface: a lease reaches nothing past its link.
int ReadOtherLinks(int, OtherLinks& out)
{
    out.addresses.clear();
    out.gateways.clear();
    return 0;
}

namespace tcpip {

namespace {

int nextSocket = 3;

// Whether a datagram can be read now: the answers come after a send.
bool Readable()
{
    // With three waiting and stale at 1, one datagram is readable before the first send. Once it
    // is read nothing is, until a message goes out and all three count as arrived.
    const fakestack::State& stack = Stack();
    const size_t arrived = stack.sent.empty() && stack.stale < stack.waiting.size() ? stack.stale
                                                                                      : stack.waiting.size();
    return stack.read < arrived;
}

} // namespace

int socket(int, int, int) { return nextSocket < 60 ? nextSocket++ : (nextSocket = 3); }
int soclose(int) { return 0; }
int sock_errno() { return 0; }
const char* sock_strerror(int) { return "no error"; }
int sock_lostcopy(int) { return 0; }
int sock_portholders(int, char* text, int size) { return size > 0 ? (text[0] = 0) : 0; }
int setsockopt(int, int, int, const void*, int) { return 0; }
int bind(int, const SockAddrIn*, int) { return 0; }

int sendto(int, const void* buffer, int length, int, const SockAddrIn*, int)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    Stack().sent.emplace_back(bytes, bytes + length);
    return length;
}

int recvfrom(int, void* buffer, int length, int, SockAddrIn* from, int* fromLength)
{
    fakestack::State& stack = Stack();
    if (!Readable())
        return -1;
    // Taken by reference, so the id patched in below also changes the stored datagram, and a test
    // can compare that byte for byte with what the caller received.
    fakestack::Datagram& d = stack.waiting[stack.read++];
    // A stale datagram read before any send keeps its own id, as there is none to copy yet.
    if (stack.echoXid && d.bytes.size() >= 8 && !stack.sent.empty())
        std::memcpy(d.bytes.data() + 4, stack.sent.back().data() + 4, 4);
    // A datagram longer than the buffer is cut and its tail is lost, because the read position has
    // already moved on. The caller gets the copied size, 0 for an empty datagram.
    const int size = d.bytes.size() < static_cast<size_t>(length) ? static_cast<int>(d.bytes.size()) : length;
    if (size > 0)
        std::memcpy(buffer, d.bytes.data(), static_cast<size_t>(size));
    if (from != nullptr && fromLength != nullptr && *fromLength >= static_cast<int>(sizeof(SockAddrIn))) {
        std::memset(from, 0, sizeof *from);
        from->length = sizeof *from;
        from->family = AF_INET_STACK;
        from->address = d.sender;
        from->arrival = d.arrival;
        *fromLength = sizeof *from;
    }
    return size;
}

// Readable while datagrams wait; otherwise the time runs out at once.
int select(int, fd_set* readable, fd_set* writable, fd_set* exceptional, struct timeval*)
{
    const bool waiting = Readable();
    // When something is readable the caller's set stays as passed in, so its descriptor still
    // tests as ready.
    if (readable != nullptr && !waiting)
        FD_ZERO(readable);
    if (writable != nullptr)
        FD_ZERO(writable);
    if (exceptional != nullptr)
        FD_ZERO(exceptional);
    return waiting ? 1 : 0;
}

int ioctl(int, unsigned long request, void* data)
{
    if (request != SIOCGIFADDR_STACK)
        return -1;
    uint8_t* record = static_cast<uint8_t*>(data);
    if (std::strncmp(reinterpret_cast<char*>(record), "lan", 3) != 0)
        return -1;
    std::memcpy(record + 20, &Stack().interfaceAddress, 4);
    return 0;
}

int ioctl(int, unsigned long request, void* data, int length)
{
    if (request != SIOSTATAT_STACK || length < IFTABLE_SIZE)
        return -1;
    uint8_t* table = static_cast<uint8_t*>(data);
    for (int n = 0; n <= 8; ++n)
        fakestack::HardwareAddress(n, table + InterfaceTableHardwareAddress(n));
    return 0;
}

const char* inet_ntoa(uint32_t address)
{
    static thread_local char text[16];
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

} // namespace tcpip
