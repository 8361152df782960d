#include "dhcp/DHCPClient.h"

#include "dhcp/DHCPSocks.h"
#include "log/LogPrintf.h"
#include <chrono>
#include <cstring>
#include <sys/time.h>

namespace {

const int REPLY_WAIT_MS = 5000;
// A rejected reply starts a new wait, but replies for others that keep
// coming (a busy link, a hostile peer) end the exchange this long after its
// message in all; it holds the daemon's one exchange, and every other
// interface waits.
const int EXCHANGE_LIMIT_SECONDS = 15;

void SetBroadcastFlag(DHCPMessage &message) { message.setFlagsBytes(0x80, 0x00); }

// Rejected replies of one exchange that get their own "Ooops" line (and a
// new waiting line). A flood of junk on the link costs no more: the rest
// are counted on one line when the exchange ends.
const int LOGGED_REJECTIONS = 16;

// Waits for a reply of `expectedKind` carrying `expectedXid`; counts the
// rejected ones in `rejected`. The accepted one replaces `message`. 0 when
// accepted, -1 otherwise.
int AwaitReply(int ifNumber, DHCPSocks *socks, DHCPMessage &message, uint32_t interfaceAddress,
               uint8_t expectedKind, uint32_t expectedXid, int &rejected) {
    uint32_t senderAddress = 0;
    uint32_t arrivalAddress = 0;
    DHCPMessage working;
    using namespace std::chrono;
    const auto limit = steady_clock::now() + seconds(EXCHANGE_LIMIT_SECONDS);
    for (;;) {
        // Rounded up: the last wait ends at the limit, not before it.
        const auto left = ceil<milliseconds>(limit - steady_clock::now()).count();
        if (left <= 0) {
            LogPrintf("lan%d : No %s(xid %x) within %d seconds\n", ifNumber, MessageTypeName(expectedKind),
                      expectedXid, EXCHANGE_LIMIT_SECONDS);
            return -1;
        }
        std::memcpy(working.bytes, message.bytes, DHCPMessage::SIZE);
        if (rejected <= LOGGED_REJECTIONS) // the first wait, and one after each logged rejection
            LogPrintf("lan%d : Waiting %s(xid %x)...\n", ifNumber, MessageTypeName(expectedKind),
                      expectedXid);
        const int wait = left < REPLY_WAIT_MS ? static_cast<int>(left) : REPLY_WAIT_MS;
        if (socks->ReceiveReply(working, wait, senderAddress, arrivalAddress) != 1)
            return -1;
        if (socks->CheckReply(ifNumber, working, senderAddress, arrivalAddress, interfaceAddress,
                              expectedKind, expectedXid, rejected < LOGGED_REJECTIONS) != 0) {
            ++rejected;
            continue;
        }
        std::memcpy(message.bytes, working.bytes, DHCPMessage::SIZE);
        return 0;
    }
}

// Sends `kind` built from `message`, then waits for a reply of
// `expectedKind` carrying the xid now in `message`. A rejected reply starts a
// new wait; the accepted one replaces `message`. 0 when accepted, -1 otherwise.
int SendAndAwait(int ifNumber, DHCPSocks *socks, DHCPMessage &message, uint32_t interfaceAddress,
                 uint8_t kind, int clientState, uint8_t expectedKind) {
    uint32_t expectedXid = message.xid();
    socks->DrainReplies(ifNumber);
    if (socks->SendMessage(ifNumber, kind, message, clientState) != 0)
        return -1;
    int rejected = 0;
    const int result =
        AwaitReply(ifNumber, socks, message, interfaceAddress, expectedKind, expectedXid, rejected);
    if (rejected > LOGGED_REJECTIONS)
        LogPrintf("lan%d : Ooops, received %d more replies not logged one by one. Ignore.\n", ifNumber,
                  rejected - LOGGED_REJECTIONS);
    return result;
}

} // namespace

uint32_t NewTransactionId() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_sec) + static_cast<uint32_t>(now.tv_usec);
}

int DHCPClient::Discover(DHCPMessage &message) {
    uint32_t interfaceAddress = socks->GetInterfaceAddress(ifNumber);
    message.setXid(NewTransactionId());
    SetBroadcastFlag(message);
    return SendAndAwait(ifNumber, socks, message, interfaceAddress, DHCPDISCOVER, DHCP_STATE_NONE, DHCPOFFER);
}

int DHCPClient::Request(DHCPMessage &message, int clientState) {
    uint32_t interfaceAddress = socks->GetInterfaceAddress(ifNumber);
    if (clientState != INIT)
        message.setXid(NewTransactionId()); // in INIT the offer's (and so the discover's) xid stays
    SetBroadcastFlag(message);
    return SendAndAwait(ifNumber, socks, message, interfaceAddress, DHCPREQUEST, clientState, DHCPACK);
}

int DHCPClient::Release(DHCPMessage &message) {
    message.setXid(NewTransactionId());
    message.setFlagsBytes(0x00, 0x00);
    return socks->SendMessage(ifNumber, DHCPRELEASE, message, DHCP_STATE_NONE);
}
