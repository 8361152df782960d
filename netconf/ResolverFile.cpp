// The resolver file: the lease's domain name and name servers, written
// whole each time.
#include "netconf/ResolverFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/LogPrintf.h"
#include "platform/host/TextFile.h"
#include "platform/tcpip/TcpIp.h"

namespace {

const size_t PATH_SIZE = 260;

// The domain name comes from the network: it stays on its one line, with
// control characters written as '?'.
std::string SafeText(const char *text) {
    std::string safe(std::strlen(text) + 1, '\0');
    SanitizeText(text, &safe[0], static_cast<unsigned>(safe.size()));
    safe.resize(safe.size() - 1);
    return safe;
}

} // namespace

int WriteResolverFile(const char *domainName, int dnsCount, const uint32_t *dnsServers) {
    if (dnsCount <= 0 || dnsServers == nullptr)
        return 0;

    char path[PATH_SIZE];
    const char *etc = std::getenv("ETC");
    int needed = etc != nullptr ? std::snprintf(path, sizeof path, "%s\\RESOLV2", etc)
                                : std::snprintf(path, sizeof path, "RESOLV2");
    // A directory name too long for the path is a file that cannot be opened.
    if (needed < 0 || static_cast<size_t>(needed) >= sizeof path) {
        LogPrintf("RESOLV2(%s) open failed!!!\n", path);
        return 1;
    }

    std::string text;
    if (domainName != nullptr)
        text += "domain " + SafeText(domainName) + "\n";
    for (int i = 0; i < dnsCount; i++) {
        text += "nameserver ";
        text += tcpip::inet_ntoa(dnsServers[i]);
        text += "\n";
    }
    switch (ReplaceTextFile(path, text.data(), text.size())) {
    case REPLACED:
        return 0;
    case REPLACE_OPEN_FAILED:
        LogPrintf("RESOLV2(%s) open failed!!!\n", path);
        return 1;
    case REPLACE_WRITE_FAILED:
        LogPrintf("RESOLV2(%s) write failed!!!\n", path);
        return 1;
    default:
        LogPrintf("RESOLV2(%s) rename failed!!!\n", path);
        return 1;
    }
}
