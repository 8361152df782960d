// The resolver file "RESOLV2" in the directory named by ETC.
#pragma once
#include <cstdint>

// 0 when written or when there was nothing to write; 1 when the file
// cannot be opened (logged).
int WriteResolverFile(const char *domainName, int dnsCount, const uint32_t *dnsServers);
