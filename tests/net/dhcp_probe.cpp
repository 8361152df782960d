// Drives the DHCP sockets, exchanges and interface configuration one step
// at a time for the network tests, printing one line per step. The DHCP
// message is carried from run to run in a file (--message FILE).
//
//   dhcp_probe [--if N] [--message FILE] STEP...
//
// Steps: socks discover request-init request-renew request-rebind release
// ifaddr hwaddr drain receive:SECONDS valid getaddr getflags down up
// setaddr (the leased address and mask) clearaddr set:ADDRESS:MASK sleep:SECONDS
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "dhcp/DHCPClient.h"
#include "dhcp/DHCPOptionParser.h"
#include "dhcp/DHCPSocks.h"
#include "netconf/IFConfig.h"
#include "platform/tcpip/TcpIp.h"

namespace {

std::string Dotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Decodes the message afresh for each line. Parse's result is not looked at, so the line appears
// after a failed exchange too, with whatever the message holds.
void PrintMessage(const char* step, int rc, const DHCPMessage& message)
{
    DHCPOptionParser options;
    options.Parse(message);
    std::printf("%s rc=%d xid=%x type=%u yiaddr=%s server=%s mask=%s\n", step, rc, message.xid(), options.messageType,
                Dotted(message.yiaddr()).c_str(), Dotted(options.serverId).c_str(),
                Dotted(options.subnetMask).c_str());
}

// Zeroes the message first, so without a file it is all zeros. A short file leaves its bytes
// followed by zeros and gives false. main ignores the result, which lets a first run start before
// the file exists.
bool Load(const char* path, DHCPMessage& message)
{
    std::memset(message.bytes, 0, DHCPMessage::SIZE);
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return false;
    bool whole = std::fread(message.bytes, 1, DHCPMessage::SIZE, f) == DHCPMessage::SIZE;
    std::fclose(f);
    return whole;
}

void Save(const char* path, const DHCPMessage& message)
{
    FILE* f = path ? std::fopen(path, "wb") : nullptr;
    if (!f)
        return;
    std::fwrite(message.bytes, 1, DHCPMessage::SIZE, f);
    std::fclose(f);
}

} // namespace

// Runs the steps in the order given, on one message and one set of sockets, so a later step works
// on what an earlier one left. Exits with 2 for bad usage or an unknown step and 3 when the
// sockets cannot be opened; a step's own failure shows only in its rc, and the run goes on.
int main(int argc, char** argv)
{
    int ifNumber = 0;
    const char* messagePath = nullptr;
    int first = 1;
    // Options come in pairs before the first step. An unknown one ends the loop and is then taken
    // for a step, which is refused below.
    while (first + 1 < argc && argv[first][0] == '-') {
        if (std::strcmp(argv[first], "--if") == 0)
            ifNumber = std::atoi(argv[first + 1]);
        else if (std::strcmp(argv[first], "--message") == 0)
            messagePath = argv[first + 1];
        else
            break;
        first += 2;
    }
    if (first >= argc || ifNumber < 0 || ifNumber > 9) {
        std::fprintf(stderr, "usage: dhcp_probe [--if N] [--message FILE] STEP...\n");
        return 2;
    }

    DHCPMessage message;
    Load(messagePath, message);
    std::unique_ptr<DHCPSocks> socks;
    // Opens the sockets when a step first needs them and keeps them for the rest of the run. Steps
    // that use only IFConfig therefore open none here.
    auto Socks = [&]() -> DHCPSocks& {
        if (!socks) {
            socks.reset(new DHCPSocks);
            std::printf("socks ok=%d\n", socks->ok ? 1 : 0);
            if (!socks->ok) {
                std::fflush(stdout);
                std::exit(3);
            }
        }
        return *socks;
    };

    for (int i = first; i < argc; ++i) {
        std::string step = argv[i];
        std::string argument;
        size_t colon = step.find(':');
        if (colon != std::string::npos) {
            argument = step.substr(colon + 1);
            step = step.substr(0, colon);
        }
        if (step == "socks") {
            Socks();
        } else if (step == "discover") {
            DHCPClient client(ifNumber, &Socks());
            // The message is passed by reference, so the line shows it as the exchange left it,
            // whatever order the arguments are evaluated in.
            PrintMessage("discover", client.Discover(message), message);
        } else if (step == "request-init" || step == "request-renew" || step == "request-rebind") {
            int state = step == "request-init" ? INIT : step == "request-renew" ? RENEWING : REBINDING;
            DHCPClient client(ifNumber, &Socks());
            PrintMessage(step.c_str(), client.Request(message, state), message);
        } else if (step == "release") {
            DHCPClient client(ifNumber, &Socks());
            int rc = client.Release(message);
            std::printf("release rc=%d xid=%x\n", rc, message.xid());
        } else if (step == "ifaddr") {
            std::printf("ifaddr address=%s\n", Dotted(Socks().GetInterfaceAddress(ifNumber)).c_str());
        } else if (step == "hwaddr") {
            uint8_t hw[6];
            Socks().GetHardwareAddress(ifNumber, hw);
            std::printf("hwaddr %02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        } else if (step == "drain") {
            Socks().DrainReplies(ifNumber);
            std::printf("drain\n");
        } else if (step == "receive") {
            uint32_t sender = 0, arrival = 0;
            int rc = Socks().ReceiveReply(message, std::atoi(argument.c_str()) * 1000, sender, arrival);
            std::printf("receive rc=%d sender=%s arrival=%s\n", rc, Dotted(sender).c_str(), Dotted(arrival).c_str());
        } else if (step == "valid") {
            uint8_t record[32] = {};
            // The name goes into the first 16 bytes of the zeroed record, cut to 15 characters if
            // longer so that the terminator fits.
            std::snprintf(reinterpret_cast<char*>(record), 16, "%s", InterfaceNames[ifNumber]);
            std::printf("valid rc=%d\n", tcpip::ioctl(Socks().receiveSocket, tcpip::SIOCGIFVALID_STACK, record));
        } else if (step == "getaddr") {
            IFConfig config(ifNumber);
            uint32_t address = 0xDEADBEEF;
            int rc = config.GetAddress(&address);
            std::printf("getaddr rc=%d address=%s\n", rc, rc == 0 ? Dotted(address).c_str() : "-");
        } else if (step == "getflags") {
            IFConfig config(ifNumber);
            int32_t flags = 0;
            int rc = config.GetFlags(&flags);
            std::printf("getflags rc=%d flags=0x%x\n", rc, static_cast<unsigned>(flags));
        } else if (step == "down" || step == "up") {
            IFConfig config(ifNumber);
            int32_t flags = 0;
            int rc = config.GetFlags(&flags);
            // The flags are read first so that only bit 0 changes: 0x1003 becomes 0x1002 for down.
            // If the read fails nothing is set, and the read's rc is printed.
            if (rc == 0)
                rc = config.SetFlags(step == "up" ? (flags | 1) : (flags & ~1));
            std::printf("%s rc=%d\n", step.c_str(), rc);
        } else if (step == "setaddr") {
            // Address and mask come from the current message, so an earlier step or --message must
            // have supplied the lease.
            DHCPOptionParser options;
            options.Parse(message);
            IFConfig config(ifNumber);
            std::printf("setaddr rc=%d\n", config.SetAddress(message.yiaddr(), options.subnetMask));
        } else if (step == "clearaddr") {
            IFConfig config(ifNumber);
            std::printf("clearaddr rc=%d\n", config.SetAddress(0, 0xFFFFFFFFu));
        } else if (step == "set") {
            size_t split = argument.find(':');
            IFConfig config(ifNumber);
            uint32_t address = inet_addr(argument.substr(0, split).c_str());
            uint32_t mask = inet_addr(argument.substr(split + 1).c_str());
            std::printf("set rc=%d\n", config.SetAddress(address, mask));
        } else if (step == "sleep") {
            std::fflush(stdout);
            // Fractions work: sleep:0.5 waits 500000 microseconds.
            usleep(static_cast<useconds_t>(std::atof(argument.c_str()) * 1e6));
        } else {
            std::fprintf(stderr, "dhcp_probe: unknown step %s\n", step.c_str());
            return 2;
        }
        // Flushing and saving after each step means that a reader on a pipe sees the line at once,
        // and that the results so far survive when a later step ends the run early.
        std::fflush(stdout);
        Save(messagePath, message);
    }
    return 0;
}
