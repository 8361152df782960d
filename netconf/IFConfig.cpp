/*
 * Reads and changes one interface's settings by two paths. An address is set by running the
 * ifconfig.exe command line, whose failure is logged with the command's own error text. Reading
 * the address or flags, setting the flags and limiting an address's lifetime go as ioctl requests
 * on one raw socket, held as long as the object lives. These requests log nothing, so a caller
 * learns of a failure only from the result. A lifetime applies to an address already set, so
 * SetAddress comes first.
 */
#include "netconf/IFConfig.h"

#include "log/LogPrintf.h"
#include "platform/host/CommandInterpreter.h"
#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The command's own words on what went wrong, each line after the failure
// line; a few lines at most, so a chatty command cannot flood the log.
const int ERROR_LINES_LOGGED = 8;
void LogErrorOutput(const char *name, const std::string &errorOutput) {
    size_t start = 0;
    for (int lines = 0; lines < ERROR_LINES_LOGGED && start < errorOutput.size();) {
        size_t end = errorOutput.find('\n', start);
        if (end == std::string::npos)
            end = errorOutput.size();
        const std::string line = errorOutput.substr(start, end - start);
        if (!line.empty()) {
            LogPrintf("%s : %s\n", name, line.c_str());
            // Only lines that reach the log count towards the limit: "a\n\nb" uses two of the
            // eight.
            lines++;
        }
        start = end + 1;
    }
}

} // namespace

int RunIfconfig(int ifNumber, const char *addressText, const char *maskText) {
    // Clearing the address discards the command's error text, so a failure then logs just the line
    // with the result.
    const char *suffix = std::strcmp(addressText, "0.0.0.0") == 0 ? " 2>nul" : "";
    // With dotted addresses the longest line is 57 characters, so it is not cut.
    char commandLine[128];
    std::snprintf(commandLine, sizeof commandLine, "ifconfig.exe %s %s%s%s%s", InterfaceNames[ifNumber],
                  addressText, maskText ? " netmask " : "", maskText ? maskText : "", suffix);
    std::string errorOutput;
    int result = RunCommandLine(commandLine, &errorOutput); // system()
    if (result != 0) {
        LogPrintf("%s : [%s] failed! error = %d\n", InterfaceNames[ifNumber], commandLine, result);
        LogErrorOutput(InterfaceNames[ifNumber], errorOutput);
    }
    return result;
}

IFConfig::IFConfig(int ifNumber)
    : ifNumber_(ifNumber), socket_(tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_RAW_STACK, 0)) {}

IFConfig::~IFConfig() {
    if (socket_ >= 0)
        tcpip::soclose(socket_);
}

int IFConfig::Ask(unsigned long request, tcpip::InterfaceRecord &record) {
    std::snprintf(record.name, sizeof record.name, "%s", InterfaceNames[ifNumber_]);
    return tcpip::ioctl(socket_, request, &record);
}

int IFConfig::GetAddress(uint32_t *address) {
    tcpip::InterfaceRecord record = {};
    if (Ask(tcpip::SIOCGIFADDR_STACK, record) < 0)
        return -1;
    *address = record.address.address;
    return 0;
}

int IFConfig::GetFlags(int32_t *flags) {
    tcpip::InterfaceRecord record = {};
    if (Ask(tcpip::SIOCGIFFLAGS_STACK, record) < 0)
        return -1;
    *flags = record.flags;
    return 0;
}

// Sends the whole flags word, not a change to it: to clear IF_FLAG_UP alone, start from GetFlags,
// as in 0x43 to 0x42.
int IFConfig::SetFlags(int32_t flags) {
    tcpip::InterfaceRecord record = {};
    record.flags = flags;
    return Ask(tcpip::SIOCSIFFLAGS_STACK, record);
}

int IFConfig::SetAddress(uint32_t address, uint32_t mask) {
    char addressText[16];
    char maskText[16];
    std::snprintf(addressText, sizeof addressText, "%s", tcpip::inet_ntoa(address));
    std::snprintf(maskText, sizeof maskText, "%s", tcpip::inet_ntoa(mask));
    return RunIfconfig(ifNumber_, addressText, maskText);
}

int IFConfig::SetAddressLifetime(uint32_t address, uint32_t mask, uint32_t seconds) {
    tcpip::InterfaceRecord record = {};
    record.lifetime.address = address;
    record.lifetime.mask = mask;
    record.lifetime.seconds = seconds;
    return Ask(tcpip::SIOCSIFLIFETIME_STACK, record);
}
