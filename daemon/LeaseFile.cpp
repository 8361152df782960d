/*
 * Turns a lease into text that a shell can read and keeps it in one file per interface.
 * WriteLeaseFile reads both clocks once, and LeaseFileText builds the whole text in memory before
 * ReplaceTextFile gets it. Writing and removal share LeaseFilePath, so they meet on the same file
 * as long as ETC stays unchanged.
 */
#include "daemon/LeaseFile.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "dhcp/DHCPOptionParser.h"
#include "log/LogPrintf.h"
#include "platform/dos/DosCalls.h"
#include "platform/host/TextFile.h"
#include "platform/tcpip/TcpIp.h"

namespace {

std::string LeaseFilePath(int ifNumber) {
    char name[32];
    std::snprintf(name, sizeof name, "lan%d.lease", ifNumber);
    // Without ETC the name stays relative, so the file lands in the working directory.
    const char *etc = std::getenv("ETC");
    return etc != nullptr ? HostPath(etc) + "/" + name : std::string(name);
}

std::string AddressList(const uint32_t *addresses, int count) {
    std::string list;
    // A null array or a count of 0 gives an empty list, written as ROUTERS=''.
    for (int k = 0; addresses != nullptr && k < count; k++) {
        if (k > 0)
            list += ' ';
        list += tcpip::inet_ntoa(addresses[k]);
    }
    return list;
}

// Inside single quotes the shell takes every byte as it is but the quote.
std::string Quoted(const char *text) {
    std::string safe;
    if (text != nullptr) {
        std::string buffer(std::string(text).size() + 1, '\0');
        SanitizeText(text, &buffer[0], static_cast<unsigned>(buffer.size()));
        safe = buffer.c_str();
    }
    // A quote inside would end the value early and leave the rest to the shell as code: a'b
    // becomes 'a?b'.
    for (char &c : safe)
        if (c == '\'')
            c = '?';
    return "'" + safe + "'";
}

} // namespace

std::string LeaseFileText(const LeaseRecord &lease, const DHCPOptionParser &options, uint32_t leaseClockNow,
                          long long wallNow) {
    auto wall = [&](uint32_t t) {
        // Signed 64-bit arithmetic lets a time lie before now without wrapping: with leaseClockNow
        // 1000 and wallNow 50000, t 1600 gives 50600 and t 900 gives 49900.
        return std::to_string(wallNow + (static_cast<long long>(t) - static_cast<long long>(leaseClockNow)));
    };
    std::string text;
    text += std::string("ADDRESS=") + tcpip::inet_ntoa(lease.address) + "\n";
    text += std::string("MASK=") + tcpip::inet_ntoa(lease.subnetMask) + "\n";
    text += "ROUTERS='" + AddressList(options.routers, options.routerCount) + "'\n";
    text += "DNS='" + AddressList(options.dnsServers, options.dnsCount) + "'\n";
    text += "DOMAIN=" + Quoted(options.domainName) + "\n";
    text += std::string("SERVER=") + tcpip::inet_ntoa(options.serverId) + "\n";
    text += "OBTAINED=" + wall(lease.obtained) + "\n";
    text += "T1=" + wall(lease.renewal) + "\n";
    text += "T2=" + wall(lease.rebinding) + "\n";
    text += "EXPIRY=" + wall(lease.expiry) + "\n";
    text += std::string("IPONLY=") + (lease.ipOnly != 0 ? "yes" : "no") + "\n";
    return text;
}

long long WallClockOf(uint32_t leaseClockTime) {
    return static_cast<long long>(time(nullptr)) +
           (static_cast<long long>(leaseClockTime) - static_cast<long long>(LeaseClock()));
}

void WriteLeaseFile(int ifNumber, const LeaseRecord &lease, const DHCPOptionParser &options) {
    const std::string text =
        LeaseFileText(lease, options, LeaseClock(), static_cast<long long>(time(nullptr)));
    ReplaceTextFile(LeaseFilePath(ifNumber).c_str(), text.data(), text.size());
}

// A file that does not exist is no error: the daemon calls this for every interface as it starts.
void RemoveLeaseFile(int ifNumber) { unlink(LeaseFilePath(ifNumber).c_str()); }
